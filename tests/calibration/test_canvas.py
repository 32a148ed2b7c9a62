"""Canvas-fit remap: layouts, canvas projections, reused buffers, mono, errors."""
import numpy as np
import pytest

from calib_helpers import mono_dict, scaled_K, stereo_dict
from nyro_camera_sdk.calibration import Calibration, CanvasLayout
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration


def mono_of_size(w, h, mode="fit-with-padding-middle"):
    K = scaled_K(w * 0.55, w / 2 - 0.5, h / 2 - 0.5)
    return Calibration.from_dict(mono_dict(K=K, D=[0.0] * 5, size=(w, h),
                                           controls={"canvas_fit_mode": mode}))


@pytest.mark.parametrize("eye, canvas, mode, layout, shift", [
    ((1280, 720), (640, 480), "fit-with-padding-middle", (0.5, 640, 360, 0, 60), (0.0, -60.0)),
    ((1280, 720), (640, 480), "fit-with-padding-upper-left", (0.5, 640, 360, 0, 0), (0.0, 0.0)),
    ((1280, 720), (640, 480), "fill-with-cropping", (2 / 3, 640, 480, 0, 0), (320 / 3, 0.0)),
    ((1280, 800), (504, 504), "fit-with-padding-middle", (0.39375, 504, 315, 0, 94), (0.0, -94.5)),
    ((640, 480), (645, 480), "fit-with-padding-middle", (1.0, 640, 480, 2, 0), (-2.5, 0.0)),
    ((640, 480), (647, 480), "fit-with-padding-middle", (1.0, 640, 480, 4, 0), (-3.5, 0.0)),
    ((8, 5), (4, 4), "fit-with-padding-middle", (0.5, 4, 2, 0, 1), (0.0, -0.75)),
    ((640, 480), (640, 480), "fit-with-padding-middle", (1.0, 640, 480, 0, 0), (0.0, 0.0)),
])
def test_layouts_and_canvas_projection(eye, canvas, mode, layout, shift):
    c = mono_of_size(*eye, mode=mode)
    c.compute_canvas_remap(*canvas)
    scale, valid_w, valid_h, pad_x, pad_y = layout
    assert c.canvas_layout == CanvasLayout(scale=scale, valid_w=valid_w, valid_h=valid_h, pad_x=pad_x, pad_y=pad_y,
                                           eye_h=eye[1], eye_w=eye[0])
    expected = c._P_left.copy()
    expected[:2] *= scale
    expected[0, 2] -= shift[0]
    expected[1, 2] -= shift[1]
    assert np.allclose(c.P_left_canvas, expected, rtol=0, atol=1e-9)
    assert c._focal_canvas_px == c.P_left_canvas[0, 0]
    m1, m2, r1, r2 = c._canvas_maps
    assert m1.shape == (canvas[1], canvas[0], 2) and m1.dtype == np.int16 and m2.dtype == np.uint16
    assert r1 is None and r2 is None and c._canvas_buf_r is None and c._P_right_canvas is None
    if eye == canvas:
        assert np.array_equal(c.P_left_canvas, c._P_left)


def test_stereo_canvas_projections(stereo):
    stereo.compute_canvas_remap(640, 480)
    P = stereo._P_left
    Pc = stereo.P_left_canvas
    assert Pc[0, 0] == P[0, 0] / 2 and Pc[1, 1] == P[1, 1] / 2
    assert Pc[0, 2] == P[0, 2] / 2 and Pc[1, 2] == P[1, 2] / 2 + 60 and Pc[0, 3] == 0.0
    assert stereo._P_right_canvas[0, 3] == stereo._P_right[0, 3] / 2
    assert all(m is not None for m in stereo._canvas_maps)


