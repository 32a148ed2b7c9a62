"""The blocking waits of every binding: how they take the GIL back, what they do when the
interpreter exits under them, and that Ctrl-C ends them."""
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from interrupting import interrupt_while_waiting

_TESTS = pathlib.Path(__file__).resolve().parent.parent
_BINDINGS = _TESTS.parent / "bindings"

# --- where threads take and drop the GIL ----------------------------------------------------

# Ways of taking or dropping the GIL that know nothing of the interpreter's exit: a thread coming
# back through one of them while the interpreter ends is ended from inside a call that cannot
# unwind (the process aborts) or touches a finalised interpreter (it crashes). Only the common
# layer, which implements the exit-safe guards, may use them.
_RAW_GIL = re.compile(
    r"\b(?:nb|nanobind)::gil_scoped_(?:acquire|release)\b"
    r"|\b(?:PyGILState_Ensure|PyGILState_Release|PyEval_SaveThread|PyEval_RestoreThread|PyEval_AcquireThread"
    r"|PyEval_ReleaseThread|PyEval_AcquireLock|PyEval_ReleaseLock)\s*\("
    r"|\bPy_(?:BEGIN|END)_ALLOW_THREADS\b"
    # nanobind's std::function caster calls Python under nanobind's own guard
    r"|<nanobind/stl/function\.h>")
_COMMON = {_BINDINGS / "common" / "common.hpp", _BINDINGS / "common" / "common.cpp"}


def _raw_gil_uses(text):
    code = re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)
    return [m.group(0) for m in _RAW_GIL.finditer(code)]


@pytest.mark.parametrize("snippet, found", [
    ("nb::gil_scoped_acquire gil;", True),
    ("nanobind::gil_scoped_release nogil;", True),
    ("PyGILState_STATE s = PyGILState_Ensure ();", True),
    ("Py_BEGIN_ALLOW_THREADS", True),
    ("#include <nanobind/stl/function.h>", True),
    ("py::gil_scoped_acquire gil; py::gil_scoped_release nogil;", False),
    ("// nanobind's nb::gil_scoped_acquire is not used here", False),
])
def test_the_source_scan_sees_raw_gil_calls(snippet, found):
    assert bool(_raw_gil_uses(snippet)) == found


