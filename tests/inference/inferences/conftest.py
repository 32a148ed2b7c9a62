"""Fixtures of the neural model tests: random canvases and real canvas layouts."""
import numpy as np
import pytest

from neural_refs import stereo_rig
from nyro_camera_sdk.calibration import Calibration


@pytest.fixture
def rng():
    return np.random.default_rng(20)


@pytest.fixture
def canvas_layout_for():
    """The CanvasLayout a 1280 x 720 stereo calibration gets on a canvas of (height, width)."""
    def make(canvas_hw, eye=(1280, 720)):
        cal = Calibration.from_dict(stereo_rig(eye))
        cal.compute_canvas_remap(canvas_hw[1], canvas_hw[0])
        return cal.canvas_layout
    return make
