"""Pipelines, directors and recorders whose parts or callbacks refer back to them are freed by the
cycle collector, and a program using them ends without nanobind's leak report."""
import gc
import os
import subprocess
import sys
import textwrap

import pytest

from fakes import CountingFilter, FakeInference, pipeline_threads, take, wait_until
from scene import small_source

from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.capture_director import CaptureDirector
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.pipeline.range_chain import RangeChain


class OwnedSemiglobal(SemiglobalInference):
    """One of the core's own inferences, with a dictionary to refer back from."""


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


def keep_error(inf, rc):
    """An error kept by the inference, whose traceback holds this frame, which holds the pipeline."""
    try:
        raise RuntimeError("kept")
    except RuntimeError as e:
        inf.kept = e


@pytest.mark.parametrize("started", [False, True], ids=["idle", "ran"])
@pytest.mark.parametrize("part", ["filter", "inference", "native-inference", "source", "inference-error"])
def test_pipeline_whose_part_refers_back_is_collected(monkeypatch, freed_check, part, started):
    filt, src = CountingFilter(), small_source(3)
    inf = OwnedSemiglobal((256, 512)) if part == "native-inference" else FakeInference()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    rc = RangeChain(src, inference=inf)
    if part == "filter":
        filt.on_apply = rc.pipeline_info          # a bound method of the pipeline
    elif part in ("inference", "native-inference"):
        inf.owner = rc
    elif part == "source":
        src.owner = rc
    else:
        keep_error(inf, rc)
    if started:
        rc.start()
        take(rc, 1)
        rc.stop()
    freed = freed_check(rc)
    del rc, filt, inf, src
    monkeypatch.undo()
    assert freed()
    assert wait_until(lambda: not pipeline_threads(), 8.0)


def test_pipeline_subclass_with_a_failing_handler_is_collected(freed_check):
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
    freed = freed_check(rc)
    del rc
    assert freed()


@pytest.mark.parametrize("via", ["providers", "source"])
def test_director_that_its_callbacks_or_source_refer_back_to_is_collected(freed_check, via):
    owner, src = Owner(), small_source(0)
    director = CaptureDirector(source=src, info_provider=owner.info, camera_controls_provider=owner.controls)
    if via == "providers":
        owner.held = director
    else:
        src.owner = director
    freed = freed_check(director)
    del owner, director, src
    assert freed()


def test_recorder_whose_providers_refer_back_is_collected(tmp_path, freed_check):
    owner = Owner()
    owner.held = MkvRecorder(str(tmp_path / "r.mkv"), 64, 32, "linux_monotonic", {"serial_number": "S"},
                             owner.t0, owner.controls, "")
    freed = freed_check(owner.held)
    del owner
    assert freed()


_PROGRAM = textwrap.dedent(r"""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from fakes import CountingFilter, FakeInference, take
    from scene import SMALL_H, SMALL_W, rig_dict, small_payload, small_source
    from nyro_camera_sdk.pipeline import range_chain
    from nyro_camera_sdk.pipeline.range_chain import RangeChain
    from nyro_camera_sdk.pipeline.recorder import MkvRecorder
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed
    from nyro_camera_sdk.sources.types import RawFrame

    out = sys.argv[2]
    profile = {"serial_number": "S", "base_calibration": rig_dict(w=SMALL_W, h=SMALL_H)}
    rec = MkvRecorder(os.path.join(out, "a.mkv"), 2 * SMALL_W, SMALL_H, "linux_monotonic", profile,
                      lambda: 1, lambda: {}, "")
    rec.start()
    for i in range(6):
        rec.feed(RawFrame(payload=small_payload(2 * SMALL_W, SMALL_H, seed=i), pts_us=40_000 * i, sequence=i + 1))
    rec.stop()

    filt = CountingFilter()
    range_chain.default_filter_chain = lambda: [filt]
    feed = ReplayFeed(os.path.join(out, "a.mkv"), "every_frame")
    rc = RangeChain(feed, inference=FakeInference(), enable_disparity=True)
    filt.on_apply = lambda: rc.is_running            # the pipeline in the filter's closure
    feed.add_fanout(lambda raw: rc.is_running)       # and in a fan-out callback of its source
    rc.start()
    rc.start_recording(os.path.join(out, "b.mkv"))
    assert len(take(rc, 3)) == 3
    rc.stop_recording()
    rc.stop()
    src = small_source(4)
    src.pipeline = RangeChain(src, inference=FakeInference())
    left_running = RangeChain(small_source(50, interval_s=0.02), inference=FakeInference())
    left_running.start()                             # the exit hooks stop this one
    print("done", flush=True)
""")


def test_program_ends_without_a_leak_report(tmp_path):
    proc = subprocess.run([sys.executable, "-c", _PROGRAM, os.path.dirname(__file__), str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
    assert "nanobind: leaked" not in proc.stderr, proc.stderr
