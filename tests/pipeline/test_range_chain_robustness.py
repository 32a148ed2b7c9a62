"""RangeChain under callers that do what no careful caller would: errors in the body of an
iteration, starts from several threads, stops and command handlers called from odd threads,
sources and futures that answer strangely, interruptions inside the release steps.

What could crash or hang the interpreter runs in a subprocess with a time-out.
"""
import logging
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from fakes import CountingFilter, FakeInference, pipeline_threads, take, wait_until
from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload, small_source

from nyro_camera_sdk.engines.base import EventFuture
from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
from nyro_camera_sdk.pipeline import commands, range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain

LOGGER = "nyro_camera_sdk.pipeline"
HERE = pathlib.Path(__file__).resolve().parent
PKG = HERE.parent.parent / "python"


@pytest.fixture(autouse=True)
def no_thread_left():
    yield
    assert wait_until(lambda: not pipeline_threads(), 8.0), pipeline_threads()


def records(caplog, msg=None):
    return [r for r in caplog.records if r.name == LOGGER and (msg is None or r.msg == msg)]


def run_child(body, timeout=120):
    """Runs `body` in a fresh interpreter that imports the package and the test helpers."""
    code = "import sys\nsys.path.insert(0, %r)\nsys.path.insert(0, %r)\n" % (str(PKG), str(HERE))
    code += textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, PYTHONFAULTHANDLER="1"))


# --- an error in the body of an iteration ------------------------------------------------------------

CHILD_SETUP = """
import atexit
from fakes import FakeInference
from scene import small_source
from nyro_camera_sdk.pipeline.range_chain import RangeChain

src = small_source(50)
rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)  # every packet kept, from frame 0
atexit.register(lambda: print("after: running=%s closed=%d" % (rc.is_running, src.closed)))
"""

ITERATION_SHAPES = {
    # The loop at module level: the error ends the script.
    "module level": """
        for packet in rc:
            raise ValueError("from the body")
    """,
    # Inside a function, caught by the caller: the very error object arrives.
    "in a function": """
        err = ValueError("from the body")
        def consume():
            for packet in rc:
                raise err
        try:
            consume()
        except ValueError as e:
            print("caught the same object:", e is err)
    """,
    # A generator over the loop that its consumer closes (a streaming response whose client left).
    "closed generator": """
        def stream():
            for packet in rc:
                yield packet.frame_number
        g = stream()
        print("first:", next(g))
        g.close()
        print("closed")
    """,
}


@pytest.mark.parametrize("shape", list(ITERATION_SHAPES))
def test_an_error_in_the_loop_body_stops_the_pipeline_and_reaches_the_caller(shape):
    proc = run_child(CHILD_SETUP + textwrap.dedent(ITERATION_SHAPES[shape]))
    out, err = proc.stdout, proc.stderr
    assert "after: running=False closed=1" in out, (proc.returncode, out, err)
    assert "SystemError" not in err and "Exception ignored" not in err, err
    if shape == "module level":
        assert proc.returncode == 1, err
        assert err.rstrip().endswith("ValueError: from the body"), err
    else:
        assert proc.returncode == 0, err
        assert ("caught the same object: True" in out) if shape == "in a function" else (
            "first: 0" in out and "closed" in out), out


# --- start from several threads ----------------------------------------------------------------------

def test_concurrent_starts_make_one_worker():
    # Eight threads start one pipeline at the same moment, 30 times over, in a child (the fault
    # was memory corruption): one start wins, every other one is refused, the source opens once.
    proc = run_child("""
        import threading
        from fakes import FakeInference, pipeline_threads
        from scene import small_source
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        for round_ in range(30):
            src = small_source(20)
            rc = RangeChain(src, inference=FakeInference())
            barrier = threading.Barrier(8)
            results = []

            def go():
                barrier.wait()
                try:
                    rc.start()
                    results.append("started")
                except RuntimeError as e:
                    results.append(str(e))

            threads = [threading.Thread(target=go) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert sorted(results) == ["pipeline already running"] * 7 + ["started"], results
            assert src.opened == 1, src.opened
            workers = [t for t in pipeline_threads() if t.name == "nyro-pipeline-worker"]
            assert len(workers) == 1, workers
            rc.stop()
        print("ok")
    """, timeout=240)
    assert proc.returncode == 0 and "ok" in proc.stdout, (proc.returncode, proc.stdout, proc.stderr[-3000:])


# --- a stop from the worker itself, right after start -------------------------------------------------

