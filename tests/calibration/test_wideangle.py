"""The wide-angle lens model: class, constructor, coefficients, baseline basis and lon/lat maps."""
import math

import numpy as np
import pytest

from wide_helpers import (D_LEFT, D_RIGHT, K_LEFT, K_RIGHT, WIDE, decode_map, kannala_brandt, rays, wide_dict,
                          wide_entry, wide_mono_dict)
from calib_helpers import rodrigues
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.calibration.base import MAP_TYPE
from nyro_camera_sdk.calibration.wideangle_lens import WideangleLensCalibration

MONO_MESSAGE = (
    "WideangleLensCalibration does not support mono yet — fisheye rectification needs the baseline geometry. "
    "Mono fisheye cameras can register a calibration kind that overrides _compute_rectification with a "
    "single-eye ERP undistort.")


@pytest.fixture
def wide():
    return Calibration.from_dict(wide_dict())


def test_class_and_controls():
    W = WideangleLensCalibration
    assert W.__mro__[1] is Calibration and W.POLYMORPHIC_NAME == WIDE
    assert W.__doc__ == "Kannala–Brandt fisheye, lon/lat-rectified."
    for ctl, label in ((W.horizontal_fov_rad, "Horizontal FoV"), (W.vertical_fov_rad, "Vertical FoV")):
        assert (ctl.kind, ctl.default, ctl.label, ctl.min, ctl.max, ctl.step, ctl.unit) == (
            "number", math.pi, label, 0.0001, 2 * math.pi, 0.001, "rad")
    assert W().SDK_PARAMS == ("canvas_fit_mode", "horizontal_fov_rad", "vertical_fov_rad")


def test_constructor_defaults():
    c = WideangleLensCalibration()
    assert c.horizontal_fov_rad == math.pi and c.vertical_fov_rad == math.pi
    assert c._R_rect_left is None and c._R_rect_right is None and c._pc_zz is None
    assert not c.is_loaded and c.image_size is None and c.baseline_m == 0.0 and c.focal_native_px == 0.0


class Quarter:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("value, stored", [(2, 2.0), ("1.5", 1.5), (b" 1.25 ", 1.25), (Quarter(), 0.25),
                                           (np.float32(0.5), 0.5), (10.0, 10.0), (None, math.pi)])
def test_constructor_stores_fields_of_view_unchanged(value, stored):
    c = WideangleLensCalibration(horizontal_fov_rad=value, vertical_fov_rad=value, canvas_fit_mode="fill-with-cropping")
    assert c.horizontal_fov_rad == stored and type(c.horizontal_fov_rad) is float
    assert c.vertical_fov_rad == stored and c.canvas_fit_mode == "fill-with-cropping"


def test_constructor_errors():
    with pytest.raises(ValueError, match="^canvas_fit_mode must be one of"):
        WideangleLensCalibration(horizontal_fov_rad="abc", canvas_fit_mode="stretch")  # the mode is checked first
    with pytest.raises(ValueError, match="^could not convert string to float"):
        WideangleLensCalibration(vertical_fov_rad="abc")
    with pytest.raises(TypeError) as e:
        WideangleLensCalibration(horizontal_fov_rad=[1.0])
    assert str(e.value) == "float() argument must be a string or a real number, not 'list'"
    with pytest.raises(TypeError):
        WideangleLensCalibration(1.0)
    with pytest.raises(TypeError):
        WideangleLensCalibration(rectify_alpha=0.5)


def test_control_set_clamps_and_rectifies_again(wide):
    wide.compute_canvas_remap(256, 128)
    maps = wide._maps
    assert wide.control_set("horizontal_fov_rad", 10.0) == 2 * math.pi
    assert wide.horizontal_fov_rad == 2 * math.pi and wide.focal_native_px == pytest.approx(1280 / (2 * math.pi))
    assert wide.canvas_layout is None and not np.array_equal(wide._maps[0], maps[0])
    assert wide.control_set("vertical_fov_rad", 0.0) == 0.0001
    wide.compute_canvas_remap(256, 128)
    wide.control_set("canvas_fit_mode", "fill-with-cropping")  # drops the canvas only
    assert wide.canvas_layout is None and wide._R_rect_left is not None


# --- coefficients -------------------------------------------------------------------------------------------------

def test_extract_distortion_reads_k1_to_k4_only():
    cam = wide_entry(0, None, K_LEFT, D_LEFT)
    params = cam["model"]["ptr_wrapper"]["data"]["parameters"]
    params["k5"] = {"val": 9.0, "state": 0}
    params["p1"] = {"val": 8.0, "state": 0}
    D = WideangleLensCalibration()._extract_distortion(cam)
    assert D.dtype == np.float64 and D.shape == (4,) and D.tolist() == D_LEFT
    del params["k4"]
    with pytest.raises(KeyError, match="k4"):
        WideangleLensCalibration()._extract_distortion(cam)


