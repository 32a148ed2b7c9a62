"""Calibration commands: the override, the geometry rebuild, the filters and the recording's history."""
import pytest

from fakes import CountingFilter, FakeInference, take, take_fresh, wait_until
from scene import SMALL_H, SMALL_W, rig_dict, small_source

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain


class FakeDirector:
    """Stands in for the capture director and records what the pipeline hands it."""

    def __init__(self, *, source, info_provider, camera_controls_provider):
        self.writes = []
        self.is_running = False

    def write_calibration_update(self, calibration_dict, pts_us):
        self.writes.append((calibration_dict, pts_us))

    def feed_worker_rate(self, raw):
        pass


@pytest.fixture
def running(monkeypatch):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    monkeypatch.setattr(range_chain, "CaptureDirector", FakeDirector)
    rc = RangeChain(small_source(400, interval_s=0.01), inference=FakeInference(), max_output_queue=0)
    rc.start()
    take(rc, 2)
    yield rc, filt
    rc.stop()


def test_control_changes_go_to_one_override(running):
    rc, filt = running
    base_dict = rc.base_calibration.to_dict()
    override = rc.calibration_override
    resets = filt.resets
    assert rc.set_calibration_control("canvas_fit_mode", "fill-with-cropping") == "fill-with-cropping"
    assert rc.canvas_fit_mode == "fill-with-cropping"
    assert rc.set_calibration_control("rectify_alpha", 2.0) == 1.0  # clamped by the control
    assert rc.calibration_override is override and rc.active_calibration is override
    assert rc.base_calibration.to_dict() == base_dict
    assert filt.resets == resets + 2
    lay = rc.active_calibration.canvas_layout
    assert (lay.pad_x, lay.pad_y) == (0, 0)  # filled: no padding
    assert rc._recording.writes == []  # control changes are not history
    assert take(rc, 2)


def test_refused_calibration_changes_keep_the_pipeline_running(running):
    rc, filt = running
    resets = filt.resets
    with pytest.raises(KeyError):
        rc.set_calibration_control("no_such_control", 1)
    bad = rig_dict(w=2 * SMALL_W, h=SMALL_H)  # not a uniform scale of the 64x24 eyes
    with pytest.raises(RuntimeError, match="not a uniform scale"):
        rc.update_calibration(bad)
    assert filt.resets == resets and rc._recording.writes == []
    assert rc.active_calibration.canvas_layout is not None
    assert len(take_fresh(rc, 3)) == 3 and rc.is_running


@pytest.mark.parametrize("name, message", [
    (5, "unknown control 5"),
    (None, "unknown control None"),
    (b"rectify_alpha", "unknown control b'rectify_alpha'"),
    ("no_such_control", "unknown control 'no_such_control'"),
], ids=["int", "None", "bytes", "text"])
def test_a_calibration_control_name_is_checked_by_the_worker(running, name, message):
    rc, filt = running
    resets, override = filt.resets, rc.calibration_override
    state = rc.active_calibration.to_dict()
    with pytest.raises(KeyError) as ei:
        rc.set_calibration_control(name, "x")
    assert ei.value.args == (message,)
    assert filt.resets == resets and rc.calibration_override is override
    assert rc.active_calibration.to_dict() == state and rc.is_running


def test_a_calibration_control_of_any_name_is_queued_before_start(monkeypatch):
    monkeypatch.setattr(range_chain, "_CMD_TIMEOUT_SLOW_S", 0.2)
    rc = RangeChain(small_source(0), inference=FakeInference())
    assert rc.set_calibration_control(5, "x") is None  # no check on the caller's thread
    assert rc._cmd_queue.qsize() == 1


@pytest.mark.parametrize("change", [
    lambda rc: rc.set_calibration_control("no_such_control", 1),
    lambda rc: rc.update_calibration(rig_dict(w=2 * SMALL_W, h=SMALL_H)),
], ids=["control", "patch"])
def test_a_refused_first_change_keeps_the_pipeline_running(monkeypatch, change):
    # Without an adoption the first change makes the override, which then has no maps of its own.
    monkeypatch.setattr(range_chain, "CaptureDirector", FakeDirector)
    rc = RangeChain(small_source(400, interval_s=0.01), inference=FakeInference(), max_output_queue=0)
    rc.set_pipeline_control("replay_calibration_mode", "none")
    rc.start()
    try:
        assert take(rc, 1) and rc.calibration_override is None
        with pytest.raises((KeyError, RuntimeError)):
            change(rc)
        assert rc.active_calibration.canvas_layout is not None
        assert len(take_fresh(rc, 3)) == 3 and rc.is_running
    finally:
        rc.stop()


def test_full_state_patch_is_adapted_back_and_recorded(running):
    rc, filt = running
    other = Calibration.from_dict(rig_dict(w=2 * SMALL_W, h=2 * SMALL_H))
    rc.update_calibration(other.to_dict())
    (written, pts), = rc._recording.writes
    assert written == rc.calibration_override.to_dict()
    cams = written["cameras"]
    size = cams[0]["model"]["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"]
    assert (size["width"], size["height"]) == (SMALL_W, SMALL_H)  # back at the delivered eye size
    assert pts == rc._last_pts_us or pts <= rc._last_pts_us


def test_update_calibration_refuses_what_is_not_a_mapping(running):
    rc, _ = running
    for bad in (5, "text", [1, 2]):
        with pytest.raises((TypeError, ValueError)):
            rc.update_calibration(bad)
    assert rc._cmd_queue.qsize() == 0


def test_a_change_queued_before_start_gives_way_to_the_first_adoption(monkeypatch):
    monkeypatch.setattr(range_chain, "_CMD_TIMEOUT_SLOW_S", 0.2)
    rc = RangeChain(small_source(2), inference=FakeInference())
    assert rc.set_calibration_control("canvas_fit_mode", "fill-with-cropping") is None
    assert rc.calibration_override is None and rc._cmd_queue.qsize() == 1
    rc.start()
    try:
        assert wait_until(lambda: rc._frame_number > 0)
        # Applied by the first drain, then replaced by the source's own value at the first frame.
        assert rc.calibration_override is not None and rc.canvas_fit_mode == "fit-with-padding-middle"
    finally:
        rc.stop()


def test_a_replayed_calibration_that_cannot_be_adopted_leaves_playback_going(monkeypatch, caplog):
    monkeypatch.setattr(range_chain, "CaptureDirector", FakeDirector)
    src = small_source(400, interval_s=0.01)
    good = src.cal
    unadoptable = Calibration.from_dict(rig_dict(w=2 * SMALL_W, h=SMALL_H))  # not a uniform scale of the eyes
    rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)
    rc.start()
    try:
        take(rc, 2)
        layout = rc.active_calibration.canvas_layout
        with caplog.at_level("ERROR", logger="nyro_camera_sdk.pipeline"):
            src.cal = unadoptable   # the replay's active calibration changes to one that does not fit
            assert len(take_fresh(rc, 5)) == 5 and rc.is_running
        failures = [r for r in caplog.records if r.getMessage() == "replayed calibration not adopted (non-fatal)"]
        assert len(failures) == 1 and failures[0].exc_info  # logged once with its trace, not retried each frame
        assert rc.active_calibration.canvas_layout == layout  # the geometry in force before
        src.cal = good
        assert len(take(rc, 2)) == 2 and rc.is_running
    finally:
        rc.stop()
