"""Camera controls through the pipeline, and the live reset, with Python stand-ins for the sources."""
import logging
from types import SimpleNamespace

import pytest

from fakes import FakeInference, take, take_fresh
from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload

from nyro_camera_sdk.sources import DeviceProfile
from nyro_camera_sdk.pipeline.range_chain import RangeChain


class Handle:
    """A control handle like the Linux one: unknown names read None and write False."""

    def __init__(self):
        self.values = {"exposure": 100.0, "gain": 4.0}
        self.writes = []

    def get(self, name):
        return self.values.get(name)

    def set(self, name, value):
        self.writes.append((name, value))
        if name not in self.values:
            return False
        self.values[name] = value
        return True


class Live(ListSource):
    def __init__(self, **kw):
        super().__init__([small_payload(2 * SMALL_W, SMALL_H, seed=i) for i in range(200)], 2 * SMALL_W, SMALL_H,
                         rig_calibration(w=SMALL_W, h=SMALL_H), interval_s=0.005, **kw)
        self._handle = Handle()
        self.close_error = None

    @property
    def camera_controls(self):
        return self._handle

    def open(self):
        self.opened += 1
        return DeviceProfile(os_id="/dev/video0", camera_name="live", width=2 * SMALL_W, height=SMALL_H, fps=30.0,
                             is_live=True)

    def close(self):
        self.closed += 1
        if self.close_error is not None:
            raise self.close_error

    def list_camera_controls(self):
        return [SimpleNamespace(name=n, current_value=self.camera_controls.get(n)) for n in ("exposure", "gain")]


class Replayed(ListSource):
    """No handle: the recorded values at the playback position."""

    def list_camera_controls(self):
        return [SimpleNamespace(name="exposure", current_value=80.0), SimpleNamespace(name="gain", current_value=None)]


def test_live_controls_go_to_the_handle():
    rc = RangeChain(Live(), inference=FakeInference())
    assert rc.set_camera_control("gain", "12") is True
    assert rc._source.camera_controls.writes == [("gain", 12.0)]
    assert rc.get_camera_control("gain") == 12.0
    assert rc.set_camera_control("focus", 1) is False and rc.get_camera_control("focus") is None
    with pytest.raises(ValueError):
        rc.set_camera_control("gain", "loud")
    assert [c.name for c in rc.list_camera_controls()] == ["exposure", "gain"]
    assert rc._snapshot_camera_controls() == {"exposure": 100.0, "gain": 12.0}


def test_replay_controls_read_the_recorded_values():
    src = Replayed([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    rc = RangeChain(src, inference=FakeInference())
    assert rc.set_camera_control("exposure", 5) is False
    assert rc.get_camera_control("exposure") == 80.0
    assert rc.get_camera_control("gain") is None and rc.get_camera_control("iris") is None
    assert rc._snapshot_camera_controls() == {}


def test_reset_live_feed(caplog):
    caplog.set_level(logging.INFO, "nyro_camera_sdk.pipeline")
    src = Live()
    rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)
    assert rc.reset_live_feed() is False and src.opened == 0  # never started
    rc.start()
    try:
        take(rc, 3)
        src.close_error = OSError("device gone")
        assert rc.reset_live_feed() is True
        assert (src.opened, src.closed) == (2, 1)
        msgs = [(r.levelno, r.msg) for r in caplog.records if r.name == "nyro_camera_sdk.pipeline"]
        assert (logging.ERROR, "source close during reset failed (non-fatal)") in msgs
        assert (logging.INFO, "live feed reset (reopened device)") in msgs
        src.close_error = None
        assert len(take_fresh(rc, 3)) == 3 and rc.is_running  # the worker went on with the reopened device
    finally:
        rc.stop()


def test_reset_after_stop_leaves_the_device_closed():
    src = Live()
    rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)
    rc.start()
    take(rc, 1)
    rc.stop()
    assert rc.reset_live_feed() is False and (src.opened, src.closed) == (1, 1)


def test_reset_is_refused_for_a_source_that_is_not_live():
    src = ListSource([small_payload(2 * SMALL_W, SMALL_H)], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    rc = RangeChain(src, inference=FakeInference())
    rc.start()
    try:
        assert rc.reset_live_feed() is False and src.opened == 1
    finally:
        rc.stop()


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 2**40, -2**31 - 1])
def test_control_values_a_device_cannot_take_never_reach_it(value):
    rc = RangeChain(Live(), inference=FakeInference())
    assert rc.set_camera_control("gain", value) is False
    assert rc._source.camera_controls.writes == []


@pytest.mark.parametrize("value", [-2**31, 2**31 - 1])
def test_control_values_at_the_ends_of_the_device_range_reach_it(value):
    rc = RangeChain(Live(), inference=FakeInference())
    assert rc.set_camera_control("gain", value) is True
    assert rc._source.camera_controls.writes == [("gain", float(value))]
