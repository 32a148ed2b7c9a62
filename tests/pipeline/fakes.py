"""Inferences, filters and helpers for the pipeline's behaviour tests."""
import threading
import time

import numpy as np

from nyro_camera_sdk._controls import BoolControl, ControlOwner, IntControl
from nyro_camera_sdk.engines.base import EventFuture
from nyro_camera_sdk.filters import Filter


class FakeInference(ControlOwner):
    """A duck-typed inference: completes each submission at once (or as told) with a flat disparity."""

    SLUG = "fake"
    OUTPUTS_DEPTH = False
    label = "Fake inference"
    fast = BoolControl(default=False, label="Fast")
    level = IntControl("number", default=3, label="Level", min=0, max=9, step=1)

    def __init__(self, canvas=(24, 32), complete=True, disparity=8.0):
        super().__init__()
        self._seed_control_defaults()
        self.input_size = canvas
        self.complete, self.disparity = complete, disparity
        self.calls = []
        self.submitted = []
        self.futures = []
        self.warmup_error = None
        self.submit_error = None
        self.shutdown_error = None

    def warmup(self):
        self.calls.append("warmup")
        if self.warmup_error is not None:
            raise self.warmup_error

    def set_intrinsics(self, *, fx, fy, cx, cy):
        self.calls.append(("set_intrinsics", fx, fy, cx, cy))

    def submit(self, canvas_l, canvas_r):
        if self.submit_error is not None:
            raise self.submit_error
        self.submitted.append((canvas_l.shape, None if canvas_r is None else canvas_r.shape))
        fut = EventFuture()
        if self.complete:
            fut.set_result(np.full(canvas_l.shape[:2], self.disparity, np.float32))
        self.futures.append(fut)
        return fut

    def postprocess(self, raw, layout):
        return np.ascontiguousarray(raw[layout.pad_y:layout.pad_y + layout.valid_h,
                                        layout.pad_x:layout.pad_x + layout.valid_w])

    def shutdown(self):
        self.calls.append("shutdown")
        if self.shutdown_error is not None:
            raise self.shutdown_error


class CountingFilter(Filter):
    SLUG = "counting"
    LABEL = ""
    OPERATES_ON = "disparity"

    def __init__(self):
        super().__init__()
        self.resets = 0
        self.applied = 0
        self.on_apply = None

    def apply(self, array):
        self.applied += 1
        if self.on_apply is not None:
            self.on_apply()
        return array

    def reset(self):
        self.resets += 1


def wait_until(pred, timeout=10.0, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def take(rc, n, timeout=10.0):
    out, end = [], time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        p = rc.get(timeout=0.2)
        if p is not None:
            out.append(p)
    return out


def take_fresh(rc, n, timeout=10.0):
    """Up to n packets of frames grabbed from now on, read past whatever the queue already holds."""
    first, out, end = rc._frame_number, [], time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        p = rc.get(timeout=0.2)
        if p is not None and p.frame_number >= first:
            out.append(p)
    return out


def pipeline_threads():
    return [t for t in threading.enumerate() if t.name.startswith("nyro-pipeline-")]
