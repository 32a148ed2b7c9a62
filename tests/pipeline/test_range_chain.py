"""RangeChain: construction, lifecycle, the worker, output policies, commands, gates and photo mode.

Sources are Python FrameSource subclasses serving small JPEG frames; the inference is a duck-typed
Python object whose futures the tests complete as they need.
"""
import logging
import threading
import time

import numpy as np
import pytest

from fakes import CountingFilter, FakeInference, pipeline_threads, take, wait_until
from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload, small_source

from nyro_camera_sdk.engines.base import EventFuture
from nyro_camera_sdk.filters import default_filter_chain
from nyro_camera_sdk.inference.inferences.align_passthrough import AlignPassthroughInference
from nyro_camera_sdk.pipeline import commands, range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain

LOGGER = "nyro_camera_sdk.pipeline"


@pytest.fixture(autouse=True)
def no_thread_left():
    yield
    assert wait_until(lambda: not pipeline_threads(), 8.0), pipeline_threads()


@pytest.fixture
def make():
    made = []

    def build(source=None, inference=None, **kw):
        rc = RangeChain(source if source is not None else small_source(),
                        inference=inference if inference is not None else FakeInference(), **kw)
        made.append(rc)
        return rc

    yield build
    for rc in made:
        rc.stop()


def records(caplog, level=None):
    return [r for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


# --- construction -------------------------------------------------------------------------------------

def test_construction_is_light_and_keeps_its_arguments(make):
    src = small_source()
    inf = FakeInference()
    rc = make(src, inf)
    assert not rc.is_running and rc.device_profile is None and not pipeline_threads()
    assert src.opened == 0 and inf.calls == []
    assert rc._inference is inf and rc._source is src
    assert rc.streams_enabled == {"raw": False, "rectified": False, "disparity": False, "depth": True,
                                  "cloud": False}
    assert rc.pipeline_info()["state"] == {"photo_mode": False, "output_drop_policy": "drop_oldest",
                                           "replay_calibration_mode": "all"}
    assert [c["name"] for c in rc.pipeline_info()["controls"]] == ["photo_mode", "output_drop_policy",
                                                                   "replay_calibration_mode"]
    assert RangeChain.DEFAULT_INFERENCE == ("lean_match", "s-sceneflow-opt-256x512")
    assert rc.active_calibration is rc.base_calibration and rc.calibration_override is None
    assert rc.base_calibration is not src.cal


def test_calibration_is_a_private_copy(make):
    src = small_source()
    rc = make(src)
    src.cal.control_set("canvas_fit_mode", "fill-with-cropping")
    assert rc.canvas_fit_mode == "fit-with-padding-middle"
    rc.base_calibration.control_set("rectify_alpha", 0.5)
    assert src.cal.rectify_alpha == 0.0


def test_inference_pair_goes_through_the_module_attribute(monkeypatch, make):
    built = []

    def fake_build(*args, **kwargs):
        built.append((args, kwargs))
        return FakeInference()

    monkeypatch.setattr(range_chain, "build_inference", fake_build)
    make(small_source(), ("semiglobal", "256x512"))
    RangeChain(small_source())
    assert built == [(("semiglobal", "256x512"), {}), (("lean_match", "s-sceneflow-opt-256x512"), {})]


@pytest.mark.parametrize("inference", [
    ["lean_match", "s-sceneflow-opt-256x512"],
    {"lean_match": "s-sceneflow-opt-256x512"},
    "lean_match",
], ids=["list", "dict", "text"])
def test_only_a_tuple_is_a_slug_and_variant(monkeypatch, make, inference):
    built = []
    monkeypatch.setattr(range_chain, "build_inference", lambda *a: built.append(a) or FakeInference())
    rc = make(small_source(), inference)
    assert built == [] and rc._inference is inference


@pytest.mark.parametrize("inference, message", [
    (("lean_match",), "not enough values to unpack (expected 2, got 1)"),
    (("lean_match", "v", "extra"), "too many values to unpack (expected 2)"),
])
def test_a_tuple_of_another_length_is_refused(monkeypatch, inference, message):
    monkeypatch.setattr(range_chain, "build_inference", lambda *a: pytest.fail("built"))
    with pytest.raises(ValueError) as ei:
        RangeChain(small_source(), inference=inference)
    assert str(ei.value) == message


class OwnControlSet(RangeChain):
    """Records each control_set with the thread it ran on; takes "newest" as "drop_oldest"."""

    def __init__(self, *args, **kwargs):
        self.seen = []
        super().__init__(*args, **kwargs)

    def control_set(self, name, value):
        self.seen.append((name, value, threading.current_thread().name))
        if (name, value) == ("output_drop_policy", "newest"):
            value = "drop_oldest"
        return super().control_set(name, value)


def test_a_subclass_control_set_is_the_one_called():
    rc = OwnControlSet(small_source(40, interval_s=0.01), inference=FakeInference(), output_drop_policy="newest")
    try:
        main = threading.current_thread().name
        assert rc.seen == [("output_drop_policy", "newest", main)]  # the constructor's value, not refused
        assert rc.output_drop_policy == "drop_oldest"
        assert rc.set_pipeline_control("photo_mode", True) is True  # direct path, before start
        assert rc.seen[-1] == ("photo_mode", True, main)
        rc.start()
        assert rc.set_pipeline_control("output_drop_policy", "block") == "block"  # on the worker
        assert rc.seen[-1] == ("output_drop_policy", "block", "nyro-pipeline-worker")
        assert rc.output_drop_policy == "block" and len(rc.seen) == 3
    finally:
        rc.stop()


def test_a_refusing_control_set_override_ends_construction():
    class Refusing(RangeChain):
        def control_set(self, name, value):
            raise LookupError(f"no {name}")

    with pytest.raises(LookupError, match="no output_drop_policy"):
        Refusing(small_source(), inference=FakeInference())


@pytest.mark.parametrize("kwargs, error, match, built", [
    (dict(output_drop_policy="newest"), ValueError, None, True),
    (dict(pipeline_depth=0), ValueError, "pipeline_depth must be >= 1", True),
    (dict(no_calibration=True), ValueError, "source has no calibration", True),
    (dict(no_calibration=True, output_drop_policy="newest"), ValueError, None, True),
])
def test_construction_failures_in_order(monkeypatch, kwargs, error, match, built):
    seen = []
    monkeypatch.setattr(range_chain, "build_inference", lambda s, v: seen.append(s) or FakeInference())
    src = small_source()
    if kwargs.pop("no_calibration", False):
        src.cal = None
    with pytest.raises(error, match=match) as ei:
        RangeChain(src, inference=("x", "y"), **kwargs)
    if kwargs.get("output_drop_policy") == "newest":
        assert "calibration" not in str(ei.value)  # the policy is checked before the calibration
    assert bool(seen) == built and src.opened == 0


def test_resolver_errors_end_construction(monkeypatch):
    def refuse(arg):
        raise LookupError("no such source")

    monkeypatch.setattr(range_chain, "resolve_source_arg", refuse)
    with pytest.raises(LookupError, match="no such source"):
        RangeChain("anything", inference=FakeInference())


def test_introspection_dictionaries(monkeypatch, make):
    first, second = CountingFilter(), CountingFilter()
    chain = default_filter_chain() + [first, second]
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: chain)
    rc = make()
    info = rc.inference_info()
    assert list(info) == ["slug", "label", "input_size", "controls", "state"]
    assert info["slug"] == "fake" and info["input_size"] == [24, 32] and info["state"] == {"fast": False,
                                                                                             "level": 3}
    filters = rc.list_filters()
    assert [f["slug"] for f in filters] == [f.SLUG for f in chain]
    assert list(filters[0]) == ["slug", "label", "operates_on", "controls", "state"]
    assert filters[-1]["label"] == "counting"  # empty LABEL shows the slug
    rc.start()
    assert rc.set_filter_control("counting", "enabled", True) is True
    assert (first.enabled, second.enabled) == (False, True)  # the later of two same slugs