class StopOnFirstGrab(ListSource):
    """Calls the pipeline's stop from its first grab, on the worker, as soon as the loop runs."""

    chain = None

    def grab(self, timeout=1.0):
        if self.chain is not None:
            chain, self.chain = self.chain, None
            chain.stop()
        return super().grab(timeout)


@pytest.mark.parametrize("where", ["source grab", "filter"])
def test_a_stop_from_the_worker_right_after_start_is_never_lost(monkeypatch, caplog, where):
    # The stop once came before start had stored the worker and was lost in a few percent of
    # runs; 40 runs of each kind would have met it.
    for _ in range(40):
        filt = CountingFilter()
        monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
        src = StopOnFirstGrab([small_payload(2 * SMALL_W, SMALL_H)] * 5, 2 * SMALL_W, SMALL_H,
                              rig_calibration(w=SMALL_W, h=SMALL_H))
        rc = RangeChain(src, inference=FakeInference(), enable_disparity=True)
        if where == "source grab":
            src.chain = rc
        else:
            filt.on_apply = rc.stop
        rc.start()
        assert wait_until(lambda: not rc.is_running, 5.0), where
        # The worker runs the release steps of its own stop after is_running has turned false.
        assert wait_until(lambda: src.closed == 1, 5.0)
        rc.stop()
    assert not records(caplog) or all(r.levelno < logging.WARNING for r in records(caplog))


# --- built-in command handlers off the worker ----------------------------------------------------------

HANDLERS = [
    ("_handle_set_filter", lambda: commands._SetFilterCommand(filter_slug="counting", name="enabled", value=False)),
    ("_handle_set_inference_control", lambda: commands._SetInferenceControlCommand(name="level", value=7)),
    ("_handle_set_stream_enabled",
     lambda: commands._SetStreamEnabledCommand(name="depth", enabled=False, cascade=True)),
    ("_handle_set_calibration_control",
     lambda: commands._SetCalibrationControlCommand(name="canvas_fit_mode", value="fill-with-cropping")),
    ("_handle_update_calibration", lambda: commands._UpdateCalibrationCommand(patch={"rectify_alpha": 0.5})),
    ("_handle_step_replay", lambda: commands._StepReplayCommand(direction="forward")),
    ("_handle_set_pipeline_control", lambda: commands._SetPipelineControlCommand(name="photo_mode", value=True)),
    ("_handle_trigger_snapshot", lambda: commands._TriggerSnapshotCommand()),
    ("_handle_seek", lambda: commands._SeekCommand(target_us=0)),
]


def observable_state(rc, inf, filt):
    return (rc.streams_enabled, rc.photo_mode, rc._snapshot_pending, rc.calibration_override is None,
            rc.canvas_fit_mode, inf.level, filt.enabled, rc._output_qsize, rc._frame_number)


@pytest.mark.parametrize("running", [False, True], ids=["before start", "while running"])
@pytest.mark.parametrize("handler, record", HANDLERS, ids=[h for h, _ in HANDLERS])
def test_builtin_handlers_refuse_other_threads(monkeypatch, handler, record, running):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    inf = FakeInference(complete=False)  # frames stay in flight: a handler that ran would drop them
    src = small_source(3)
    rc = RangeChain(src, inference=inf, photo_mode=False, max_output_queue=0)
    try:
        if running:
            rc.start()
            assert wait_until(lambda: rc._inflight_count == 2)
        before = observable_state(rc, inf, filt)
        cmd = record()
        with pytest.raises(RuntimeError, match="worker"):
            getattr(rc, handler)(cmd)
        assert observable_state(rc, inf, filt) == before
        assert not cmd.event.is_set() and not cmd.error and cmd.applied_value is None
        if running:
            assert rc._inflight_count == 2 and rc.is_running
    finally:
        rc.stop()


# --- pump statistics -------------------------------------------------------------------------------------

class Stats(ListSource):
    stats = (1, 0)

    def get_pump_stats(self):
        return self.stats