@pytest.mark.parametrize("D, expected", [
    ([0.1, 0.2], [0.1, 0.2, 0.0, 0.0]),
    (list(range(1, 9)), [1.0, 2.0, 3.0, 4.0]),
    (np.array([[1.0], [2.0], [3.0], [4.0]]), [1.0, 2.0, 3.0, 4.0]),
    (np.array([[1.0, 2.0, 3.0, 4.0]]), [1.0, 2.0, 3.0, 4.0]),
    (np.array([[1, 2], [3, 4]]), [1.0, 2.0, 3.0, 4.0]),
    (np.array([]), [0.0, 0.0, 0.0, 0.0]),
])
def test_distortion_params_dict(D, expected):
    out = WideangleLensCalibration()._distortion_params_dict(D)
    assert list(out) == ["k1", "k2", "k3", "k4"]
    assert [list(e) for e in out.values()] == [["val", "state"]] * 4
    assert [e["val"] for e in out.values()] == expected
    assert all(type(e["val"]) is float and type(e["state"]) is int and e["state"] == 0 for e in out.values())


def test_wire_round_trip_and_dispatch(wide):
    assert type(wide) is WideangleLensCalibration and wide.is_loaded and wide.is_stereo
    d = wide.to_dict()
    assert list(d) == ["canvas_fit_mode", "horizontal_fov_rad", "vertical_fov_rad", "cameras"]
    for cam, D in zip(d["cameras"], (D_LEFT, D_RIGHT)):
        params = cam["model"]["ptr_wrapper"]["data"]["parameters"]
        assert list(params) == ["f", "ar", "cx", "cy", "k1", "k2", "k3", "k4"]
        assert [params[k]["val"] for k in ("k1", "k2", "k3", "k4")] == D
    again = Calibration.from_dict(d)
    assert again.to_dict() == d
    assert again._D_left.tolist() == D_LEFT and again._D_right.tolist() == D_RIGHT


def test_fields_of_view_load_from_the_wire():
    c = Calibration.from_dict(wide_dict(controls={"horizontal_fov_rad": 2, "vertical_fov_rad": "1.25"}))
    assert (c.horizontal_fov_rad, c.vertical_fov_rad) == (2.0, 1.25)
    assert c.focal_native_px == 640.0 and c.canvas_fit_mode == "fit-with-padding-middle"


# --- rectification ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("t, rows", [
    ((0.12, 0.0, 0.0), [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    ((-0.12, 0.0, 0.0), [[-1, 0, 0], [0, 1, 0], [0, 0, -1]]),
    ((0.0, 0.12, 0.0), [[0, 1, 0], [0, 0, 1], [1, 0, 0]]),
    ((0.0, 0.0, 0.12), [[0, 0, 1], [0, 1, 0], [-1, 0, 0]]),
    ((0.06, 0.06, 0.0), [[0.5 ** 0.5, 0.5 ** 0.5, 0], [-0.5 ** 0.5, 0.5 ** 0.5, 0], [0, 0, 1]]),
])
def test_baseline_basis(t, rows):
    c = Calibration.from_dict(wide_dict(t=t))
    assert np.allclose(c._R_rect_left, rows, atol=1e-15)
    assert np.array_equal(c._R_rect_right, c._R_rect_left)  # R is the identity
    assert np.array_equal(c._R1, c._R_rect_left) and np.array_equal(c._R2, c._R_rect_right)
    assert c.baseline_m == pytest.approx(np.linalg.norm(t))
    assert c._P_left is None and c._P_right is None and c._Q is None


def test_right_basis_carries_the_rotation():
    rvec = (0.02, -0.03, 0.01)
    c = Calibration.from_dict(wide_dict(rvec=rvec, t=(0.1, 0.004, -0.002)))
    assert np.allclose(c._R_rect_right, c._R_rect_left @ rodrigues(rvec), atol=1e-12)
    assert np.allclose(c._R_rect_left @ c._R_rect_left.T, np.eye(3), atol=1e-12)
    assert np.allclose(c._R_rect_left[0], np.array([0.1, 0.004, -0.002]) / c.baseline_m)


