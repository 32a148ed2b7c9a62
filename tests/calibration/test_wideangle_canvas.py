"""The wide-angle lens model on the canvas: layout, slant range, point clouds, and all-or-nothing geometry."""
import math

import numpy as np
import pytest

from wide_helpers import rays, wide_dict
from nyro_camera_sdk.calibration import Calibration, CanvasLayout
from nyro_camera_sdk.calibration.base import _CANVAS_FIT_MODES
from nyro_camera_sdk.calibration.wideangle_lens import WideangleLensCalibration


@pytest.fixture
def wide():
    return Calibration.from_dict(wide_dict())


@pytest.fixture
def canvas(wide):
    wide.compute_canvas_remap(512, 256)
    return wide


def geometry(c):
    """Copies of every rectification and canvas field, to compare before and after a refused change."""
    out = {}
    for name in ("_R_rect_left", "_R_rect_right", "_R1", "_R2", "_maps", "_canvas_maps", "_canvas_buf_l"):
        v = getattr(c, name)
        out[name] = None if v is None else (tuple(m.copy() for m in v) if isinstance(v, tuple) else v.copy())
    for name in ("baseline_m", "focal_native_px", "_focal_canvas_px", "canvas_layout", "is_loaded"):
        out[name] = getattr(c, name)
    return out


def same_geometry(a, b):
    for k in a:
        x, y = a[k], b[k]
        if isinstance(x, tuple) and isinstance(x[0], np.ndarray):
            assert all(np.array_equal(p, q) for p, q in zip(x, y)), k
        elif isinstance(x, np.ndarray):
            assert np.array_equal(x, y), k
        else:
            assert x == y, k
    return True


# --- canvas -------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", _CANVAS_FIT_MODES)
def test_canvas_layout_ignores_the_fit_mode(wide, mode):
    wide.control_set("canvas_fit_mode", mode)
    wide.compute_canvas_remap(512, 256)
    assert wide.canvas_layout == CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_h=720,
                                              eye_w=1280)
    assert type(wide.canvas_layout.scale) is float
    assert wide._focal_canvas_px == pytest.approx(162.97466172610083)
    assert wide.P_left_canvas is None and wide._P_right_canvas is None


def test_canvas_tables_buffers_and_remap(canvas):
    expected = canvas._build_erp_maps(512, 256)
    assert all(np.array_equal(a, b) for a, b in zip(canvas._canvas_maps, expected))
    for buf in (canvas._canvas_buf_l, canvas._canvas_buf_r):
        assert buf.shape == (256, 512, 3) and buf.dtype == np.uint8
    raw = np.full((720, 1280, 3), 77, np.uint8)
    left, right = canvas.canvas_remap(raw, raw)
    assert np.shares_memory(left, canvas._canvas_buf_l) and np.shares_memory(right, canvas._canvas_buf_r)
    assert left[128, 256, 0] == 77 and right[128, 256, 0] == 77


def test_canvas_before_rectification_is_refused():
    c = WideangleLensCalibration()
    with pytest.raises(RuntimeError, match="^compute_canvas_remap before _compute_rectification$"):
        c.compute_canvas_remap(512, 256)
    assert c.canvas_layout is None and c._canvas_maps is None and c._canvas_buf_l is None


def test_rectifying_again_drops_the_canvas(canvas):
    canvas.apply_update({"T": [0.2, 0.0, 0.0]})
    assert canvas.baseline_m == pytest.approx(0.2) and canvas.canvas_layout is None
    assert canvas._canvas_maps is None and canvas._focal_canvas_px == 0.0
    with pytest.raises(RuntimeError, match="^compute_canvas_remap not called yet$"):
        canvas.disparity_to_depth(np.zeros((256, 512), np.float32))
    with pytest.raises(RuntimeError, match="^compute_canvas_remap not called yet$"):
        canvas.canvas_remap(np.zeros((720, 1280, 3), np.uint8), None)


# --- slant range --------------------------------------------------------------------------------------------------

def test_centre_range_and_no_elevation_factor(canvas):
    d = np.zeros((256, 512), np.float32)
    d[:, 256] = 10.0
    r = canvas.disparity_to_depth(d)
    assert r.dtype == np.float32 and r.shape == d.shape
    assert r[128, 256] == pytest.approx(0.1 / math.tan(10 * math.pi / 512), rel=1e-6)
    assert r[128, 256] == pytest.approx(1.6277, abs=5e-5)
    # Every row of one column is one plane through the baseline: the same range all the way up.
    assert np.all(r[:, 256] == r[128, 256]) and np.count_nonzero(r) == 256


