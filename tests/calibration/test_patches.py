"""Runtime controls and online patches, all or nothing."""
import numpy as np
import pytest

from calib_helpers import K_LEFT, mono_dict, scaled_K, stereo_dict
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration

ZERO_FOCAL_K = scaled_K(400.0, 320.0, 240.0)


def inputs(c):
    """Everything a patch may change, copied."""
    arrays = [None if a is None else a.copy() for a in (c._K_left, c._K_right, c._D_left, c._D_right, c._R, c._T)]
    return arrays, c.image_size, c.controls_to_dict()


def same_inputs(a, b):
    (arrs_a, size_a, ctl_a), (arrs_b, size_b, ctl_b) = a, b
    return size_a == size_b and ctl_a == ctl_b and all(
        (x is None and y is None) or (x is not None and y is not None and np.array_equal(x, y))
        for x, y in zip(arrs_a, arrs_b))


@pytest.fixture
def zero_focal_rig():
    """A rig whose right eye can be patched to a zero rectified focal length (fy + fy' = 0 at alpha -1)."""
    c = Calibration.from_dict(stereo_dict(K_l=ZERO_FOCAL_K, D_l=[-0.1], K_r=ZERO_FOCAL_K, D_r=[-0.1],
                                          size=(640, 480), controls={"rectify_alpha": -1.0}))
    c.compute_canvas_remap(320, 240)
    return c


class FailsAfterStoring(PinholeLensCalibration):
    """Rectifies, then refuses small eyes, leaving its new products behind."""

    def _compute_rectification(self):
        super()._compute_rectification()
        if self.image_size[0] < 1000 or self._K_left[0, 0] > 900:
            raise RuntimeError("refused after storing")


@pytest.mark.parametrize("patch", [{}, {"unknown": 1}, {"cameras": "not a list"}])
def test_empty_partial_patch_recomputes_and_empties_the_canvas(stereo, patch):
    stereo.compute_canvas_remap(640, 480)
    before = inputs(stereo)
    maps = stereo._maps
    stereo.apply_update(patch)
    assert same_inputs(before, inputs(stereo))
    assert stereo.canvas_layout is None and not np.shares_memory(stereo._maps[0], maps[0])


@pytest.mark.parametrize("key", ["right", "R", "T"])
def test_mono_refuses_right_eye_and_extrinsic_keys(mono, key):
    before = inputs(mono)
    maps = mono._maps
    with pytest.raises(RuntimeError) as info:
        mono.apply_update({"left": {"K": K_LEFT}, key: {"K": K_LEFT} if key == "right" else np.eye(3)})
    assert str(info.value) == ("cannot apply right-eye / extrinsic patch to a mono calibration; send a full-state "
                               "cereal payload (with cameras=[left, right]) to convert mono → stereo")
    assert same_inputs(before, inputs(mono)) and np.shares_memory(mono._maps[0], maps[0])
    mono.apply_update({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "image_size": (1280, 720)})
    assert mono._K_left[0, 0] == 600.0


def test_partial_patch_sets_fields_and_raw_controls(stereo):
    K = scaled_K(690.0, 641.0, 359.0)
    stereo.apply_update({"left": {"K": K, "D": [0.01, 0.0, 0.0, 0.0]}, "right": {"D": np.zeros(8)},
                         "R": np.eye(3), "T": [-0.07, 0.0, 0.0], "image_size": [1280.9, 720], "rectify_alpha": 5})
    assert np.array_equal(stereo._K_left, K) and stereo._D_left.tolist() == [0.01, 0.0, 0.0, 0.0]
    assert stereo._T.tolist() == [-0.07, 0.0, 0.0] and stereo.image_size == (1280, 720)
    assert stereo.rectify_alpha == 5.0  # no clamping on this path
    assert stereo.control_set("rectify_alpha", 5) == 1.0 and stereo.rectify_alpha == 1.0


