"""Logging, threads, errors and futures crossing between the core and Python."""
import logging
import os
import subprocess
import sys
import threading

import pytest

from nyro_camera_sdk import get_cache_dir, set_cache_dir
from nyro_camera_sdk.engines.base import EventFuture, InferenceFuture

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native"))
import _nyro_testhooks as hooks  # noqa: E402


def test_log_records_keep_template_and_arguments_apart(caplog):
    caplog.set_level(logging.DEBUG, logger="nyro_camera_sdk.pipeline")
    hooks.log("nyro_camera_sdk.pipeline", logging.WARNING, "decode failed (frame %d) %s %.1f", [7, "x", 2.5], False)
    (rec,) = [r for r in caplog.records if r.name == "nyro_camera_sdk.pipeline"]
    assert rec.msg == "decode failed (frame %d) %s %.1f"
    assert rec.args == (7, "x", 2.5)
    assert rec.levelno == logging.WARNING
    assert rec.getMessage() == "decode failed (frame 7) x 2.5"


def test_log_record_carries_the_exception(caplog):
    caplog.set_level(logging.ERROR, logger="nyro_camera_sdk.recorder")
    hooks.log("nyro_camera_sdk.recorder", logging.ERROR, "metadata mux failed (non-fatal)", [], True)
    (rec,) = caplog.records
    assert isinstance(rec.exc_info[1], ValueError) and str(rec.exc_info[1]) == "core failure"


def test_disabled_level_is_not_emitted(caplog):
    caplog.set_level(logging.WARNING, logger="nyro_camera_sdk.live_feed")
    hooks.log("nyro_camera_sdk.live_feed", logging.DEBUG, "quiet", [], False)
    assert not caplog.records


def test_python_exception_from_a_core_thread_is_the_same_object():
    err = KeyError("mine")
    seen = {}

    def callback():
        seen["thread"] = threading.current_thread()
        raise err

    with pytest.raises(KeyError) as info:
        hooks.call_on_core_thread(callback, "nyro-test-thread")
    assert info.value is err
    assert seen["thread"].name == "nyro-test-thread" and seen["thread"].daemon


def test_core_threads_are_named_daemon_python_threads():
    s = hooks.start_sleeper("nyro-test-sleeper")
    try:
        names = {t.name: t for t in threading.enumerate()}
        assert "nyro-test-sleeper" in names and names["nyro-test-sleeper"].daemon
        assert s.join(0.01) is False and s.is_alive
    finally:
        s.release()
    assert s.join(5.0) is True and not s.is_alive


def test_a_thread_left_running_does_not_block_exit():
    code = (
        "import sys; sys.path.insert(0, %r); import _nyro_testhooks as h\n"
        "s = h.start_sleeper('nyro-left-running')\n"
        "assert s.join(0.01) is False\n"
        "print('bye')\n" % os.path.join(os.path.dirname(__file__), "..", "native")
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "bye"


def test_event_future_from_python_threads():
    f = EventFuture()
    assert isinstance(f, InferenceFuture)
    assert not f.done() and f.wait(timeout=0.01) is False
    t = threading.Thread(target=lambda: f.set_result([1, 2]))
    t.start()
    assert f.wait(timeout=5.0) is True
    t.join()
    assert f.result() == [1, 2]
    err = RuntimeError("engine failed")
    g = EventFuture()
    g.set_error(err)
    with pytest.raises(RuntimeError) as info:
        g.result()
    assert info.value is err


def test_cache_dir_default_and_override(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    set_cache_dir(None)
    assert get_cache_dir() == tmp_path / "nyro_sdk_cache"
    set_cache_dir(tmp_path / "elsewhere")
    try:
        assert get_cache_dir() == tmp_path / "elsewhere"
    finally:
        set_cache_dir(None)
