"""The pinhole lens model: constructor, rectify_alpha, rectification, geometry."""
import numpy as np
import pytest

from calib_helpers import blob_image, centroid, mono_dict, project, scaled_K, stereo_dict
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration


def test_class_attributes():
    assert PinholeLensCalibration.POLYMORPHIC_NAME == "LENSMODEL_OPENCV8"
    ctl = PinholeLensCalibration.rectify_alpha
    assert (ctl.kind, ctl.default, ctl.label, ctl.min, ctl.max, ctl.step, ctl.unit) == (
        "number", 0.0, "Rectify alpha", 0.0, 1.0, 0.01, None)


@pytest.mark.parametrize("alpha, stored", [(None, 0.0), (-1, -1.0), (2.5, 2.5), ("0.25", 0.25)])
def test_constructor_stores_alpha_unchanged(alpha, stored):
    c = PinholeLensCalibration(rectify_alpha=alpha)
    assert c.rectify_alpha == stored and type(c.rectify_alpha) is float
    assert c.image_size is None and not c.is_loaded


def test_constructor_errors():
    with pytest.raises(ValueError, match="^could not convert string to float"):
        PinholeLensCalibration(rectify_alpha="abc")
    with pytest.raises(TypeError):
        PinholeLensCalibration(rectify_alpha=object())
    with pytest.raises(ValueError, match="^canvas_fit_mode must be one of"):
        PinholeLensCalibration(rectify_alpha="abc", canvas_fit_mode="stretch")  # the mode is checked first
    with pytest.raises(TypeError):
        PinholeLensCalibration(0.5)
    with pytest.raises(TypeError):
        PinholeLensCalibration(horizontal_fov_rad=1.0)
    c = PinholeLensCalibration()
    with pytest.raises(AssertionError):
        c._compute_rectification()
    assert c._maps is None and c._P_left is None


@pytest.mark.parametrize("alpha, shown", [(float("nan"), "nan"), ("-inf", "-inf"), (float("inf"), "inf")])
def test_constructor_refuses_a_non_finite_alpha(alpha, shown):
    with pytest.raises(ValueError) as info:
        PinholeLensCalibration(rectify_alpha=alpha)
    assert str(info.value) == "rectify_alpha must be a finite number, got " + shown


@pytest.mark.parametrize("value, applied", [(-1, -1.0), ("-1", -1.0), (-1.0000001, 0.0), (0.5, 0.5), (1.7, 1.0)])
def test_control_set_rectify_alpha(stereo, value, applied):
    stereo.compute_canvas_remap(320, 240)
    maps = stereo._maps
    result = stereo.control_set("rectify_alpha", value)
    assert result == applied and type(result) is float and stereo.rectify_alpha == applied
    assert stereo.canvas_layout is None and not np.shares_memory(stereo._maps[0], maps[0])  # rectified again


def test_control_set_refuses_unreadable_alpha(stereo):
    maps = stereo._maps
    with pytest.raises(ValueError):
        stereo.control_set("rectify_alpha", "abc")
    assert stereo.rectify_alpha == 0.0 and np.shares_memory(stereo._maps[0], maps[0])


def test_alpha_reaches_stereo_rectify(stereo):
    focal = {}
    for alpha in (0.0, 1.0, -1.0):
        stereo.control_set("rectify_alpha", alpha)
        focal[alpha] = stereo.focal_native_px
    assert focal[0.0] > focal[1.0] and len(set(focal.values())) == 3


def test_mono_rectification(mono):
    m1, m2, r1, r2 = mono._maps
    assert r1 is None and r2 is None
    assert m1.shape == (720, 1280, 2) and m1.dtype == np.int16 and m2.dtype == np.uint16
    assert np.array_equal(mono._R1, np.eye(3))
    assert np.array_equal(mono._P_left, np.hstack([mono._K_left, np.zeros((3, 1))]))
    assert mono._R2 is None and mono._P_right is None and mono._Q is None
    assert mono.baseline_m == 0.0 and mono.focal_native_px == mono._K_left[0, 0]
    mono.control_set("rectify_alpha", 0.7)  # not used by one camera: the same tables again
    assert np.array_equal(mono._maps[0], m1) and np.array_equal(mono._maps[1], m2)