@pytest.mark.parametrize("patch, exc", [
    ({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "canvas_fit_mode": "stretch"}, ValueError),
    ({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "image_size": [1280, 720, 3]}, ValueError),
    ({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "rectify_alpha": "abc"}, ValueError),
    ({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "image_size": "ab"}, TypeError),
])
def test_failed_partial_patch_leaves_the_inputs(stereo, patch, exc):
    before = inputs(stereo)
    with pytest.raises(exc):
        stereo.apply_update(patch)
    assert same_inputs(before, inputs(stereo))


def test_control_set_on_the_fit_mode_keeps_the_rectification(stereo):
    stereo.compute_canvas_remap(640, 480)
    maps = stereo._maps
    assert stereo.control_set("canvas_fit_mode", "fill-with-cropping") == "fill-with-cropping"
    assert stereo.canvas_layout is None and np.shares_memory(stereo._maps[0], maps[0])
    with pytest.raises(ValueError):
        stereo.control_set("canvas_fit_mode", "stretch")
    assert stereo.canvas_fit_mode == "fill-with-cropping"


def test_full_state_patches(mono):
    mono.control_set("rectify_alpha", 0.4)
    full = stereo_dict()
    del full["rectify_alpha"], full["canvas_fit_mode"]
    mono.apply_update(full)
    assert mono.is_stereo and mono.rectify_alpha == 0.4  # no control keys: controls unchanged
    mono.apply_update(mono_dict())
    assert not mono.is_stereo


def test_snapshot_and_restore(stereo):
    saved = stereo._snapshot_partial_state()
    assert list(saved) == ["_K_left", "_K_right", "_D_left", "_D_right", "_R", "_T", "image_size",
                           "_ctl_canvas_fit_mode", "_ctl_rectify_alpha"]
    assert saved["_ctl_rectify_alpha"] == 0.0 and saved["image_size"] == (1280, 720)
    stereo.apply_update({"left": {"K": scaled_K(600.0, 640.0, 360.0)}, "rectify_alpha": 0.9})
    stereo._restore_partial_state(saved)
    assert np.array_equal(stereo._K_left, saved["_K_left"]) and stereo.rectify_alpha == 0.0


# --- faults mended ----------------------------------------------------------------------------


def test_a_refused_rectification_leaves_products_and_canvas_in_force(zero_focal_rig):
    c = zero_focal_rig
    before = inputs(c)
    P, maps, layout = c._P_left.copy(), c._maps, c.canvas_layout
    with pytest.raises(RuntimeError, match="^rectified focal length is zero — calibration invalid$"):
        c.apply_update({"right": {"K": [[400.0, 0, 320.0], [0, -400.0, 240.0], [0, 0, 1]]}})
    assert same_inputs(before, inputs(c))
    assert np.array_equal(c._P_left, P) and np.shares_memory(c._maps[0], maps[0])
    assert c.canvas_layout == layout and c.canvas_remap(np.zeros((480, 640, 3), np.uint8), None)[0].shape == (240, 320, 3)