def test_range_matches_the_triangle_at_every_column(canvas):
    d = np.full((4, 512), 12.5, np.float64)
    r = canvas.disparity_to_depth(d).astype(np.float64)
    theta_l = (np.arange(512) / 512 - 0.5) * math.pi
    theta_r = theta_l - 12.5 * math.pi / 512
    expected = 0.1 * np.cos(theta_r) / np.sin(theta_l - theta_r)
    ahead = expected > 0
    assert np.allclose(r[:, ahead], expected[ahead], rtol=1e-5)


@pytest.mark.parametrize("value", [0.1, 0.05, 0.0, -3.0, np.nan, np.inf, 600.0, 1e300])
def test_invalid_disparities_give_zero(canvas, value):
    d = np.full((256, 512), value, np.float64)
    assert np.all(canvas.disparity_to_depth(d) == 0.0)


def test_rays_that_do_not_meet_ahead_give_zero(canvas):
    # At column 0 (azimuth -pi/2) the right eye's ray points behind the left one: the triangle closes behind.
    d = np.full((256, 512), 5.0, np.float32)
    r = canvas.disparity_to_depth(d)
    assert np.all(r[:, 0] == 0.0) and np.all(r[:, 256] > 0) and np.all(r >= 0) and np.all(np.isfinite(r))


def test_ranges_beyond_float32_give_zero():
    # A (nonsensical) baseline of 1e36 m: small disparities give ranges past the float32 maximum.
    c = Calibration.from_dict(wide_dict(t=(1e36, 0.0, 0.0)))
    c.compute_canvas_remap(512, 256)
    d = np.zeros((256, 512), np.float32)
    d[128, 256], d[128, 257] = 0.2, 10.0
    r = c.disparity_to_depth(d)
    assert np.all(np.isfinite(r)) and r[128, 256] == 0.0
    assert r[128, 257] == pytest.approx(1e36 * math.cos(math.pi / 512 - 10 * math.pi / 512) / math.sin(10 * math.pi / 512),
                                        rel=1e-5)


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.uint8, np.int16, bool])
def test_any_numeric_disparity(canvas, dtype):
    d = np.zeros((256, 512), dtype)
    d[128, 256] = 1
    r = canvas.disparity_to_depth(d)
    assert r.dtype == np.float32 and r.shape == (256, 512)
    assert r[128, 256] == pytest.approx(0.1 / math.tan(math.pi / 512), rel=1e-5)


def test_disparity_of_another_width_uses_its_own_grid(canvas):
    d = np.zeros((10, 256), np.float32)
    d[5, 128] = 5.0  # half the width: each pixel spans twice the azimuth
    assert canvas.disparity_to_depth(d)[5, 128] == pytest.approx(0.1 / math.tan(10 * math.pi / 512), rel=1e-5)


def test_range_maps_must_be_two_dimensional(canvas):
    with pytest.raises(ValueError):
        canvas.disparity_to_depth(np.zeros((256,), np.float32))
    with pytest.raises(ValueError):
        canvas.depth_to_point_cloud(np.zeros((4, 5, 1), np.float32))
    assert canvas.disparity_to_depth(disparity_canvas_px=np.zeros((0, 5))).shape == (0, 5)


# --- point cloud --------------------------------------------------------------------------------------------------

def test_point_cloud_follows_the_rays(canvas):
    rng = np.random.default_rng(1)
    r = rng.uniform(0.5, 4.0, (64, 96)).astype(np.float32)
    r[3, 4] = 0.0
    pc = canvas.depth_to_point_cloud(range_m=r)
    assert pc.dtype == np.float32 and pc.shape == (64, 96, 3)
    assert np.allclose(pc, rays(96, 64, math.pi, math.pi) * r[..., None], atol=2e-6 * 4)
    assert np.allclose(np.linalg.norm(pc, axis=-1), r, rtol=1e-5)
    assert np.all(pc[3, 4] == 0.0)


def test_centre_point_and_negative_zero(canvas):
    r = np.zeros((256, 512), np.float32)
    r[128, 256] = 2.5
    p = canvas.depth_to_point_cloud(r)[128, 256]
    assert p.tolist() == [0.0, 0.0, 2.5] and np.signbit(p[1])