@pytest.mark.parametrize("tx, baseline", [(-0.12, 0.12), (0.12, -0.12)])
def test_baseline_sign_follows_T(tx, baseline):
    K = scaled_K(700.0, 640.0, 360.0)
    c = Calibration.from_dict(stereo_dict(K_l=K, K_r=K, D_l=[0.0] * 5, D_r=[0.0] * 5, t=(tx, 0.0, 0.0)))
    assert c.baseline_m == pytest.approx(baseline, rel=1e-9)
    assert c.focal_native_px == c._P_left[0, 0] and c._Q.shape == (4, 4) and c._R2.shape == (3, 3)


def test_distortion_reading_and_saving_round_trip(stereo):
    d = stereo_dict()
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["s1"] = {"val": 9.0}
    D = PinholeLensCalibration()._extract_distortion(d["cameras"][1])
    assert D.dtype == np.float64 and D.tolist() == [-0.09, 0.02, 0.0, 0.0, 0.001, 0.1, 0.2, 0.3]
    assert PinholeLensCalibration()._extract_distortion(d["cameras"][0]).shape == (8,)
    again = Calibration.from_dict(stereo.to_dict())
    assert np.array_equal(again._D_left, stereo._D_left) and np.array_equal(again._D_right, stereo._D_right)


def test_dispatch_to_the_pinhole_model():
    assert type(Calibration.from_dict(mono_dict())) is PinholeLensCalibration


# --- geometry on a synthetic pair ----------------------------------------------------------

SIZE = (640, 480)


@pytest.fixture
def pair():
    c = Calibration.from_dict(stereo_dict(
        K_l=scaled_K(500.0, 321.25, 238.75, fy=502.0), D_l=[-0.08, 0.015, 0.0008, -0.0005, 0.0],
        K_r=scaled_K(505.0, 317.75, 242.0, fy=505.5), D_r=[-0.07, 0.01, -0.0006, 0.0004, 0.001],
        size=SIZE, rvec=(0.01, -0.015, 0.004), t=(-0.1, 0.0015, -0.002)))
    X = np.array([0.15, -0.08, 1.8])  # left camera frame, metres
    X_r = c._R @ X + c._T
    uv_l = project(c._K_left, c._D_left, X)[0]
    uv_r = project(c._K_right, c._D_right, X_r)[0]
    raw_l = blob_image(SIZE[::-1], uv_l, sigma=2.0)
    raw_r = blob_image(SIZE[::-1], uv_r, sigma=2.0)
    return c, X, raw_l, raw_r


def test_a_point_lands_on_one_row_and_its_disparity_gives_its_depth(pair):
    c, X, raw_l, raw_r = pair
    rect_l, rect_r = c.rectify(raw_l, raw_r)
    (ul, vl), (ur, vr) = centroid(rect_l), centroid(rect_r)
    assert abs(vl - vr) < 0.1
    Xr = c._R1 @ X  # the point in the rectified left frame
    expected = c._P_left @ np.append(Xr, 1.0)
    assert np.allclose([ul, vl], expected[:2] / expected[2], atol=0.1)
    depth = c.baseline_m * c.focal_native_px / (ul - ur)
    assert depth == pytest.approx(Xr[2], rel=2e-3)

    # The same through the model canvas, with the calibration's own depth conversion.
    c.compute_canvas_remap(320, 240)
    can_l, can_r = c.canvas_remap(raw_l, raw_r)
    (cl, cvl), (cr, cvr) = centroid(can_l, 5), centroid(can_r, 5)
    assert abs(cvl - cvr) < 0.1
    z = c.disparity_to_depth(np.array([[cl - cr]], np.float32))[0, 0]
    assert z == pytest.approx(Xr[2], rel=5e-3)


def test_point_cloud_of_the_valid_region_in_the_default_fit_mode(pair):
    c, X, raw_l, raw_r = pair
    c.compute_canvas_remap(320, 320)
    layout = c.canvas_layout
    assert layout.pad_y == 40
    can_l, _ = c.canvas_remap(raw_l, None)
    u, v = centroid(can_l, 5)
    Xr = c._R1 @ X
    region = np.full((layout.valid_h, layout.valid_w), Xr[2], np.float32)
    cloud = c.depth_to_point_cloud(region)
    x, y = int(round(u)) - layout.pad_x, int(round(v)) - layout.pad_y
    half_pixel = Xr[2] / c._focal_canvas_px
    assert np.allclose(cloud[y, x], Xr, atol=half_pixel)
