"""Command records and the in-flight slot record."""
import re
import threading

import numpy as np
import pytest

from nyro_camera_sdk.engines.base import EventFuture
from nyro_camera_sdk.pipeline import commands as c


@pytest.mark.parametrize("cls, kwargs", [
    (c._SetFilterCommand, dict(filter_slug="median", name="enabled", value=True)),
    (c._SetInferenceControlCommand, dict(name="num_disp", value=64)),
    (c._SetStreamEnabledCommand, dict(name="depth", enabled=False, cascade=True)),
    (c._SetCalibrationControlCommand, dict(name="rectify_alpha", value=0.5)),
    (c._UpdateCalibrationCommand, dict(patch={"b": 1, "a": [1.5, "x"]})),
    (c._StepReplayCommand, dict(direction="backward")),
    (c._SetPipelineControlCommand, dict(name="photo_mode", value=False)),
    (c._TriggerSnapshotCommand, {}),
    (c._SeekCommand, dict(target_us=1_500_000)),
])
def test_records_keep_their_inputs_and_start_with_empty_results(cls, kwargs):
    cmd = cls(**kwargs)
    assert isinstance(cmd, c._Command)
    for k, v in kwargs.items():
        assert getattr(cmd, k) == v
    assert not cmd.error and cmd.applied_value is None and not cmd.event.is_set()
    if cls is c._UpdateCalibrationCommand:
        assert list(cmd.patch) == ["b", "a"]


def test_records_take_keywords_only():
    with pytest.raises(TypeError):
        c._SeekCommand(5)
    s = c._SetStreamEnabledCommand(name="raw", enabled=True)
    assert s.cascade is False and s.applied is False and s.reason == "" and s.cascaded_names == ()


def test_event_wakes_a_waiter_and_times_out_without_error():
    ev = c._SetPipelineControlCommand(name="photo_mode", value=True).event
    assert ev.wait(0.05) is False
    threading.Timer(0.05, ev.set).start()
    assert ev.wait(5.0) is True and ev.is_set()
    assert ev.wait() is True


def test_inflight_slot_fields_in_order():
    fut = EventFuture()
    left = np.zeros((2, 3, 3), np.uint8)
    slot = c._InflightSlot(future=fut, frame_number=7, left=left, right=None, rect_l=None, rect_r=None,
                           capture_pts_us=33, submit_ts_ns=99, source_frame_idx=None, is_snapshot=True)
    assert slot.future is fut and slot.left is left
    assert repr(slot).startswith("_InflightSlot(future=")
    bare = c._InflightSlot(future=fut, frame_number=0, left=None, right=None, rect_l=None, rect_r=None,
                           capture_pts_us=0, submit_ts_ns=0, source_frame_idx=None, is_snapshot=False)
    assert re.findall(r"(?:\(|, )(\w+)=", repr(bare)) == [
        "future", "frame_number", "left", "right", "rect_l", "rect_r", "capture_pts_us", "submit_ts_ns",
        "source_frame_idx", "is_snapshot"]
