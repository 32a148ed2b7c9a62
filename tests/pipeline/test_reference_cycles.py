"""Pipelines, directors and recorders whose parts or callbacks refer back to them are freed by the
cycle collector, and a program using them ends without nanobind's leak report."""
import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

from fakes import CountingFilter, FakeInference, pipeline_threads, take, wait_until
from scene import small_source

from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.capture_director import CaptureDirector
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.pipeline.range_chain import RangeChain


class Owner:
    """Holds an object and hands out bound methods of itself as its callbacks."""

    def __init__(self):
        self.held = None

    def info(self):
        return None

    def controls(self):
        return {}

    def t0(self):
        return 1


def collected(alive):
    gc.collect()
    return alive() is None


def keep_error(inf, rc):
    """An error kept by the inference, whose traceback holds this frame, which holds the pipeline."""
    try:
        raise RuntimeError("kept")
    except RuntimeError as e:
        inf.kept = e


@pytest.mark.parametrize("started", [False, True], ids=["idle", "ran"])
@pytest.mark.parametrize("part", ["filter", "inference", "source", "inference-error"])
def test_pipeline_whose_part_refers_back_is_collected(monkeypatch, part, started):
    filt, inf, src = CountingFilter(), FakeInference(), small_source(3)
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    rc = RangeChain(src, inference=inf)
    if part == "filter":
        filt.on_apply = rc.pipeline_info          # a bound method of the pipeline
    elif part == "inference":
        inf.owner = rc
    elif part == "source":
        src.owner = rc
    else:
        keep_error(inf, rc)
    if started:
        rc.start()
        take(rc, 1)
        rc.stop()
    alive = weakref.ref(rc)
    del rc, filt, inf, src
    monkeypatch.undo()
    assert collected(alive)
    assert wait_until(lambda: not pipeline_threads(), 8.0)


def test_pipeline_subclass_with_a_failing_handler_is_collected():
    class Mine(RangeChain):
        def _handle_set_filter(self, cmd):
            raise KeyError("refused here")

    rc = Mine(small_source(0), inference=FakeInference())
    rc.start()
    try:
        with pytest.raises(KeyError, match="refused here"):
            rc.set_filter_control("speckle", "enabled", True)
    finally:
        rc.stop()
    alive = weakref.ref(rc)
    del rc
    assert collected(alive)


@pytest.mark.parametrize("via", ["providers", "source"])
def test_director_that_its_callbacks_or_source_refer_back_to_is_collected(via):
    owner, src = Owner(), small_source(0)
    director = CaptureDirector(source=src, info_provider=owner.info, camera_controls_provider=owner.controls)
    if via == "providers":
        owner.held = director
    else:
        src.owner = director
    alive = weakref.ref(owner)
    del owner, director, src
    assert collected(alive)


def test_recorder_whose_providers_refer_back_is_collected(tmp_path):
    owner = Owner()
    owner.held = MkvRecorder(str(tmp_path / "r.mkv"), 64, 32, "linux_monotonic", {"serial_number": "S"},
                             owner.t0, owner.controls, "")
    alive = weakref.ref(owner)
    del owner
    assert collected(alive)


_PROGRAM = textwrap.dedent(r"""
    import sys
    sys.path.insert(0, sys.argv[1])
    from fakes import CountingFilter, FakeInference, take
    from scene import small_source
    from nyro_camera_sdk.pipeline import range_chain
    from nyro_camera_sdk.pipeline.range_chain import RangeChain

    filt = CountingFilter()
    range_chain.default_filter_chain = lambda: [filt]
    src = small_source(4)
    rc = RangeChain(src, inference=FakeInference(), enable_disparity=True)
    filt.on_apply = lambda: rc.is_running            # the pipeline in the filter's closure
    src.pipeline = rc
    rc.start()
    assert len(take(rc, 2)) == 2
    rc.stop()
    left_running = RangeChain(small_source(50, interval_s=0.02), inference=FakeInference())
    left_running.start()                             # the exit hooks stop this one
    print("done", flush=True)
""")


def test_program_ends_without_a_leak_report():
    proc = subprocess.run([sys.executable, "-c", _PROGRAM, os.path.dirname(__file__)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert "nanobind: leaked" not in proc.stderr, proc.stderr
