"""Lens-model registry, dispatch, loading and SDK params; Python lens models."""
import json

import numpy as np
import pytest

from calib_helpers import K_LEFT, PINHOLE, camera_entry, mono_dict, stereo_dict
from nyro_camera_sdk._controls import FloatControl
from nyro_camera_sdk.calibration import Calibration, base
from nyro_camera_sdk.calibration.base import register_calibration, registered_polymorphic_names
from nyro_camera_sdk.calibration.pinhole_lens import PinholeLensCalibration


@register_calibration
class UserLens(Calibration):
    """A user's own lens model: two coefficients padded to OpenCV's four."""

    POLYMORPHIC_NAME = "USER_LENS_TWO_COEFF"
    gain = FloatControl(default=2.0, label="Gain", min=0.0, max=5.0)

    def _extract_distortion(self, cam):
        p = cam["model"]["ptr_wrapper"]["data"]["parameters"]
        self.read = getattr(self, "read", 0) + 1
        return np.array([p["d0"]["val"], p["d1"]["val"], 0.0, 0.0])

    def _distortion_params_dict(self, D):
        D = np.asarray(D).ravel()
        return {"d0": {"val": float(D[0]), "state": 0}, "d1": {"val": float(D[1]), "state": 0}}

    def _compute_rectification(self):
        self.rectified = getattr(self, "rectified", 0) + 1
        K = self._K_left
        P = np.zeros((3, 4))
        P[:, :3] = K
        m1, m2 = self._init_undistort_rectify_map(K, self._D_left, np.eye(3), P, self.image_size)
        self._maps = (m1, m2, None, None)
        self._R1 = np.eye(3)
        self._P_left = P
        self._focal_px = float(K[0, 0]) * self.gain
        self._invalidate_canvas_state()


def user_lens_dict(gain=None):
    cam = camera_entry(0, None, K_LEFT, [0.0] * 8, (640, 480), UserLens.POLYMORPHIC_NAME)
    p = cam["model"]["ptr_wrapper"]["data"]["parameters"]
    for k in [k for k in p if k not in ("f", "ar", "cx", "cy")]:
        del p[k]
    p["d0"], p["d1"] = {"val": 0.01, "state": 0}, {"val": -0.002, "state": 0}
    d = {"canvas_fit_mode": "fit-with-padding-upper-left"}
    if gain is not None:
        d["gain"] = gain
    d["cameras"] = [cam]
    return d


def test_registry_holds_each_lens_model_once_in_registration_order():
    names = registered_polymorphic_names()
    assert isinstance(names, tuple) and list(names) == sorted(names)
    assert PINHOLE in names and UserLens.POLYMORPHIC_NAME in names
    order = list(base._CALIBRATION_REGISTRY)
    assert register_calibration(PinholeLensCalibration) is PinholeLensCalibration
    assert list(base._CALIBRATION_REGISTRY) == order
    assert base._CALIBRATION_REGISTRY[PINHOLE] is PinholeLensCalibration


def test_registration_errors():
    class Copycat(PinholeLensCalibration):
        pass

    with pytest.raises(RuntimeError) as info:
        register_calibration(Copycat)
    assert str(info.value) == (
        "polymorphic_name 'LENSMODEL_OPENCV8' already registered to "
        "nyro_camera_sdk.calibration.pinhole_lens.PinholeLensCalibration")
    assert base._CALIBRATION_REGISTRY[PINHOLE] is PinholeLensCalibration
    with pytest.raises(TypeError, match="^Calibration: POLYMORPHIC_NAME must be set before @register_calibration runs$"):
        register_calibration(Calibration)
    with pytest.raises(TypeError, match="^dict must inherit from Calibration to register$"):
        register_calibration(dict)


NAMED_SECOND = stereo_dict(name=None)
NAMED_SECOND["cameras"][1]["model"]["polymorphic_name"] = PINHOLE


@pytest.mark.parametrize("d, expected", [
    ({}, False),
    ({"cameras": "text"}, False),
    ({"cameras": []}, False),
    ({"cameras": [{"camera_index": 0}]}, False),
    ({"cameras": [{"model": "text"}]}, False),
    (stereo_dict(name=UserLens.POLYMORPHIC_NAME), False),
    (NAMED_SECOND, True),
    (stereo_dict(), True),
])
def test_can_handle(d, expected):
    assert PinholeLensCalibration.can_handle(d) is expected
    assert Calibration.can_handle(d) is False  # the base names no lens model


def test_dispatch():
    c = Calibration.from_dict(stereo_dict())
    assert type(c) is PinholeLensCalibration and c.is_loaded and c.is_stereo
    with pytest.raises(ValueError) as info:
        Calibration.from_dict({})
    assert str(info.value) == ("no registered Calibration impl recognizes this dict's shape; registered: "
                               + repr(registered_polymorphic_names()))
    # Entries naming two lens models go to the one registered first.
    both = stereo_dict(name=UserLens.POLYMORPHIC_NAME)
    both["cameras"][1]["model"]["polymorphic_name"] = PINHOLE
    assert type(Calibration.from_dict(both)) is PinholeLensCalibration
    with pytest.raises(AttributeError):
        Calibration.from_dict([stereo_dict()])


@pytest.mark.parametrize("d, shown", [
    (None, "NoneType"),
    ([stereo_dict()], "list"),
    ({"cameras": ["entry"]}, "str"),
    ({"cameras": [{"model": "text"}, [1]]}, "list"),
])
def test_nodes_without_key_lookup_fail_the_dispatch(d, shown):
    with pytest.raises(AttributeError, match=f"^'{shown}' object has no attribute 'get'$"):
        Calibration.from_dict(d)