def test_a_huge_frame_count_is_taken_in_one_step():
    # 10**15 frames counted one by one kept the worker busy for good: run in a child with a
    # time-out, and the next frames must still come through.
    proc = run_child("""
        import time
        from fakes import FakeInference, take
        from scene import SMALL_H, SMALL_W, rig_calibration, small_payload
        from test_range_chain_robustness import Stats

        src = Stats([small_payload(2 * SMALL_W, SMALL_H, seed=i) for i in range(3)], 2 * SMALL_W, SMALL_H,
                    rig_calibration(w=SMALL_W, h=SMALL_H))
        src.stats = (10**15, 2)
        from nyro_camera_sdk.pipeline.range_chain import RangeChain
        rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)
        rc.start()
        pkts = take(rc, 3, timeout=10.0)
        t0 = time.monotonic()
        rc.stop()
        print("packets", [p.frame_number for p in pkts], "stop_s %.1f" % (time.monotonic() - t0),
              "drops", rc.metrics.camera_drops)
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "packets [0, 1, 2] stop_s 0." in proc.stdout and "drops 6" in proc.stdout, proc.stdout


# Counts since the previous call: non-negative integers. A negative one is no count, and the worker
# ends on it as on any other broken answer of the source (a result that is not a pair).
@pytest.mark.parametrize("stats, error", [
    ((-1, 0), ValueError),
    ((0, -3), ValueError),
    ((2**64, 0), OverflowError),
    ((1, 0, 0), TypeError),
])
def test_pump_counts_that_make_no_sense_end_the_worker(caplog, stats, error):
    src = Stats([small_payload(2 * SMALL_W, SMALL_H)] * 3, 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    src.stats = stats
    rc = RangeChain(src, inference=FakeInference())
    try:
        rc.start()
        assert wait_until(lambda: not rc.is_running, 5.0)
        crashed = records(caplog, "pipeline worker crashed")
        assert len(crashed) == 1 and crashed[0].exc_info[0] is error
        assert rc._output_qsize == 0
    finally:
        rc.stop()


# --- interruptions -------------------------------------------------------------------------------------

class FailingFutures(FakeInference):
    """Each future holds the given exception instead of a result."""

    def __init__(self, exc, **kw):
        super().__init__(**kw)
        self.exc = exc

    def submit(self, canvas_l, canvas_r):
        fut = EventFuture()
        fut.set_error(self.exc)
        self.futures.append(fut)
        return fut


# Exceptions are made in each test: one held by the parameter list would keep the frames of its
# traceback (and the pipeline in them) alive to the end of the session.
@pytest.mark.parametrize("make_exc, interrupt", [
    (KeyboardInterrupt, True),
    (lambda: SystemExit(3), True),
    (lambda: ValueError("bad frame"), False),
    (lambda: ArithmeticError("overflow in the engine"), False),
], ids=["KeyboardInterrupt", "SystemExit", "ValueError", "ArithmeticError"])
def test_a_future_holding_an_interruption_ends_the_worker(caplog, make_exc, interrupt):
    exc = make_exc()
    inf = FailingFutures(exc)
    rc = RangeChain(small_source(4), inference=inf, max_output_queue=0)
    try:
        rc.start()
        if interrupt:
            assert wait_until(lambda: not rc.is_running, 5.0)
            crashed = records(caplog, "pipeline worker crashed")
            assert len(crashed) == 1 and crashed[0].exc_info[1] is exc
            assert not records(caplog, "inference failed") and len(inf.futures) == 1
        else:
            assert wait_until(lambda: len(records(caplog, "inference failed")) == 4, 5.0)
            assert rc.is_running and not records(caplog, "pipeline worker crashed")
    finally:
        rc.stop()


class WaitRaises:
    """A future that never completes and whose wait raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def wait(self, timeout=None):
        raise self.exc

    def done(self):
        return False

    def result(self):
        raise AssertionError("never read")


@pytest.mark.parametrize("make_exc, passes", [(KeyboardInterrupt, True), (lambda: RuntimeError("engine"), False)],
                         ids=["KeyboardInterrupt", "RuntimeError"])
def test_the_rebuild_drain_lets_only_an_interruption_through(monkeypatch, make_exc, passes):
    exc = make_exc()
    class Inf(FakeInference):
        def submit(self, canvas_l, canvas_r):
            fut = WaitRaises(exc)
            self.futures.append(fut)
            return fut

    inf = Inf()
    rc = RangeChain(small_source(3), inference=inf, pipeline_depth=8)
    try:
        rc.start()
        assert wait_until(lambda: rc._inflight_count == 3)
        if passes:
            # The drain ends at the interrupted wait; the change is not made.
            with pytest.raises(KeyboardInterrupt) as ei:
                rc.set_calibration_control("canvas_fit_mode", "fill-with-cropping")
            assert ei.value is exc
            assert rc._inflight_count == 2 and rc.canvas_fit_mode == "fit-with-padding-middle"
        else:
            assert rc.set_calibration_control("canvas_fit_mode", "fill-with-cropping") == "fill-with-cropping"
            assert rc._inflight_count == 0
        assert rc.is_running
    finally:
        rc.stop()
        # The futures left in flight hold the exception, whose traceback holds this frame.
        exc.__traceback__ = None


class Director:
    """Stands in for the recording director; its stop raises what it is told to."""

    stop_error = None

    def __init__(self, source, info_provider, camera_controls_provider):
        self.stopped = 0

    @property
    def is_running(self):
        return True

    def feed_worker_rate(self, raw):
        pass

    def stop(self):
        self.stopped += 1
        if self.stop_error is not None:
            raise self.stop_error


# Every release step of stop(), each interrupted in turn: the others still run, and the
# interruption reaches the caller of stop() once they have.
RELEASE_STEPS = ["shutdown", "close", "recorder stop"]


@pytest.mark.parametrize("step", RELEASE_STEPS)
@pytest.mark.parametrize("make_exc", [KeyboardInterrupt, lambda: SystemExit(2)], ids=["KeyboardInterrupt", "SystemExit"])
def test_release_steps_finish_and_then_let_an_interruption_through(monkeypatch, caplog, step, make_exc):
    exc = make_exc()
    monkeypatch.setattr(range_chain, "CaptureDirector", Director)
    inf, src = FakeInference(), small_source(2)

    def close():
        ListSource.close(src)
        raise exc

    rc = RangeChain(src, inference=inf)
    if step == "shutdown":
        inf.shutdown_error = exc
    elif step == "close":
        src.close = close
    else:
        rc._recording.stop_error = exc
    rc.start()
    with pytest.raises(type(exc)) as ei:
        rc.stop()
    assert ei.value is exc
    assert "shutdown" in inf.calls and src.closed == 1 and rc._recording.stopped == 1
    assert not rc.is_running and not records(caplog)
    rc.stop()  # stopped: nothing runs again
    assert src.closed == 1


# --- a Python subclass of a core inference ---------------------------------------------------------------

class OwnSubmit(SemiglobalInference):
    """Replaces submit only: its futures hold NumPy arrays."""

    def submit(self, canvas_l, canvas_r):
        fut = EventFuture()
        fut.set_result(np.full(canvas_l.shape[:2], 8.0, np.float32))
        return fut


def test_a_subclass_that_replaces_submit_reaches_the_core_postprocess(caplog):
    rc = RangeChain(small_source(2), inference=OwnSubmit((64, 256)), enable_disparity=True, max_output_queue=0)
    try:
        rc.start()
        pkts = take(rc, 2, timeout=10.0)
        assert not records(caplog, "pipeline worker crashed")
        layout = rc.active_calibration.canvas_layout
        assert [p.frame_number for p in pkts] == [0, 1]
        # What the core's own postprocess makes of that array.
        expected = SemiglobalInference.postprocess(rc._inference, np.full((64, 256), 8.0, np.float32), layout)
        assert expected.shape == (layout.valid_h, layout.valid_w)
        for p in pkts:
            np.testing.assert_array_equal(p.disparity, expected)
            assert p.depth is not None and np.all(p.depth > 0)
    finally:
        rc.stop()


def test_every_catch_all_of_the_pipeline_core_lets_interruptions_through():
    # Walks every `catch (...)` of the pipeline's core: each one lets an interruption pass
    # (rethrow_if_interruption, or `throw;`), hands the error on (stores the exception for its
    # caller), or is the worker's crash frame, which ends the worker on anything. A new site that
    # swallows Ctrl-C fails here.
    root = HERE.parent.parent / "core" / "src" / "pipeline"
    if not root.is_dir():
        pytest.skip("the core's sources are not beside these tests (a staged copy)")
    sites = 0
    for path in sorted(root.glob("*.cpp")):
        text = path.read_text()
        for m in re.finditer(r"catch \(\.\.\.\) \{", text):
            depth, i = 1, m.end()
            while depth:
                depth += {"{": 1, "}": -1}.get(text[i], 0)
                i += 1
            body = text[m.end():i - 1]
            head = text[:m.start()]
            function = re.findall(r"^\S[^\n]*?(\w+)\([^\n]*\)[^\n;]*\{$", head, re.M)
            where = f"{path.name}:{head.count(chr(10)) + 1} in {function[-1] if function else '?'}"
            sites += 1
            passes = "rethrow_if_interruption()" in body or "throw;" in body
            hands_on = "std::current_exception()" in body and ("= std::current_exception()" in body
                                                               or "set_error(std::current_exception())" in body)
            crash_frame = bool(function) and function[-1] == "worker_loop"
            assert passes or hands_on or crash_frame, where
    assert sites >= 8
