"""Fixtures of the neural model tests: random canvases and real canvas layouts."""
import numpy as np
import pytest

from nyro_camera_sdk.calibration import Calibration


@pytest.fixture
def rng():
    return np.random.default_rng(20)


def _camera(index, role, f, size):
    w, h = size

    def p(v):
        return {"val": float(v), "state": 0}

    params = {"f": p(f), "ar": p(1.0), "cx": p(w / 2 - 0.5), "cy": p(h / 2 - 0.5)}
    for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"):
        params[k] = p(0.0)
    model = {"ptr_wrapper": {"data": {"parameters": params,
                                      "CameraModelCRT": {"CameraModelBase": {"imageSize": {"width": w, "height": h}}}},
                             "valid": 1}}
    if index == 0:
        model["polymorphic_name"] = "LENSMODEL_OPENCV8"
    entry = {"camera_index": index, "model": model,
             "transform": {"rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0},
                           "translation": {"x": -0.06 if index else 0.0, "y": 0.0, "z": 0.0}}}
    if role:
        entry["role"] = role
    return entry


@pytest.fixture
def canvas_layout_for():
    """The CanvasLayout a 1280 x 720 stereo calibration gets on a canvas of (height, width)."""
    def make(canvas_hw, eye=(1280, 720)):
        cal = Calibration.from_dict({"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0,
                                     "cameras": [_camera(0, "left", 700.0, eye), _camera(1, "right", 700.0, eye)]})
        cal.compute_canvas_remap(canvas_hw[1], canvas_hw[0])
        return cal.canvas_layout
    return make
