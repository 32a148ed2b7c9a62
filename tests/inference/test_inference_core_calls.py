"""C++ callers (the pipeline's worker) reach what a Python subclass overrides, with the GIL released."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "native"))
import _nyro_testhooks as hooks  # noqa: E402

from nyro_camera_sdk._controls import IntControl  # noqa: E402
from nyro_camera_sdk.engines.base import EventFuture  # noqa: E402
from nyro_camera_sdk.inference import ClassicStereoInferenceBase, DepthInferenceBase  # noqa: E402
from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference  # noqa: E402


def test_every_call_of_the_pipeline_reaches_the_python_overrides(layout):
    calls = []

    class Everything(DepthInferenceBase):
        OUTPUTS_DEPTH = True

        @property
        def label(self):
            return "everything"

        @property
        def input_size(self):
            return (32, 64)

        def warmup(self):
            calls.append("warmup")

        def set_intrinsics(self, fx, fy, cx, cy):
            calls.append(("set_intrinsics", fx, fy, cx, cy))

        def submit(self, canvas_l, canvas_r):
            calls.append(("submit", canvas_l.shape, canvas_r is None))
            f = EventFuture()
            f.set_result(np.full((32, 64), 2.0, np.float32))
            return f

        def postprocess(self, raw_output, canvas_layout):
            calls.append(("postprocess", canvas_layout.valid_h))
            return raw_output[canvas_layout.pad_y:] * 2

        def shutdown(self):
            calls.append("shutdown")

    canvas = np.zeros((32, 64, 3), np.uint8)
    out = hooks.drive_inference(Everything(), canvas, None, layout(32, 64, pad_y=4))
    assert (out["label"], out["input_size"], out["outputs_depth"]) == ("everything", (32, 64), True)
    assert out["output"].shape == (28, 64) and np.all(out["output"] == 4.0)
    assert calls == ["warmup", ("set_intrinsics", 500.0, 501.0, 320.0, 240.0), ("submit", (32, 64, 3), True),
                     ("postprocess", 24), "shutdown"]


def test_core_control_change_runs_the_python_rebuild_and_a_python_matcher(shifted_pair, layout):
    class Matcher:
        def __init__(self, value):
            self.value = value

        def compute(self, left, right):
            return np.full(left.shape, self.value * 16, np.int16)

    class Constant(ClassicStereoInferenceBase):
        value = IntControl("number", default=1, label="Value", min=0, max=9, step=1)

        def _rebuild_matcher(self):
            self._matcher = Matcher(self.value)

    left, right = shifted_pair(32, 64, 3)
    out = hooks.drive_inference(Constant((32, 64)), left, right, layout(32, 64), "value", 7)
    assert out["applied"] == 7 and np.all(out["output"] == 7.0)
    assert out["label"] == "Constant" and out["input_size"] == (32, 64) and out["outputs_depth"] is False


def test_python_label_over_a_cpp_label_from_the_core(shifted_pair, layout):
    class Named(SemiglobalInference):
        @property
        def label(self):
            return "named " + super().label

    left, right = shifted_pair(128, 256, 5)
    out = hooks.drive_inference(Named((128, 256)), left, right, layout(128, 256), "num_disparities", 32)
    assert out["label"] == "named Semiglobal (128x256)"
    assert np.mean(np.abs(out["output"][8:-8, 40:-8] - 5) < 0.5) >= 0.95
