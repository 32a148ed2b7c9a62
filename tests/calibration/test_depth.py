"""Canvas disparity to depth, depth to point cloud, the grid cache."""
import numpy as np
import pytest

from calib_helpers import scaled_K, stereo_dict
from nyro_camera_sdk.calibration import Calibration


@pytest.fixture
def rig():
    """Baseline 0.1 m and a canvas focal length of 500 px (canvas = eye)."""
    K = scaled_K(500.0, 319.5, 239.5)
    c = Calibration.from_dict(stereo_dict(K_l=K, D_l=[0.0] * 5, K_r=K, D_r=[0.0] * 5, size=(640, 480),
                                          t=(-0.1, 0.0, 0.0),
                                          controls={"rectify_alpha": -1.0}))
    c.compute_canvas_remap(640, 480)
    assert c.baseline_m == pytest.approx(0.1, rel=1e-12) and c._focal_canvas_px == 500.0
    return c


THRESHOLD = np.float32(0.1)
ABOVE = np.nextafter(THRESHOLD, np.float32(1))


@pytest.mark.parametrize("d, expected", [
    (THRESHOLD, 0.0),
    (ABOVE, None),
    (0.0, 0.0), (-3.5, 0.0), (np.nan, 0.0), (np.inf, 0.0),
    (25.0, 2.0),
])
def test_disparity_to_depth_per_element(rig, d, expected):
    factor = np.float32(rig.baseline_m * rig._focal_canvas_px)
    out = rig.disparity_to_depth(np.array([[d]], dtype=np.float32))
    assert out.dtype == np.float32 and out.shape == (1, 1)
    assert out[0, 0] == (factor / np.float32(d) if expected is None else expected)


@pytest.mark.parametrize("shape, dtype", [((4, 5), np.float64), ((7,), np.float32), ((2, 3, 4), np.float32),
                                          ((3, 3), np.int16), ((0, 4), np.float32), ((), np.float64)])
def test_disparity_to_depth_keeps_the_shape(rig, shape, dtype):
    d = np.full(shape, 25, dtype=dtype)
    out = rig.disparity_to_depth(d)
    assert out.shape == shape and out.dtype == np.float32
    assert np.all(out == np.float32(2.0))
    again = rig.disparity_to_depth(d)
    if out.size:
        out.flat[0] = 9.0
        assert again.flat[0] == np.float32(2.0)  # a new array every call


def test_disparity_to_depth_states(rig, mono):
    with pytest.raises(RuntimeError, match="^calibration is mono — depth must come from inference "
                                           r"\(see NeuralMonoInferenceBase\) instead of disparity_to_depth$"):
        mono.disparity_to_depth(np.zeros((0,), np.float32))
    rig._invalidate_canvas_state()
    assert not rig.disparity_to_depth(np.full((3, 3), 25.0, np.float32)).any()  # no canvas yet: zeros


def test_point_cloud_values_and_negative_zeros(rig):
    depth = np.zeros((480, 640), np.float32)
    depth[239, 319] = 2.0
    depth[0, 639] = 1.0
    cloud = rig.depth_to_point_cloud(depth)
    assert cloud.shape == (480, 640, 3) and cloud.dtype == np.float32
    P = rig.P_left_canvas
    fx, cx, fy, cy = (np.float32(v) for v in (P[0, 0], P[0, 2], P[1, 1], P[1, 2]))
    assert cloud[0, 639].tolist() == [(np.float32(639) - cx) / fx * 1, (np.float32(0) - cy) / fy * 1, 1.0]
    assert cloud[239, 319, 2] == 2.0
    assert np.array_equal(cloud[5, 5], [0, 0, 0]) and np.signbit(cloud[5, 5, 0]) and np.signbit(cloud[5, 5, 1])
    assert not np.signbit(cloud[400, 600, 0]) and not np.signbit(cloud[400, 600, 1])


def test_point_cloud_grid_cache(rig):
    a = np.ones((10, 20), np.float32)
    b = np.ones((5, 6), np.float64)
    rig.depth_to_point_cloud(a)
    uu = rig._pc_uu
    assert rig._pc_grid_size == (10, 20) and uu.shape == (10, 20) and uu.dtype == np.float32
    rig.depth_to_point_cloud(a)
    assert np.shares_memory(rig._pc_uu, uu)  # same size: reused
    out = rig.depth_to_point_cloud(b)
    assert out.dtype == np.float32 and rig._pc_grid_size == (5, 6) and not np.shares_memory(rig._pc_uu, uu)
    first = rig.depth_to_point_cloud(a)
    rig.compute_canvas_remap(320, 240)  # new intrinsics, same map size
    second = rig.depth_to_point_cloud(a)
    assert not np.allclose(first[..., 0], second[..., 0])
    assert np.allclose(second[0, :, 0], (np.arange(20) - rig.P_left_canvas[0, 2]) / rig.P_left_canvas[0, 0])


def test_point_cloud_errors(rig):
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        rig.depth_to_point_cloud(np.ones((4, 4, 1), np.float32))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        rig.depth_to_point_cloud(np.ones(4, np.float32))
    rig._invalidate_canvas_state()
    with pytest.raises(AssertionError):
        rig.depth_to_point_cloud(np.ones((4, 4), np.float32))
    assert rig._pc_grid_size is None


def test_point_cloud_of_the_valid_region_is_in_canvas_coordinates():
    """With padding (the default fit mode) the valid region starts at (pad_x, pad_y)."""
    c = Calibration.from_dict(stereo_dict(D_l=[0.0] * 5, D_r=[0.0] * 5))
    c.compute_canvas_remap(640, 480)
    layout = c.canvas_layout
    assert layout.pad_y == 60
    region = np.ones((layout.valid_h, layout.valid_w), np.float32)
    cloud = c.depth_to_point_cloud(region)
    P = c.P_left_canvas
    v = (np.arange(layout.valid_h) + layout.pad_y - P[1, 2]) / P[1, 1]
    assert np.allclose(cloud[:, 0, 1], v, atol=1e-6)
    # A canvas-sized map is already in canvas coordinates.
    full = c.depth_to_point_cloud(np.ones((480, 640), np.float32))
    assert np.allclose(full[layout.pad_y:layout.pad_y + layout.valid_h, 0, 1], v, atol=1e-6)