def test_native_tables_and_focal_length(wide):
    m1l, m2l, m1r, m2r = wide._maps
    for m1, m2 in ((m1l, m2l), (m1r, m2r)):
        assert m1.shape == (720, 1280, 2) and m1.dtype == np.int16 and m2.shape == (720, 1280) and m2.dtype == np.uint16
    assert MAP_TYPE == 11  # CV_16SC2
    assert wide.focal_native_px == pytest.approx(407.4366543152521)
    left, right = wide.rectify(np.full((720, 1280, 3), 200, np.uint8), np.full((720, 1280, 3), 100, np.uint8))
    assert left.shape == right.shape == (720, 1280, 3) and left[360, 640, 0] == 200 and right[360, 640, 0] == 100


def test_tables_follow_the_epipolar_grid():
    """Every table entry is the fisheye projection of its grid ray, rotated into that eye."""
    rvec = (0.03, -0.05, 0.02)
    c = Calibration.from_dict(wide_dict(rvec=rvec, t=(0.1, 0.01, -0.02)))
    c.control_set("horizontal_fov_rad", 2 * math.pi)  # a full turn: each eye also sees nothing behind it
    w, h = 48, 24
    m1l, m2l, m1r, m2r = c._build_erp_maps(out_w=w, out_h=h)
    d = rays(w, h, 2 * math.pi, math.pi)
    for (m1, m2), R_rect, K, D in (((m1l, m2l), c._R_rect_left, K_LEFT, D_LEFT),
                                   ((m1r, m2r), c._R_rect_right, K_RIGHT, D_RIGHT)):
        cam = d @ R_rect  # R_rect^T applied to each ray
        behind = cam[..., 2] <= 0
        got = decode_map(m1, m2)
        assert np.all(got[behind] == -1.0) and np.all(m2[behind] == 0)
        assert np.allclose(got[~behind], kannala_brandt(K, D, cam[~behind]), atol=0.04)
        assert 0.3 < behind.mean() < 0.7


def test_grid_has_no_half_pixel_offset():
    K = [[100.0, 0.0, 200.0], [0.0, 100.0, 200.0], [0.0, 0.0, 1.0]]
    c = Calibration.from_dict(wide_dict(K_l=K, K_r=K, D_l=[0.0] * 4, D_r=[0.0] * 4))
    m1, m2, _, _ = c._build_erp_maps(4, 2)
    pos = decode_map(m1, m2)
    # Azimuths -pi/2, -pi/4, 0, pi/4; elevations pi/2, 0. Equidistant lens: radius = f * angle off the axis.
    assert np.allclose(pos[1], [[200 - 50 * math.pi, 200], [200 - 25 * math.pi, 200], [200, 200],
                                [200 + 25 * math.pi, 200]], atol=0.04)
    # Row 0 looks straight up; column 0 (azimuth exactly -pi/2, camera z about 6e-17) is still seen.
    assert np.allclose(pos[0, 2], [200, 200 - 50 * math.pi], atol=0.04)
    assert np.allclose(pos[0, 0], [200 - 50 * math.pi, 200], atol=0.04)


def test_baseline_pointing_backwards_sees_nothing():
    c = Calibration.from_dict(wide_dict(t=(-0.1, 0.0, 0.0)))
    for m1, m2 in (c._maps[:2], c._maps[2:]):
        assert np.all(m1 == -1) and np.all(m2 == 0)


def test_resolution_adaptation_rebuilds_at_the_new_size(wide):
    wide.adapt_to_resolution(640, 360)
    assert wide.image_size == (640, 360) and wide._maps[0].shape == (360, 640, 2)
    assert wide.focal_native_px == pytest.approx(640 / math.pi)


# --- refusals -----------------------------------------------------------------------------------------------------

def test_mono_is_not_supported():
    with pytest.raises(NotImplementedError) as e:
        Calibration.from_dict(wide_mono_dict())
    assert str(e.value) == MONO_MESSAGE
    c = WideangleLensCalibration()
    c._populate(wide_mono_dict())
    with pytest.raises(NotImplementedError):
        c._compute_rectification()
    assert c._maps is None and c._R_rect_left is None and c.baseline_m == 0.0


@pytest.mark.parametrize("t, ok", [((1e-9, 0.0, 0.0), True), ((0.0, 0.0, 0.0), False), ((5e-10, 5e-10, 0.0), False)])
def test_zero_baseline(t, ok):
    if ok:
        assert Calibration.from_dict(wide_dict(t=t)).baseline_m == 1e-9
    else:
        with pytest.raises(RuntimeError, match="^zero baseline — calibration invalid$"):
            Calibration.from_dict(wide_dict(t=t))


def test_unloaded_rectification_is_an_assertion():
    c = WideangleLensCalibration()
    with pytest.raises(AssertionError):
        c._compute_rectification()
    with pytest.raises(AssertionError):
        c._build_erp_maps(4, 2)
    assert c._maps is None and c._R_rect_left is None
