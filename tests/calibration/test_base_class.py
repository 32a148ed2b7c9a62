"""The Calibration base: module constants, control, constructor, state, invalidation."""
import numpy as np
import pytest

from calib_helpers import mono_dict
from nyro_camera_sdk._controls import StrControl
from nyro_camera_sdk.calibration import Calibration, base
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration

MODES = ("fit-with-padding-middle", "fit-with-padding-upper-left", "fill-with-cropping")
MODE_ERROR = "canvas_fit_mode must be one of ('fit-with-padding-middle', 'fit-with-padding-upper-left', 'fill-with-cropping'), got "


def test_module_constants_and_the_canvas_fit_mode_control():
    assert base.DISPARITY_VALID_PX == 0.1 and type(base.DISPARITY_VALID_PX) is float
    assert base.MAP_TYPE == 11  # CV_16SC2
    assert base._CANVAS_FIT_MODES == MODES
    assert Calibration.POLYMORPHIC_NAME == ""
    ctl = Calibration.canvas_fit_mode
    assert isinstance(ctl, StrControl)
    assert (ctl.default, ctl.label) == ("fit-with-padding-middle", "Canvas fit mode")
    assert ctl.enum_values == tuple((m, m) for m in MODES)


def test_new_instance():
    c = PinholeLensCalibration()
    assert (c.is_loaded, c.is_stereo, c.baseline_m, c.focal_native_px) == (False, False, 0.0, 0.0)
    assert c.canvas_layout is None and c.P_left_canvas is None and c.image_size is None
    assert c.canvas_fit_mode == "fit-with-padding-middle"
    assert c.SDK_PARAMS == ("canvas_fit_mode", "rectify_alpha") == c.SDK_PARAMS
    assert c._focal_canvas_px == 0.0 and c._maps is None and c._canvas_buf_l is None


@pytest.mark.parametrize("mode", MODES)
def test_constructor_takes_each_mode(mode):
    c = PinholeLensCalibration(canvas_fit_mode=mode)
    assert c.canvas_fit_mode == mode and c.rectify_alpha == 0.0


@pytest.mark.parametrize("mode, shown", [
    ("Fit-With-Padding-Middle", "'Fit-With-Padding-Middle'"),
    ("fit_with_padding_middle", "'fit_with_padding_middle'"),
    ("", "''"),
    ("it's", '"it\'s"'),
    (5, "5"),
])
def test_constructor_refuses_other_modes(mode, shown):
    with pytest.raises(ValueError) as info:
        PinholeLensCalibration(canvas_fit_mode=mode)
    assert str(info.value) == MODE_ERROR + shown


def test_invalidation_drops_the_canvas_only(mono):
    fresh = PinholeLensCalibration()
    fresh._invalidate_canvas_state()
    fresh._invalidate_canvas_state()
    assert fresh.canvas_layout is None and not fresh.is_loaded
    mono.compute_canvas_remap(640, 480)
    buf = mono._canvas_buf_l
    before = (mono.is_loaded, mono.is_stereo, mono.baseline_m, mono.focal_native_px)
    mono._invalidate_canvas_state()
    mono._invalidate_canvas_state()
    assert mono.canvas_layout is None and mono.P_left_canvas is None and mono._focal_canvas_px == 0.0
    assert mono._canvas_maps is None and mono._pc_grid_size is None
    assert np.shares_memory(mono._canvas_buf_l, buf)
    assert (mono.is_loaded, mono.is_stereo, mono.baseline_m, mono.focal_native_px) == before


def test_set_canvas_fit_mode_keeps_the_built_remap(stereo):
    stereo.compute_canvas_remap(640, 480)
    layout = stereo.canvas_layout
    stereo.set_canvas_fit_mode("fit-with-padding-upper-left")
    assert stereo.canvas_fit_mode == "fit-with-padding-upper-left"
    assert stereo.canvas_layout == layout and stereo._canvas_maps is not None
    with pytest.raises(ValueError, match="got 'stretch'$"):
        stereo.set_canvas_fit_mode("stretch")
    assert stereo.canvas_fit_mode == "fit-with-padding-upper-left"
    stereo.compute_canvas_remap(640, 480)
    assert stereo.canvas_layout.pad_y == 0  # the new mode takes effect at the next build


def test_one_camera_dictionary_makes_a_stereo_instance_mono(stereo):
    stereo.compute_canvas_remap(640, 480)
    stereo.load(mono_dict())
    assert not stereo.is_stereo and stereo.baseline_m == 0.0
    assert stereo.focal_native_px == 700.0 and stereo.canvas_layout is None