def test_point_cloud_cache(canvas):
    a = np.ones((20, 30), np.float32)
    canvas.depth_to_point_cloud(a)
    grids = (canvas._pc_uu, canvas._pc_vv, canvas._pc_zz)
    assert canvas._pc_grid_size == (20, 30) and all(g.shape == (20, 30) and g.dtype == np.float32 for g in grids)
    canvas.depth_to_point_cloud(a * 2)
    assert all(np.shares_memory(g, h) for g, h in zip(grids, (canvas._pc_uu, canvas._pc_vv, canvas._pc_zz)))
    canvas.depth_to_point_cloud(np.ones((10, 30)))
    assert canvas._pc_grid_size == (10, 30) and not np.shares_memory(grids[0], canvas._pc_uu)
    before = canvas.depth_to_point_cloud(a)
    canvas.control_set("horizontal_fov_rad", math.pi / 2)
    assert canvas._pc_grid_size is None and canvas._pc_uu is None and canvas._pc_zz is not None
    after = canvas.depth_to_point_cloud(a)
    assert np.allclose(after, rays(30, 20, math.pi / 2, math.pi), atol=1e-6) and not np.allclose(after, before)


def test_point_cloud_needs_no_canvas():
    c = WideangleLensCalibration(horizontal_fov_rad=2.0)
    pc = c.depth_to_point_cloud(np.full((2, 4), 3.0))
    assert np.allclose(pc, rays(4, 2, 2.0, math.pi) * 3.0, atol=1e-6)


# --- all-or-nothing geometry ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("patch, error", [
    ({"T": [0.3, 0.0, 0.0], "horizontal_fov_rad": 0.0}, ZeroDivisionError),
    ({"T": [0.3, 0.0, 0.0], "vertical_fov_rad": 0.0}, ValueError),
    ({"T": [0.3, 0.0, 0.0], "left": {"D": [0.1, 0.0, 0.0, 0.0, 0.5]}}, ValueError),
    ({"T": [0.3, 0.0, 0.0, 1.0]}, ValueError),
    ({"T": [0.0, 0.0, 0.0]}, RuntimeError),
])
def test_refused_patch_leaves_the_geometry_whole(canvas, patch, error):
    before = geometry(canvas)
    with pytest.raises(error):
        canvas.apply_update(patch)
    assert same_geometry(before, geometry(canvas))
    assert canvas._T.tolist() == [0.1, 0.0, 0.0] and canvas.horizontal_fov_rad == math.pi
    assert canvas.disparity_to_depth(np.full((256, 512), 10.0))[128, 256] == pytest.approx(1.6277, abs=5e-5)


@pytest.mark.parametrize("hfov, vfov, error", [
    (0.0, math.pi, ZeroDivisionError), (math.nan, math.pi, ValueError), (math.inf, math.pi, ValueError),
    (math.pi, 0.0, ValueError), (math.pi, -math.inf, ValueError),
])
def test_fields_of_view_without_a_grid_are_refused_before_anything_is_stored(hfov, vfov, error):
    c = WideangleLensCalibration(horizontal_fov_rad=hfov, vertical_fov_rad=vfov)
    with pytest.raises(error):
        c.load(wide_dict(controls={}))
    assert c._R_rect_left is None and c._maps is None and c.baseline_m == 0.0 and not c.is_loaded


def test_refused_canvas_leaves_the_previous_canvas_whole(canvas):
    before = geometry(canvas)
    canvas._store_control_raw("horizontal_fov_rad", 0.0)  # stored raw: no rectification runs
    with pytest.raises(ZeroDivisionError):
        canvas.compute_canvas_remap(256, 128)
    canvas._store_control_raw("horizontal_fov_rad", math.pi)
    assert same_geometry(before, geometry(canvas))
    with pytest.raises(ValueError):
        canvas.compute_canvas_remap(0, 128)
    assert same_geometry(before, geometry(canvas))


def test_python_subclass_can_extend_the_range(canvas):
    class Scaled(WideangleLensCalibration):
        def disparity_to_depth(self, disparity_canvas_px):
            return super().disparity_to_depth(disparity_canvas_px) * 2

    s = Scaled.from_dict(wide_dict())
    s.compute_canvas_remap(512, 256)
    d = np.full((256, 512), 10.0, np.float32)
    assert np.array_equal(s.disparity_to_depth(d), canvas.disparity_to_depth(d) * 2)
