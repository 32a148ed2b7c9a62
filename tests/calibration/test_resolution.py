"""Resolution adaptation and rescaling."""
import numpy as np
import pytest

from calib_helpers import mono_dict, scaled_K, stereo_dict
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration


def test_same_size_returns_at_once(stereo):
    maps, K = stereo._maps, stereo._K_left.copy()
    stereo.adapt_to_resolution(1280, 720)
    assert np.shares_memory(stereo._maps[0], maps[0]) and np.array_equal(stereo._K_left, K)


def test_half_size_scales_both_eyes(stereo):
    stereo.compute_canvas_remap(640, 480)
    before = {k: getattr(stereo, k).copy() for k in ("_K_left", "_K_right", "_D_left", "_D_right", "_R", "_T")}
    stereo.adapt_to_resolution(640, 360)
    assert stereo.image_size == (640, 360) and stereo.canvas_layout is None
    for k in ("_K_left", "_K_right"):
        expected = before[k].copy()
        expected[:2] *= 0.5
        assert np.array_equal(getattr(stereo, k), expected)
    for k in ("_D_left", "_D_right", "_R", "_T"):
        assert np.array_equal(getattr(stereo, k), before[k])
    assert stereo._maps[0].shape[:2] == (360, 640)
    stereo.adapt_to_resolution(1280, 720)  # back again: a scale of 2.0 from the current size
    assert np.array_equal(stereo._K_left, before["_K_left"])


def test_non_uniform_size_is_refused(stereo):
    K = stereo._K_left.copy()
    with pytest.raises(RuntimeError) as info:
        stereo.adapt_to_resolution(640, 400)
    assert str(info.value) == "calibration size (1280, 720) not a uniform scale of capture eye size (640x400)"
    assert np.array_equal(stereo._K_left, K) and stereo.image_size == (1280, 720)


def test_full_hd_to_hd_and_mono():
    c = Calibration.from_dict(stereo_dict(K_l=scaled_K(1050.0, 960.0, 540.0), K_r=scaled_K(1050.0, 960.0, 540.0),
                                          size=(1920, 1080)))
    c.adapt_to_resolution(1280, 720)
    assert c.image_size == (1280, 720)
    m = Calibration.from_dict(mono_dict())
    m.adapt_to_resolution(640, 360)
    assert m._K_left[0, 0] == 350.0 and m._K_right is None and m.image_size == (640, 360)


def test_refusals_before_anything_changes(stereo):
    with pytest.raises(RuntimeError, match="^intrinsics not loaded; cannot adapt resolution$"):
        PinholeLensCalibration().adapt_to_resolution(640, 360)
    with pytest.raises(RuntimeError, match="^intrinsics not loaded; cannot rescale$"):
        PinholeLensCalibration()._rescale(0.5)
    with pytest.raises(ValueError, match=r"^scale must be > 0, got 0\.0$"):
        stereo.adapt_to_resolution(0, 0)
    with pytest.raises(ValueError, match=r"^scale must be > 0, got -1\.0$"):
        stereo._rescale(-1)


@pytest.mark.parametrize("scale, shown", [(float("nan"), "nan"), (float("inf"), "inf")])
def test_non_finite_scales_are_refused(stereo, scale, shown):
    K = stereo._K_left.copy()
    with pytest.raises(ValueError) as info:
        stereo._rescale(scale)
    assert str(info.value) == "scale must be > 0, got " + shown
    assert np.array_equal(stereo._K_left, K) and stereo.image_size == (1280, 720)


@pytest.mark.parametrize("size, scaled", [((1281, 721), (640, 360)), ((1283, 723), (642, 362))])
def test_rescaled_size_rounds_half_to_even(size, scaled):
    c = Calibration.from_dict(mono_dict(K=scaled_K(700.0, size[0] / 2, size[1] / 2), size=size))
    c._rescale(0.5)
    assert c.image_size == scaled


def test_rescale_beyond_the_size_limit_is_refused(stereo):
    with pytest.raises(ValueError, match=r"^image_size must be .* got \(38400, 21600\)$"):
        stereo._rescale(30)
    assert stereo.image_size == (1280, 720)
