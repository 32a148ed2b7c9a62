"""Frames in flight across a calibration change: each is turned into depth and points with the
calibration it was rectified with, so a pipeline whose inference answers later gives the same
packets as one whose inference answers at once."""
import numpy as np
import pytest

from fakes import FakeInference, take
from scene import SMALL_H, SMALL_W, ListSource, rig_dict, small_payload

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.engines.base import EventFuture
from nyro_camera_sdk.pipeline.range_chain import RangeChain

N, CHANGE_AT = 12, 6  # the source's calibration changes with its 6th frame (sequence 6, frame number 5)


def calibration(baseline_m, focal_scale=1.0):
    d = rig_dict(w=SMALL_W, h=SMALL_H)
    d["cameras"][1]["transform"]["translation"]["x"] = -baseline_m
    for cam in d["cameras"]:
        cam["model"]["ptr_wrapper"]["data"]["parameters"]["f"]["val"] *= focal_scale
    return Calibration.from_dict(d)


class LaggingInference(FakeInference):
    """Completes each future `lag` submissions later (0: at once); `flush` completes the rest."""

    def __init__(self, lag, disparity):
        super().__init__(canvas=(24, 32), complete=False)
        self.lag, self.disparity_of = lag, disparity
        self.pending = []

    def submit(self, canvas_l, canvas_r):
        fut = EventFuture()
        self.pending.append((fut, self.disparity_of(len(self.futures), canvas_l.shape[:2])))
        self.futures.append(fut)
        while len(self.pending) > self.lag:
            self.flush(1)
        return fut

    def flush(self, n=None):
        for _ in range(len(self.pending) if n is None else n):
            fut, value = self.pending.pop(0)
            fut.set_result(value)


class CalibrationChange(ListSource):
    """Serves N frames; the calibration it reports changes at frame CHANGE_AT. Once it has
    nothing left it lets the inference finish what is outstanding."""

    def __init__(self, after, inference):
        super().__init__([small_payload(2 * SMALL_W, SMALL_H, seed=i) for i in range(N)], 2 * SMALL_W, SMALL_H,
                         calibration(0.06))
        self.after, self.inference = after, inference

    def grab(self, timeout=1.0):
        raw = super().grab(timeout)
        if raw is not None and raw.sequence == CHANGE_AT:
            self.cal = self.after
        if raw is None:
            self.inference.flush()
        return raw


def run(lag, after, depth=3):
    # A disparity that differs per frame and per pixel, so a map taken from the wrong frame shows.
    def disparity(k, shape):
        return (4.0 + k + np.arange(shape[0] * shape[1], dtype=np.float32).reshape(shape) % 7).astype(np.float32)

    inf = LaggingInference(lag, disparity)
    rc = RangeChain(CalibrationChange(after, inf), inference=inf, enable_disparity=True, enable_cloud=True,
                    pipeline_depth=depth, max_output_queue=0)
    rc.start()
    try:
        pkts = take(rc, N, timeout=20.0)
    finally:
        rc.stop()
    assert [p.frame_number for p in pkts] == list(range(N))
    return pkts


@pytest.mark.parametrize("after", [
    calibration(0.09),  # the baseline only: the depth factor
    calibration(0.09, focal_scale=1.25),  # the focal length too: the canvas projection of the points
], ids=["baseline", "baseline and focal length"])
def test_frames_in_flight_keep_the_calibration_they_were_rectified_with(after):
    at_once = run(0, after)
    later = run(2, after)  # at the change the two frames before it are still in flight
    for a, b in zip(at_once, later):
        np.testing.assert_array_equal(a.disparity, b.disparity)
        np.testing.assert_array_equal(a.depth, b.depth, err_msg=f"frame {a.frame_number}")
        np.testing.assert_array_equal(a.point_cloud, b.point_cloud, err_msg=f"frame {a.frame_number}")
    # The change took effect at its frame (number CHANGE_AT - 1): depth x disparity is the depth
    # factor, one value before and one after.
    factors = [float(np.median((p.depth * p.disparity)[p.depth > 0])) for p in at_once]
    first = CHANGE_AT - 1
    assert factors[:first] == pytest.approx([factors[0]] * first, rel=1e-5)
    assert factors[first:] == pytest.approx([factors[first]] * (N - first), rel=1e-5)
    assert factors[first] / factors[0] > 1.45