def test_none_is_not_a_wire_dictionary(stereo):
    before = stereo.to_dict()
    for call in (stereo.load, stereo.apply_update, PinholeLensCalibration.from_dict, PinholeLensCalibration.can_handle):
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'get'$"):
            call(None)
    assert stereo.to_dict() == before
    # A lens model reads the entries itself: a camera entry that is not a dict is a type error there.
    with pytest.raises(TypeError):
        PinholeLensCalibration.from_dict({"cameras": ["entry"]})


def test_a_lens_model_builds_without_dispatching():
    wide = stereo_dict(name="LENSMODEL_WIDEANGLE_LENS")
    for cam in wide["cameras"]:
        p = cam["model"]["ptr_wrapper"]["data"]["parameters"]
        for k in ("k5", "k6", "p1", "p2"):
            del p[k]
    with pytest.raises(KeyError, match="p1"):
        PinholeLensCalibration.from_dict(wide)


def test_load_replaces_in_place_and_keeps_absent_controls(stereo):
    stereo.control_set("rectify_alpha", 0.5)
    d = mono_dict()
    del d["rectify_alpha"]
    stereo.load(d)
    assert not stereo.is_stereo and stereo.is_loaded
    assert stereo._K_right is None and stereo._D_right is None and stereo._R is None and stereo._T is None
    assert stereo.rectify_alpha == 0.5
    assert PinholeLensCalibration.from_dict(d).rectify_alpha == 0.0


@pytest.mark.parametrize("value, stored", [(5.0, 5.0), (" 0.25 ", 0.25), (1, 1.0), (True, 1.0)])
def test_sdk_params_are_converted_not_clamped(value, stored):
    c = Calibration.from_dict(stereo_dict(controls={"rectify_alpha": value, "horizontal_fov_rad": "ignored"}))
    assert c.rectify_alpha == stored and type(c.rectify_alpha) is float


@pytest.mark.parametrize("value, exc", [("abc", ValueError), (None, TypeError), ([1], TypeError)])
def test_sdk_param_conversion_errors(value, exc):
    with pytest.raises(exc):
        Calibration.from_dict(stereo_dict(controls={"rectify_alpha": value}))


def test_bad_canvas_fit_mode_fails_after_the_cameras_were_read(stereo):
    P = stereo._P_left.copy()
    d = mono_dict(controls={"canvas_fit_mode": "stretch"})
    with pytest.raises(ValueError, match=r"^canvas_fit_mode must be one of \('fit-with-padding-middle', "
                                         r"'fit-with-padding-upper-left', 'fill-with-cropping'\), got 'stretch'$"):
        stereo.load(d)
    # Loading has no rollback: the cameras are replaced, the rectification is the old one.
    assert not stereo.is_stereo
    assert np.array_equal(stereo._P_left, P)


def test_python_lens_model_registers_loads_and_writes():
    c = Calibration.from_dict(user_lens_dict(gain="3"))
    assert type(c) is UserLens
    assert (c.read, c.rectified) == (1, 1)
    assert c.SDK_PARAMS == ("canvas_fit_mode", "gain")
    assert c.gain == 3.0 and c.focal_native_px == 2100.0
    out = c.to_dict()
    assert list(out) == ["canvas_fit_mode", "gain", "cameras"]
    assert out["cameras"][0]["model"]["polymorphic_name"] == UserLens.POLYMORPHIC_NAME
    assert list(out["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]) == ["f", "ar", "cx", "cy", "d0", "d1"]
    json.dumps(out)
    # The core reaches the Python hooks: a control change, a patch, the canvas.
    assert c.control_set("gain", 9) == 5.0 and c.rectified == 2 and c.focal_native_px == 3500.0
    c.apply_update({"image_size": [640, 480]})
    assert c.rectified == 3
    c.compute_canvas_remap(320, 320)
    assert c.canvas_layout == base.CanvasLayout(scale=0.5, valid_w=320, valid_h=240, pad_x=0, pad_y=0, eye_h=480, eye_w=640)
    left, right = c.canvas_remap(np.zeros((480, 640, 3), np.uint8), None)
    assert left.shape == (320, 320, 3) and right is None
    assert UserLens.from_dict(c.to_dict()).to_dict() == c.to_dict()


def test_python_overrides_run_once_per_call_whoever_calls():
    class Tagged(PinholeLensCalibration):
        def _count(self, name):
            self.calls = getattr(self, "calls", {})
            self.calls[name] = self.calls.get(name, 0) + 1

        def _populate(self, c):
            self._count("populate")
            super()._populate(c)

        def _compute_rectification(self):
            self._count("rectify")
            super()._compute_rectification()

        def control_set(self, key, value):
            self._count("control_set")
            return super().control_set(key, value)

    t = Tagged.from_dict(stereo_dict())  # from Python
    assert t.calls == {"populate": 1, "rectify": 1}
    t.load(mono_dict())  # from the core
    t.apply_update(stereo_dict())
    assert t.calls == {"populate": 3, "rectify": 3} and t.is_stereo
    assert t.control_set("rectify_alpha", 0.2) == 0.2
    assert t.calls == {"populate": 3, "rectify": 4, "control_set": 1}


def test_abstract_calibrations_cannot_be_built():
    with pytest.raises(TypeError, match="^Can't instantiate abstract class Calibration with abstract methods "
                                        "_compute_rectification, _distortion_params_dict, _extract_distortion$"):
        Calibration()

    class Partial(Calibration):
        POLYMORPHIC_NAME = "PARTIAL"

        def _extract_distortion(self, cam):
            return np.zeros(4)

    with pytest.raises(TypeError, match="abstract methods _compute_rectification, _distortion_params_dict$"):
        Partial()