def test_bindings_take_the_gil_only_through_the_exit_safe_guards():
    if not _BINDINGS.is_dir():
        pytest.skip("the binding sources are not beside these tests (a staged copy)")
    sources = sorted(p for p in _BINDINGS.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc"})
    assert len(sources) > 20
    offenders = {str(p.relative_to(_BINDINGS)): uses for p in sources if p not in _COMMON
                 for uses in [_raw_gil_uses(p.read_text())] if uses}
    assert offenders == {}


# --- child interpreters ---------------------------------------------------------------------

_PRELUDE = textwrap.dedent("""
    import os, sys, threading, time
    for d in ("sources", "calibration", "native", "engines"):
        sys.path.insert(0, os.path.join(%r, d))
    import numpy as np
    from calib_helpers import stereo_dict
    from nyro_camera_sdk.calibration import Calibration
""" % str(_TESTS))

# Each setup leaves the name `wait` bound to a call that blocks for long (or, for the engine
# pool, keeps the pool's workers taking the GIL for every request).
_IDLE_SOURCE = """
from nyro_camera_sdk.inference.inferences.align_passthrough import AlignPassthroughInference
from nyro_camera_sdk.pipeline.range_chain import RangeChain
import nyro_camera_sdk.pipeline.range_chain as rcm
from nyro_camera_sdk.sources.base import FrameSource
from nyro_camera_sdk.sources.types import DeviceProfile
never = threading.Event()
grabbing = threading.Event()
class Idle(FrameSource):
    active_calibration = Calibration.from_dict(stereo_dict())
    def open(self):
        return DeviceProfile(os_id='t', camera_name='t', width=2560, height=720, fps=30.0)
    def grab(self, timeout=1.0):
        grabbing.set()
        if STUCK:
            never.wait()
        return None
rc = RangeChain(Idle(), inference=AlignPassthroughInference(canvas_size=(24, 32)))
rc.start()
grabbing.wait(30)   # a stuck worker is stuck before anything is asked of it
"""

_REPLAY_PAUSED = """
from replay_media import make_recording
from nyro_camera_sdk.sources.replay_feed import ReplayFeed
import tempfile
rec = make_recording(os.path.join(tempfile.mkdtemp(), "r.mkv"), n=5)
feed = ReplayFeed(rec, "realtime")
feed.open()
feed.pause()
time.sleep(0.2)
while feed.grab(0.05) is not None:
    pass
"""

# A camera that delivers a frame every `FRAME_S` seconds (lavfi's pacing sleeps inside the read).
_LIVE_SLOW = """
import nyro_camera_sdk.sources.live_feed as lf
from live_fixtures import backend, profile
from nyro_camera_sdk.cameras import CaptureMode
lf.current_backend = backend("testsrc2=s=64x32:r=1/%g,format=yuyv422,realtime=limit=100000" % FRAME_S, "lavfi")
feed = lf.LiveFeed(profile(), CaptureMode(64, 32, 30, "YUYV", False))
feed.open()
feed.grab(5.0)          # the frame at the start
"""

_WAITS = {
    "range_chain_get": ("STUCK = False\n" + _IDLE_SOURCE, "rc.get()"),
    "command_wait": ("STUCK = True\n" + _IDLE_SOURCE + "rcm._CMD_TIMEOUT_FAST_S = 1000.0\n",
                     "rc.set_inference_control('nothing', 1)"),
    "event_wait": ("from nyro_camera_sdk.pipeline.commands import _Event\nev = _Event()\n", "ev.wait()"),
    "event_wait_timeout": ("from nyro_camera_sdk.pipeline.commands import _Event\nev = _Event()\n",
                           "ev.wait(1000.0)"),
    "future_wait": ("from nyro_camera_sdk.engines.base import EventFuture\nf = EventFuture()\n", "f.wait(None)"),
    "future_result": ("from nyro_camera_sdk.engines.base import EventFuture\nf = EventFuture()\n", "f.result()"),
    "replay_grab": (_REPLAY_PAUSED, "feed.grab(1000.0)"),
    "live_grab": ("FRAME_S = 0.5\n" + _LIVE_SLOW, "feed.grab(1000.0)"),
    "graph_runner_pool": ("import tempfile\nfrom engine_graphs import identity_model\n"
                          "from nyro_camera_sdk.engines.graph_runner import GraphRunner\n"
                          "g = GraphRunner(identity_model(os.path.join(tempfile.mkdtemp(), 'i.onnx'), [1, 4]),"
                          " num_threads=3)\n"
                          "x = np.ones((1, 4), np.float32)\n", "g.submit(x).result()"),
}


def run_child(code, timeout):
    proc = subprocess.run([sys.executable, "-c", _PRELUDE + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    return proc


@pytest.mark.parametrize("name", sorted(_WAITS))
def test_a_script_ends_cleanly_while_daemon_threads_wait(name):
    setup, call = _WAITS[name]
    body = setup + textwrap.dedent("""
        def waiter():
            while True:
                try:
                    %s
                except Exception:
                    pass
        for _ in range(3):
            threading.Thread(target=waiter, daemon=True).start()
        time.sleep(0.3)
        print("bye", flush=True)
    """ % call)
    # Before, 9 children in 10 aborted ("terminate called without an active exception") or
    # crashed after finalisation; where the threads stand at the end varies, so three children
    # of three waiting threads each.
    for _ in range(3):
        proc = run_child(body, timeout=120)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert proc.stdout.strip() == "bye"
        assert "terminate called" not in proc.stderr and "Fatal Python error" not in proc.stderr


# --- Ctrl-C ------------------------------------------------------------------------------------

_SERVER_SILENT = """
import socket
import nyro_camera_sdk.cameras.device_portal as dp
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(4)           # connections complete, nothing ever answers
dp._DEVICE_PROFILE_URL = "http://127.0.0.1:%d/api?serial_number=" % srv.getsockname()[1]
dp._REQUEST_DEADLINE_S = 1000.0
"""

_SLOW_LOG_HANDLER = """
import logging
import sys
sys.path.insert(0, os.path.join(%r, "native"))
import _nyro_testhooks as hooks
class Slow(logging.Handler):
    def emit(self, record):
        time.sleep(1000)
lg = logging.getLogger("nyro_camera_sdk.pipeline")
lg.addHandler(Slow())
lg.setLevel(logging.INFO)
""" % str(_TESTS)

_BLOCKED_RECORDER = """
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.types import RawFrame
import tempfile
never = threading.Event()
def controls():
    never.wait()
    return {}
rec = MkvRecorder(os.path.join(tempfile.mkdtemp(), "r.mkv"), 64, 32, "linux_monotonic", {"serial_number": "S"},
                  lambda: 1, controls, "")
rec.start()
import cv2
ok, jpg = cv2.imencode(".jpg", np.zeros((32, 64, 3), np.uint8))
rec.feed(RawFrame(payload=jpg.tobytes(), pts_us=0, sequence=1))
time.sleep(0.3)         # the writer is now inside the provider
"""

_INTERRUPTIBLE = {
    "replay_grab": (_REPLAY_PAUSED, "feed.grab(1000.0)"),
    "live_grab": ("FRAME_S = 1000\n" + _LIVE_SLOW, "feed.grab(1000.0)"),
    "device_info_fetch": (_SERVER_SILENT, "dp.fetch_device_profile_json('S1', timeout=1000.0)"),
    "log_delivery": (_SLOW_LOG_HANDLER, "hooks.log('nyro_camera_sdk.pipeline', logging.INFO, 'slow', [], False)"),
    "event_wait_timeout": ("from nyro_camera_sdk.pipeline.commands import _Event\nev = _Event()\n",
                           "ev.wait(1000.0)"),
    "command_wait": ("STUCK = True\n" + _IDLE_SOURCE + "rcm._CMD_TIMEOUT_FAST_S = 1000.0\n",
                     "rc.set_inference_control('nothing', 1)"),
    "recorder_stop": (_BLOCKED_RECORDER, "rec.stop()"),
}


@pytest.mark.parametrize("name", sorted(_INTERRUPTIBLE))
def test_ctrl_c_ends_a_long_wait(name):
    setup, call = _INTERRUPTIBLE[name]
    code = _PRELUDE + textwrap.dedent(setup) + textwrap.dedent("""
        import signal
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with Ctrl-C ignored
        print("waiting", flush=True)
        t0 = time.monotonic()
        try:
            %s
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted %%.1f" %% (time.monotonic() - t0), flush=True)
        os._exit(0)     # what the setup left running is not under test here
    """ % call)
    status, out, err = interrupt_while_waiting(code, 0.5)
    assert status == 0, err
    word, seconds = (out.split() + [""])[:2]
    assert word == "interrupted", err
    # The shortest of these waits (the recorder's stop) lasts 10 s; a wait that let the signal
    # lie until its end would raise only then.
    assert float(seconds) < 6.0
    assert "Exception ignored" not in err


def test_ctrl_c_raised_in_a_record_delivered_on_a_core_thread_reaches_the_main_thread(tmp_path):
    # A record logged by the pump thread: the interrupt cannot travel back through the core's log
    # call there, so it goes to the main thread as a fresh Ctrl-C instead of being lost.
    code = textwrap.dedent("""
        import logging, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with Ctrl-C ignored
        import nyro_camera_sdk.sources.live_feed as lf
        from live_fixtures import MODE, backend, make_mkv, profile
        class Interrupting(logging.Handler):
            def emit(self, record):
                if threading.current_thread() is not threading.main_thread():
                    raise KeyboardInterrupt
        logging.getLogger("nyro_camera_sdk.live_feed").addHandler(Interrupting())
        lf.current_backend = backend(str(make_mkv(%r)))
        feed = lf.LiveFeed(profile(), MODE)
        try:
            feed.open()      # the pump reaches the end of the file and warns
            time.sleep(60)
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        os._exit(0)
    """ % str(tmp_path / "ten.mkv"))
    proc = run_child(code, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "interrupted"
    assert "Exception ignored" not in proc.stderr