def test_canvas_buffers_are_reused_until_the_next_build(stereo):
    stereo.compute_canvas_remap(320, 240)
    a = np.full((720, 1280, 3), 200, np.uint8)
    b = np.full((720, 1280, 3), 50, np.uint8)
    l1, r1 = stereo.canvas_remap(a, a)
    cl, cr = stereo.canvas_remap_copy(a, a)
    assert np.shares_memory(l1, stereo._canvas_buf_l) and np.shares_memory(r1, stereo._canvas_buf_r)
    l2, r2 = stereo.canvas_remap(b, b)
    assert np.shares_memory(l1, l2) and l1[120, 160, 0] == 50  # the first result shows the second frame
    assert cl[120, 160, 0] == 200 and not np.shares_memory(cl, l2)
    _, none = stereo.canvas_remap(a, None)  # no right eye: the right buffer keeps its last canvas
    assert none is None and r2[120, 160, 0] == 50
    stereo.compute_canvas_remap(320, 240)
    l3, _ = stereo.canvas_remap(a, a)
    assert not np.shares_memory(l3, l1) and l1[120, 160, 0] == 200  # earlier arrays are never written again


def test_canvas_pixels_whose_source_is_outside_the_eye_are_black():
    c = mono_of_size(1280, 720)  # no distortion: the padding maps outside the raw eye
    c.compute_canvas_remap(640, 480)
    left, _ = c.canvas_remap(np.full((720, 1280, 3), 255, np.uint8), None)
    assert not left[:59].any() and not left[421:].any()
    assert (left[61:419] == 255).all()


def test_mono_canvas_ignores_the_right_eye(mono):
    mono.compute_canvas_remap(640, 480)
    raw = np.full((720, 1280, 3), 9, np.uint8)
    left, right = mono.canvas_remap(raw, raw)
    assert right is None and left[240, 320, 0] == 9
    left, right = mono.rectify(raw, raw)
    assert right is None and left.shape == (720, 1280, 3)


def test_rectify_gives_new_native_images(stereo):
    raw = np.full((720, 1280, 3), 7, np.uint8)
    l1, r1 = stereo.rectify(raw, raw)
    l2, _ = stereo.rectify(raw)
    assert l1.shape == r1.shape == (720, 1280, 3) and not np.shares_memory(l1, l2)
    assert l1[360, 640, 0] == 7


def test_canvas_errors(stereo):
    with pytest.raises(RuntimeError, match="^compute_canvas_remap not called yet$"):
        stereo.canvas_remap(np.zeros((720, 1280, 3), np.uint8), None)
    for change in (lambda: stereo.control_set("rectify_alpha", 0.3),
                   lambda: stereo.control_set("canvas_fit_mode", "fill-with-cropping")):
        stereo.compute_canvas_remap(320, 240)
        change()
        with pytest.raises(RuntimeError, match="^compute_canvas_remap not called yet$"):
            stereo.canvas_remap(np.zeros((720, 1280, 3), np.uint8), None)
    empty = PinholeLensCalibration()
    with pytest.raises(AssertionError) as info:
        empty.compute_canvas_remap(320, 240)
    assert str(info.value) == ""
    with pytest.raises(RuntimeError, match="^rectification not computed$"):
        empty.rectify(np.zeros((4, 4, 3), np.uint8))
    stereo.compute_canvas_remap(320, 240)
    with pytest.raises(ValueError, match="H x W x 3 uint8"):
        stereo.canvas_remap(np.zeros((720, 1280), np.uint8), None)


@pytest.mark.parametrize("size", [(0, 480), (640, 0), (-640, 480), (40000, 480), (640, 2**40)])
def test_canvas_sizes_outside_1_to_32767_are_refused(stereo, size):
    stereo.compute_canvas_remap(320, 240)
    layout = stereo.canvas_layout
    with pytest.raises(ValueError, match=r"^canvas size must be \(canvas_w, canvas_h\) with each side in 1\.\.32767"):
        stereo.compute_canvas_remap(*size)
    assert stereo.canvas_layout == layout and stereo._canvas_maps is not None


def test_half_frame_views_are_remapped_like_copies(stereo):
    stereo.compute_canvas_remap(320, 240)
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, (720, 2560, 3), dtype=np.uint8)
    left, right = frame[:, :1280], frame[:, 1280:]  # strided views of one side-by-side frame
    a = stereo.canvas_remap_copy(left, right)
    b = stereo.canvas_remap_copy(left.copy(), right.copy())
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