PUBLIC_MEMBERS = [
    "is_running", "device_profile", "list_filters", "inference_info", "photo_mode", "output_drop_policy",
    "replay_calibration_mode", "control_set", "pipeline_info", "set_pipeline_control", "active_calibration",
    "canvas_fit_mode", "streams_enabled", "metrics", "recording_status", "start", "stop", "reset_live_feed",
    "__enter__", "__exit__", "__iter__", "get", "get_snapshot", "set_filter_control", "set_inference_control",
    "set_calibration_control", "update_calibration", "trigger_snapshot", "set_stream_enabled", "step_replay",
    "seek", "is_pausable", "is_paused", "pause", "resume", "t0_monotonic_ns", "t0_utc_ns", "pts_to_monotonic_ns",
    "pts_to_utc_ns", "set_camera_control", "get_camera_control", "list_camera_controls", "start_recording",
    "stop_recording", "pause_recording", "resume_recording",
]


def test_public_members_in_class_order():
    assert [k for k in vars(RangeChain) if k in PUBLIC_MEMBERS] == PUBLIC_MEMBERS


def test_empty_filter_chain(monkeypatch, make):
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [])
    assert make().list_filters() == []


# --- lifecycle -----------------------------------------------------------------------------------------

def test_start_and_stop(make, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    src, inf = small_source(), FakeInference()
    rc = make(src, inf)
    rc.start()
    assert rc.is_running and rc.device_profile.width == 2 * SMALL_W
    names = {t.name: t.daemon for t in pipeline_threads()}
    assert names == {"nyro-pipeline-worker": True}
    assert ("set_intrinsics" in [c[0] for c in inf.calls if isinstance(c, tuple)]) and inf.calls[0] in (
        "warmup", inf.calls[0])
    with pytest.raises(RuntimeError, match="pipeline already running"):
        rc.start()
    assert src.opened == 1
    started = [r for r in records(caplog, logging.INFO) if r.msg == "pipeline started (inference=%s)"]
    assert [r.args for r in started] == [("Fake inference",)]
    rc.stop()
    rc.stop()
    assert not rc.is_running and src.closed == 1 and inf.calls.count("shutdown") == 1
    assert rc.device_profile.width == 2 * SMALL_W  # kept after stop


class Unreported(ListSource):
    """A source whose open reports no stream information."""

    def open(self):
        self.opened += 1
        return None


@pytest.mark.parametrize("source_cls, image_size", [
    (ListSource, (SMALL_W, SMALL_H)),  # adapted to the delivered eyes
    (Unreported, (2 * SMALL_W, 2 * SMALL_H)),  # kept as calibrated
], ids=["reported", "unreported"])
def test_start_builds_the_canvas_with_or_without_stream_information(make, source_cls, image_size):
    src = source_cls([small_payload(2 * SMALL_W, SMALL_H)] * 3, 2 * SMALL_W, SMALL_H,
                     rig_calibration(w=2 * SMALL_W, h=2 * SMALL_H))
    inf = FakeInference()
    rc = make(src, inf)
    rc.set_pipeline_control("replay_calibration_mode", "none")  # the start's geometry stays in force
    rc.start()
    assert (rc.device_profile is None) == (source_cls is Unreported)
    cal = rc.active_calibration
    assert cal is rc.base_calibration and cal.image_size == image_size
    assert cal.canvas_layout is not None and cal.P_left_canvas is not None
    assert [c[0] for c in inf.calls if isinstance(c, tuple)] == ["set_intrinsics"]


def test_stop_before_start_releases_nothing(make):
    src, inf = small_source(), FakeInference()
    make(src, inf).stop()
    assert src.closed == 0 and "shutdown" not in inf.calls


def test_with_block(make):
    rc = make()
    with pytest.raises(KeyError):
        with rc as entered:
            assert entered is rc and rc.is_running
            raise KeyError("inside")
    assert not rc.is_running and rc._source.closed == 1
    rc.start()
    with pytest.raises(RuntimeError, match="already running"):
        with rc:
            pytest.fail("the block must not run")


def test_failed_warmup_closes_the_source_and_a_later_start_works(make):
    src, inf = small_source(), FakeInference()
    inf.warmup_error = err = OSError("model file missing")
    rc = make(src, inf)
    with pytest.raises(OSError) as ei:
        rc.start()
    assert ei.value is err
    assert not rc.is_running and rc.device_profile is not None
    assert (src.opened, src.closed) == (1, 1)
    inf.warmup_error = None
    rc.start()
    assert rc.is_running and src.opened == 2


def test_failed_open_reports_that_error_only(make):
    class BadOpen(ListSource):
        def open(self):
            self.opened += 1
            raise PermissionError("device busy")

    src = BadOpen([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    inf = FakeInference()
    inf.warmup_error = ValueError("never reported")
    rc = make(src, inf)
    with pytest.raises(PermissionError, match="device busy"):
        rc.start()
    assert rc.device_profile is None and src.closed == 0


def test_failing_close_on_failed_start_is_logged_and_swallowed(make, caplog):
    class BadClose(ListSource):
        def close(self):
            raise RuntimeError("close exploded")

    src = BadClose([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    inf = FakeInference()
    inf.warmup_error = err = TimeoutError("slow")
    rc = make(src, inf)
    with pytest.raises(TimeoutError) as ei:
        rc.start()
    assert ei.value is err
    assert [r.msg for r in records(caplog, logging.ERROR)] == ["source close failed (non-fatal)"]


def test_release_steps_log_and_go_on(make, caplog):
    src, inf = small_source(), FakeInference()
    inf.shutdown_error = RuntimeError("engine gone")
    rc = make(src, inf)
    rc.start()
    rc.stop()
    errs = records(caplog, logging.ERROR)
    assert [r.msg for r in errs] == ["model shutdown failed (non-fatal)"] and errs[0].exc_info
    assert src.closed == 1


def test_stop_after_worker_crash_still_releases(make, caplog):
    src, inf = small_source(5), FakeInference()
    inf.submit_error = ZeroDivisionError("submit exploded")
    rc = make(src, inf)
    rc.start()
    assert wait_until(lambda: not rc.is_running)
    crashed = [r for r in records(caplog, logging.ERROR) if r.msg == "pipeline worker crashed"]
    assert len(crashed) == 1 and crashed[0].exc_info[0] is ZeroDivisionError
    rc.stop()
    assert src.closed == 1 and "shutdown" in inf.calls
    rc.stop()
    assert src.closed == 1


class SlowGrab(ListSource):
    """A grab that does not come back for `hold_s` once asked to hold."""

    hold_s = 4.0
    holding = False

    def grab(self, timeout=1.0):
        if self.holding:
            time.sleep(self.hold_s)
        return super().grab(timeout)


def test_stop_warns_when_the_worker_outlives_its_grace(monkeypatch, make, caplog):
    monkeypatch.setattr(range_chain, "_WORKER_STOP_GRACE_S", 0.2)
    src = SlowGrab([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    rc = make(src)
    rc.start()
    src.holding = True
    time.sleep(0.1)
    t0 = time.monotonic()
    rc.stop()
    assert time.monotonic() - t0 < 3.0  # the grace, not the 4 s the worker is held
    warn = [r for r in records(caplog, logging.WARNING)]
    assert [(r.msg, r.args) for r in warn] == [("worker did not exit in %.1fs \u2014 forcing", (0.2,))]
    assert warn[0].getMessage() == "worker did not exit in 0.2s \u2014 forcing"
    assert not rc.is_running and src.closed == 1
    # The earlier worker still runs: a second one is refused until it has ended.
    with pytest.raises(RuntimeError, match="still running"):
        rc.start()
    src.holding = False
    assert wait_until(lambda: not pipeline_threads(), 8.0)
    rc.start()
    assert rc.is_running


def test_stop_warning_at_the_real_grace(make, caplog):
    assert range_chain._WORKER_STOP_GRACE_S == 5.0
    src = SlowGrab([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    src.hold_s = 8.0
    rc = make(src)
    rc.start()
    src.holding = True
    time.sleep(0.1)
    t0 = time.monotonic()
    rc.stop()
    assert 4.5 < time.monotonic() - t0 < 7.5
    assert [r.getMessage() for r in records(caplog, logging.WARNING)] == [
        "worker did not exit in 5.0s \u2014 forcing"]
    src.holding = False


def test_stop_is_prompt_while_the_worker_waits_on_a_future_that_never_completes(make):
    inf = FakeInference(complete=False)
    rc = make(small_source(5), inf, pipeline_depth=1)
    rc.start()
    assert wait_until(lambda: len(inf.futures) == 1)
    t0 = time.monotonic()
    rc.stop()
    assert time.monotonic() - t0 < 4.0 and not rc.is_running  # within the 5 s grace, without a warning


def test_stop_from_inside_a_filter(monkeypatch, make, caplog):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    rc = make(small_source(5), enable_disparity=True)
    filt.on_apply = rc.stop
    rc.start()
    assert wait_until(lambda: not rc.is_running, 10.0)
    assert filt.applied == 1 and rc._source.closed == 1
    assert not records(caplog, logging.WARNING)


def test_stop_from_another_thread_ends_an_iteration(make):
    rc = make(small_source(0))
    rc.start()
    threading.Timer(0.2, rc.stop).start()
    t0 = time.monotonic()
    assert list(rc) == []
    assert time.monotonic() - t0 < 4.0


# --- the worker -------------------------------------------------------------------------------------------

def test_decode_failure_is_logged_and_takes_no_number(make, caplog):
    payloads = [small_payload(2 * SMALL_W, SMALL_H), b"\x00garbage", small_payload(2 * SMALL_W, SMALL_H, seed=3)]
    rc = make(ListSource(payloads, 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H)))
    rc.start()
    pkts = take(rc, 2)
    assert [p.frame_number for p in pkts] == [0, 1]
    assert [p.pts_us for p in pkts] == [33_333, 99_999]
    warn = records(caplog, logging.WARNING)
    assert [(r.msg, r.args) for r in warn] == [("decode failed (frame %d)", (2,))]


def test_packets_leave_in_submission_order(make):
    inf = FakeInference(complete=False)
    rc = make(small_source(4), inf, pipeline_depth=2, enable_disparity=True)
    rc.start()
    assert wait_until(lambda: len(inf.futures) == 2)
    time.sleep(0.3)
    assert len(inf.futures) == 2  # back-pressure at pipeline_depth
    inf.futures[1].set_result(np.full((24, 32), 2.0, np.float32))
    time.sleep(0.3)
    assert rc.get(timeout=0) is None  # the younger result waits for the older one
    inf.futures[0].set_result(np.full((24, 32), 1.0, np.float32))
    assert wait_until(lambda: len(inf.futures) == 4)
    inf.futures[3].set_result(np.full((24, 32), 4.0, np.float32))
    inf.futures[2].set_result(np.full((24, 32), 3.0, np.float32))
    pkts = take(rc, 4)
    assert [p.frame_number for p in pkts] == [0, 1, 2, 3]
    assert [float(p.disparity[0, 0]) for p in pkts] == [1.0, 2.0, 3.0, 4.0]


def test_failed_inference_is_logged_and_skipped(make, caplog):
    inf = FakeInference(complete=False)
    rc = make(small_source(2), inf)
    rc.start()
    assert wait_until(lambda: len(inf.futures) == 2)
    inf.futures[0].set_error(ArithmeticError("bad blob"))
    inf.futures[1].set_result(np.ones((24, 32), np.float32))
    pkts = take(rc, 1)
    assert [p.frame_number for p in pkts] == [1]
    failed = [r for r in records(caplog, logging.ERROR) if r.msg == "inference failed"]
    assert len(failed) == 1 and failed[0].exc_info[0] is ArithmeticError
    assert rc.is_running


@pytest.mark.parametrize("width, mono, left_w, right_w", [
    (2 * SMALL_W, False, SMALL_W, SMALL_W),
    (2 * SMALL_W + 1, False, SMALL_W, SMALL_W + 1),
    (SMALL_W, True, SMALL_W, None),
])
def test_eyes_are_split_at_half_width(make, width, mono, left_w, right_w):
    cal = rig_calibration(w=SMALL_W, h=SMALL_H, mono=mono)
    src = ListSource([small_payload(width, SMALL_H)], width, SMALL_H, cal, mono=mono)
    inf = FakeInference()
    inf.OUTPUTS_DEPTH = mono  # a single eye gives no disparity to convert
    rc = make(src, inf, enable_raw=True)
    rc.start()
    (p,) = take(rc, 1)
    assert p.left.shape == (SMALL_H, left_w, 3)
    assert (p.right is None) if right_w is None else (p.right.shape == (SMALL_H, right_w, 3))
    assert inf.submitted[0][1] is None if mono else inf.submitted[0][1] == (24, 32, 3)


def test_rectified_views_are_the_valid_region(make):
    rc = make(enable_rectified=True, enable_raw=False)
    rc.start()
    (p,) = take(rc, 1)
    lay = rc.active_calibration.canvas_layout
    assert p.rectified_left.shape == (lay.valid_h, lay.valid_w, 3) and p.rectified_right.shape == p.rectified_left.shape
    assert p.left is None and p.right is None


def test_rectification_only_inference_emits_previews(make):
    align = AlignPassthroughInference(canvas_size=(24, 32))
    rc = make(inference=align, enable_rectified=True, photo_mode=True)
    rc.trigger_snapshot()
    rc.start()
    pkts = take(rc, 3)
    assert [p.frame_number for p in pkts] == [0, 1, 2]
    assert all(p.depth is None and p.disparity is None and not p.is_snapshot for p in pkts)
    assert rc._snapshot_pending  # stays armed: nothing is ever submitted


def test_first_frame_adopts_the_source_calibration_once(make, monkeypatch):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    rc = make(small_source(3))
    base = rc.base_calibration
    rc.start()
    take(rc, 3)
    assert rc.calibration_override is not None and rc.active_calibration is rc.calibration_override
    assert rc.base_calibration is base and filt.resets == 1


def test_no_adoption_in_mode_none(make):
    rc = make(small_source(2))
    rc.set_pipeline_control("replay_calibration_mode", "none")
    rc.start()
    take(rc, 2)
    assert rc.calibration_override is None


# --- output -------------------------------------------------------------------------------------------------

def test_drop_oldest_keeps_the_newest_and_counts(make):
    rc = make(small_source(6), max_output_queue=2)
    rc.start()
    assert wait_until(lambda: rc._frame_number == 6)
    time.sleep(0.2)
    assert rc.metrics.output_drops == 4
    assert [p.frame_number for p in take(rc, 2)] == [4, 5]
    assert rc.get(timeout=0) is None


def test_bypass_packets_evict_without_counting(make):
    rc = make(small_source(5), max_output_queue=2, photo_mode=True)
    rc.start()
    assert wait_until(lambda: rc._frame_number == 5)
    time.sleep(0.1)
    assert rc.metrics.output_drops == 0
    assert [p.frame_number for p in take(rc, 2)] == [3, 4]


def test_unbounded_queue_never_evicts(make):
    rc = make(small_source(6), max_output_queue=0)
    rc.start()
    assert [p.frame_number for p in take(rc, 6)] == list(range(6))
    assert rc.metrics.output_drops == 0


def test_block_waits_for_the_consumer_and_stop_releases_it(make):
    rc = make(small_source(6), max_output_queue=1, output_drop_policy="block")
    rc.start()
    time.sleep(0.3)
    assert rc._output_qsize == 1 and rc._frame_number <= 3
    got = [p.frame_number for p in take(rc, 3)]
    assert got == [0, 1, 2]
    time.sleep(0.3)
    t0 = time.monotonic()
    rc.stop()
    assert time.monotonic() - t0 < 3.0
    assert rc.metrics.output_drops == 0


def test_get_time_outs(make):
    rc = make()
    assert rc.get(timeout=0) is None
    t0 = time.monotonic()
    assert rc.get(timeout=0.2) is None
    assert 0.15 < time.monotonic() - t0 < 2.0
    with pytest.raises(ValueError):
        rc.get(timeout=-1)
    # A NaN time-out is refused too, not taken as a wait without end (a thread, so a regression cannot hang).
    seen = []

    def get_nan():
        for take_one in (rc.get, rc.get_snapshot):
            try:
                take_one(timeout=float("nan"))
            except ValueError as e:
                seen.append(e)

    t = threading.Thread(target=get_nan, daemon=True)
    t.start()
    t.join(5.0)
    assert not t.is_alive() and len(seen) == 2


def test_packets_stay_for_get_after_stop(make):
    rc = make(small_source(2), max_output_queue=0)
    rc.start()
    assert wait_until(lambda: rc._output_qsize == 2)
    rc.stop()
    assert [p.frame_number for p in (rc.get(timeout=0), rc.get(timeout=0))] == [0, 1]


def test_iteration_starts_and_stops_only_what_it_started(make):
    rc = make(small_source(3))
    it = iter(rc)
    assert not rc.is_running  # a created iterator does nothing
    for p in rc:
        assert p.frame_number == 0
        break
    assert not rc.is_running and rc._source.closed == 1

    rc2 = make(small_source(3))
    rc2.start()
    for p in rc2:
        break
    assert rc2.is_running
    del it


def test_iteration_ends_after_a_worker_crash(make):
    inf = FakeInference()
    inf.submit_error = KeyError("boom")
    rc = make(small_source(2), inf)
    t0 = time.monotonic()
    assert list(rc) == []
    assert time.monotonic() - t0 < 5.0 and rc._source.closed == 1


def test_time_anchors_pass_through(make):
    class Anchored(ListSource):
        t0_monotonic_ns = 1_000_000

    src = Anchored([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    rc = make(src)
    assert rc.t0_monotonic_ns == 1_000_000 and rc.t0_utc_ns is None
    assert rc.pts_to_monotonic_ns(7) == 1_007_000 and rc.pts_to_utc_ns(7) is None
    assert rc.is_pausable is False and rc.is_paused is False
    with pytest.raises(RuntimeError):
        rc.pause()


# --- commands ------------------------------------------------------------------------------------------------

def test_pipeline_controls_before_and_while_running(make):
    rc = make(small_source(0))
    assert rc.set_pipeline_control("output_drop_policy", "block") == "block"
    assert rc._cmd_queue.qsize() == 0
    with pytest.raises(KeyError):
        rc.set_pipeline_control("no_such_control", 1)
    with pytest.raises(ValueError):
        rc.set_pipeline_control("output_drop_policy", "newest")
    rc.start()
    assert rc.set_pipeline_control("photo_mode", True) is True
    assert rc.pipeline_info()["state"]["photo_mode"] is True
    rc.trigger_snapshot()
    assert wait_until(lambda: rc._snapshot_pending)
    assert rc.set_pipeline_control("photo_mode", False) is False
    assert not rc._snapshot_pending
    assert rc.set_pipeline_control("photo_mode", True) is True and not rc._snapshot_pending


def test_filter_and_inference_commands(monkeypatch, make):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: default_filter_chain() + [filt])
    inf = FakeInference()
    rc = make(small_source(0), inf)
    rc.start()
    base_resets = filt.resets
    assert rc.set_filter_control("counting", "enabled", True) is True
    assert rc.set_filter_control("counting", "enabled", True) is True
    assert rc.set_filter_control("counting", "enabled", False) is False
    assert filt.resets == base_resets + 1
    with pytest.raises(KeyError) as ei:
        rc.set_filter_control("nope", "enabled", True)
    assert ei.value.args[0] == ("unknown filter 'nope'; available: "
                                "['speckle', 'depth_range', 'temporal', 'counting']")
    with pytest.raises(ValueError):
        rc.set_filter_control("counting", "enabled", "not a bool at all")
    assert rc.set_inference_control("level", 42) == 9  # clamped by the control
    with pytest.raises(KeyError):
        rc.set_inference_control("nope", 1)


def test_handler_error_is_the_same_object(make):
    class Picky(FakeInference):
        def control_set(self, name, value):
            raise self.err

    inf = Picky()
    inf.err = err = LookupError("refused")
    rc = make(small_source(0), inf)
    rc.start()
    with pytest.raises(LookupError) as ei:
        rc.set_inference_control("level", 1)
    assert ei.value is err


def test_commands_wait_out_their_time_out_before_start(monkeypatch, make):
    monkeypatch.setattr(range_chain, "_CMD_TIMEOUT_FAST_S", 0.2)
    inf = FakeInference()
    rc = make(small_source(0), inf)
    t0 = time.monotonic()
    assert rc.set_inference_control("level", 5) is None
    assert 0.15 < time.monotonic() - t0 < 2.0
    assert inf.level == 3 and rc._cmd_queue.qsize() == 1
    rc.start()
    assert wait_until(lambda: inf.level == 5)


def test_command_time_out_at_the_real_value(make):
    assert (range_chain._CMD_TIMEOUT_FAST_S, range_chain._CMD_TIMEOUT_SLOW_S) == (2.0, 10.0)
    assert (range_chain._INFLIGHT_DRAIN_BUDGET_S, range_chain._EOF_POLL_INTERVAL_S) == (2.0, 0.05)
    rc = make(small_source(0))
    t0 = time.monotonic()
    assert rc.set_filter_control("speckle", "enabled", True) is None
    assert 1.9 < time.monotonic() - t0 < 6.0


def test_unknown_record_class_is_refused(make):
    class MySeek(commands._SeekCommand):
        pass

    rc = make(small_source(0))
    rc.start()
    cmd = MySeek(target_us=0)
    rc._cmd_queue.put(cmd)
    assert cmd.event.wait(3.0)
    assert isinstance(cmd.error, ValueError) and str(cmd.error) == "unknown command type: MySeek"


def test_queued_commands_apply_in_order_in_one_drain(make):
    rc = make(small_source(0))
    rc.start()
    cmds = [commands._SetPipelineControlCommand(name="output_drop_policy", value=v)
            for v in ("block", "drop_oldest", "block")]
    for c in cmds:
        rc._cmd_queue.put(c)
    assert all(c.event.wait(3.0) for c in cmds)
    assert [c.applied_value for c in cmds] == ["block", "drop_oldest", "block"]
    assert rc.output_drop_policy == "block"


# --- stream gates ----------------------------------------------------------------------------------------------

ALL_OFF = dict(enable_raw=False, enable_rectified=False, enable_disparity=False, enable_depth=False,
               enable_cloud=False)


@pytest.mark.parametrize("start, name, enabled, cascade, result, after", [
    ({}, "disparity", False, False, (False, "depended on by: depth"), None),
    ({}, "disparity", False, True, (True, ""), dict(disparity=False, depth=False)),
    ({}, "cloud", True, False, (True, ""), dict(disparity=True, depth=True, cloud=True)),
    (dict(enable_disparity=True, enable_cloud=True), "disparity", False, False,
     (False, "depended on by: depth, cloud"), None),
    (dict(enable_disparity=True, enable_cloud=True), "depth", False, True, (True, ""),
     dict(disparity=True, depth=False, cloud=False)),
    (dict(enable_cloud=True), "cloud", False, False, (True, ""), dict(cloud=False)),
    ({}, "depth", True, False, (True, ""), dict(disparity=True, depth=True)),
    ({}, "raw", True, False, (True, ""), dict(raw=True)),
])
def test_stream_gate_rules(make, start, name, enabled, cascade, result, after):
    rc = make(**start)
    before = rc.streams_enabled
    assert rc.set_stream_enabled(name, enabled, cascade=cascade) == result
    expected = dict(before, **(after or {}))
    assert rc.streams_enabled == expected


def test_stream_gate_errors_and_copies(make):
    rc = make()
    with pytest.raises(ValueError, match="unknown stream: 'Depth'"):
        rc.set_stream_enabled("Depth", True)
    copy = rc.streams_enabled
    copy["raw"] = True
    assert rc.streams_enabled["raw"] is False


@pytest.mark.parametrize("running", [False, True], ids=["before start", "running"])
@pytest.mark.parametrize("name, shown", [
    ("Depth", "'Depth'"),
    ("", "''"),
    (5, "'5'"),
    (None, "'None'"),
    (b"depth", "'b'depth''"),
], ids=["other case", "empty", "int", "None", "bytes"])
def test_unknown_stream_names(make, running, name, shown):
    rc = make(small_source(0))
    if running:
        rc.start()
    before = rc.streams_enabled
    with pytest.raises(ValueError) as ei:
        rc.set_stream_enabled(name, True)
    assert str(ei.value) == "unknown stream: " + shown
    assert rc.streams_enabled == before


def test_stream_gates_while_running_reach_the_packets(make):
    rc = make(small_source(40, interval_s=0.02), max_output_queue=0)
    rc.start()
    first = take(rc, 2)
    assert all(p.point_cloud is None and p.disparity is None for p in first)
    assert rc.set_stream_enabled("cloud", True) == (True, "")
    with pytest.raises(ValueError, match="unknown stream"):
        rc.set_stream_enabled("nope", True)
    last = take(rc, 38)[-1]
    assert last.point_cloud is not None and last.disparity is not None and last.depth is not None


# --- photo mode ------------------------------------------------------------------------------------------------

def test_photo_mode_previews_and_one_snapshot(make):
    inf = FakeInference()
    rc = make(small_source(30, interval_s=0.02), inf, photo_mode=True, enable_raw=True, max_output_queue=0)
    rc.trigger_snapshot()  # armed before start: the first frame is inferred
    assert rc._snapshot_pending
    rc.start()
    snap = rc.get_snapshot(timeout=5.0)
    assert snap is not None and snap.is_snapshot and snap.frame_number == 0 and snap.depth is not None
    for _ in range(3):
        rc.trigger_snapshot()
    snap2 = rc.get_snapshot(timeout=5.0)
    assert snap2 is not None and snap2.is_snapshot
    previews = take(rc, 5)
    assert previews and all(not p.is_snapshot and p.depth is None and p.left is not None for p in previews)
    assert len(inf.submitted) == 2  # three triggers in one drain arm one inference


def test_trigger_before_start_without_photo_mode_arms_nothing(make):
    rc = make()
    rc.trigger_snapshot()
    rc.set_pipeline_control("photo_mode", True)
    assert not rc._snapshot_pending


@pytest.mark.parametrize("timeout", [0, -1])
def test_get_snapshot_without_time_returns_at_once(make, timeout):
    rc = make(small_source(2), max_output_queue=0)
    rc.start()
    assert wait_until(lambda: rc._output_qsize == 2)
    assert rc.get_snapshot(timeout=timeout) is None
    assert rc._output_qsize == 2  # nothing taken


def test_get_snapshot_outside_photo_mode_drops_until_deadline(make):
    rc = make(small_source(3), max_output_queue=0)
    rc.start()
    assert wait_until(lambda: rc._output_qsize == 3)
    t0 = time.monotonic()
    assert rc.get_snapshot(timeout=0.5) is None
    assert time.monotonic() - t0 >= 0.45 and rc._output_qsize == 0


def test_dispatch_table_and_a_subclass_that_replaces_a_handler(make):
    rows = list(RangeChain._COMMAND_HANDLERS)
    assert rows == [commands._SetFilterCommand, commands._SetInferenceControlCommand,
                    commands._SetStreamEnabledCommand, commands._SetCalibrationControlCommand,
                    commands._UpdateCalibrationCommand, commands._StepReplayCommand,
                    commands._SetPipelineControlCommand, commands._TriggerSnapshotCommand, commands._SeekCommand]
    seen = []

    class Mine(RangeChain):
        DEFAULT_INFERENCE = ("mine", "v1")

        def _handle_set_filter(self, cmd):
            seen.append(cmd.filter_slug)
            super()._handle_set_filter(cmd)

    built = []
    orig = range_chain.build_inference
    try:
        range_chain.build_inference = lambda s, v: built.append((s, v)) or FakeInference()
        rc = Mine(small_source(0))
    finally:
        range_chain.build_inference = orig
    assert built == [("mine", "v1")]
    try:
        rc.start()
        assert rc.set_filter_control("speckle", "enabled", True) is True
        assert seen == ["speckle"]
        with pytest.raises(KeyError, match="unknown filter"):
            rc.set_filter_control("nope", "enabled", True)
        assert rc.set_pipeline_control("photo_mode", True) is True  # rows not replaced run as built in
    finally:
        rc.stop()