def test_full_state_patch_is_rolled_back(stereo, zero_focal_rig):
    before = inputs(stereo)
    bad = mono_dict()
    del bad["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["k5"]
    with pytest.raises(KeyError, match="k5"):
        stereo.apply_update(bad)  # fails after the left intrinsics were read
    assert same_inputs(before, inputs(stereo)) and stereo.is_stereo
    rig = zero_focal_rig
    before = inputs(rig)
    full = rig.to_dict()
    full["cameras"][1]["model"]["ptr_wrapper"]["data"]["parameters"]["ar"]["val"] = -1.0
    with pytest.raises(RuntimeError, match="rectified focal length is zero"):
        rig.apply_update(full)
    assert same_inputs(before, inputs(rig)) and rig.canvas_layout is not None


@pytest.mark.parametrize("K", [scaled_K(0.0, 640.0, 360.0), scaled_K(700.0, 640.0, 360.0, fy=0.0)])
def test_mono_zero_focal_length_is_refused_before_anything_is_stored(mono, K):
    mono.compute_canvas_remap(640, 480)
    before = inputs(mono)
    P, maps, layout = mono._P_left.copy(), mono._maps, mono.canvas_layout
    with pytest.raises(RuntimeError, match="^rectified focal length is zero — calibration invalid$"):
        mono.apply_update({"left": {"K": K}})
    assert same_inputs(before, inputs(mono))
    assert np.array_equal(mono._P_left, P) and np.shares_memory(mono._maps[0], maps[0])
    assert mono.canvas_layout == layout and mono.focal_native_px == 700.0
    with pytest.raises(RuntimeError, match="^rectified focal length is zero"):
        Calibration.from_dict(mono_dict(K=K))


@pytest.mark.parametrize("patch, message", [
    ({"left": {"K": np.ones((3, 4))}}, r"^left K must be a 3x3 matrix, got shape \(3, 4\)$"),
    ({"left": {"K": [[np.nan, 0, 1], [0, 1, 1], [0, 0, 1]]}}, "^left K must hold only finite values$"),
    ({"right": {"D": [0.1] * 6}}, "^right D must hold 4, 5 or 8 coefficients, got 6$"),
    ({"left": {"D": [0.0] * 14}}, "^left D must hold 4, 5 or 8 coefficients, got 14$"),
    ({"left": {"D": [0.0, np.inf, 0.0, 0.0]}}, "^left D must hold only finite values$"),
    ({"R": [0.01, 0.0, 0.0]}, r"^R must be a 3x3 matrix, got shape \(3,\)$"),
    ({"T": [-0.06, 0.0]}, "^T must hold at least 3 values, got 2$"),
    ({"T": [-0.06, np.nan, 0.0]}, "^T must hold only finite values$"),
    ({"image_size": [0, 720]}, r"^image_size must be \(width, height\) with each side in 1\.\.32767, got \(0, 720\)$"),
    ({"image_size": [40000, 22500]}, r"got \(40000, 22500\)$"),
    ({"rectify_alpha": float("nan")}, "^rectify_alpha must be a finite number, got nan$"),
])
def test_invalid_inputs_are_refused_before_anything_is_stored(stereo, patch, message):
    stereo.compute_canvas_remap(640, 480)
    before = inputs(stereo)
    layout, maps = stereo.canvas_layout, stereo._maps
    with pytest.raises(ValueError, match=message):
        stereo.apply_update(patch)
    assert same_inputs(before, inputs(stereo))
    assert stereo.canvas_layout == layout and np.shares_memory(stereo._maps[0], maps[0])


def test_non_finite_wire_values_are_refused():
    d = stereo_dict()
    d["cameras"][1]["model"]["ptr_wrapper"]["data"]["parameters"]["cx"]["val"] = float("nan")
    with pytest.raises(ValueError, match="^K must hold only finite values$"):
        Calibration.from_dict(d)
    d = stereo_dict()
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"]["width"] = 0
    with pytest.raises(ValueError, match="^imageSize must be"):
        Calibration.from_dict(d)


@pytest.mark.parametrize("change", [
    lambda c: c.apply_update({"image_size": (640, 360)}),
    lambda c: c.apply_update({"left": {"K": scaled_K(950.0, 640.0, 360.0)}}),
    lambda c: c.apply_update(dict(stereo_dict(size=(640, 360)))),
    lambda c: c._rescale(0.5),
])
def test_a_failed_rectification_brings_the_previous_one_back(change):
    c = FailsAfterStoring.from_dict(stereo_dict())
    before = inputs(c)
    P = c._P_left.copy()
    with pytest.raises(RuntimeError, match="^refused after storing$"):
        change(c)
    assert same_inputs(before, inputs(c))
    # The products belong to the restored inputs again, not to the refused ones.
    assert np.array_equal(c._P_left, P) and c._maps[0].shape[:2] == (720, 1280) and c.is_loaded


def test_patch_arrays_are_copied(stereo):
    K = np.array(scaled_K(690.0, 641.0, 359.0))
    original = K.copy()
    stereo.apply_update({"left": {"K": K}})
    stereo._rescale(0.5)
    assert np.array_equal(K, original) and stereo._K_left[0, 0] == 345.0
