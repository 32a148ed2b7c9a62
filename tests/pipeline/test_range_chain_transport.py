"""Seek, step and pause through the pipeline, with a seekable Python stand-in for a replay."""
import threading

import pytest

from fakes import CountingFilter, FakeInference, take, wait_until
from scene import SMALL_H, SMALL_W, ListSource, rig_calibration, small_payload

from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain

T0_MONO, T0_UTC = 5_000_000_000, 1_700_000_000_000_000_000


class Seekable(ListSource):
    """Plays its frames again from any position; pausable; anchored; 10 s long."""

    is_seekable = True
    is_pausable = True
    duration_us = 10_000_000
    t0_monotonic_ns = T0_MONO
    t0_utc_ns = T0_UTC

    def __init__(self, n=200):
        self.all = [small_payload(2 * SMALL_W, SMALL_H, seed=i % 7) for i in range(n)]
        super().__init__(list(self.all), 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H),
                         interval_s=0.005)
        self.seeks, self.steps = [], []
        self.paused = False

    def seek_relative_us(self, pts_us):
        self.seeks.append(pts_us)
        with self._lock:
            self.payloads = list(self.all)

    def step_one_forward(self):
        self.steps.append("forward")

    def step_one_backward(self):
        self.steps.append("backward")

    @property
    def is_paused(self):
        return self.paused

    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False


@pytest.fixture
def seekable(monkeypatch):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    src = Seekable()
    rc = RangeChain(src, inference=FakeInference(), max_output_queue=0)
    yield rc, src, filt
    rc.stop()


@pytest.mark.parametrize("kwargs, target", [
    (dict(relative_us=2.9), 2),
    (dict(relative_us=-2.9), -2),
    (dict(relative_us=7, fraction=0.5), 7),
    (dict(monotonic_ns=T0_MONO - 1), -1),
    (dict(monotonic_ns=T0_MONO + 999), 0),
    (dict(monotonic_ns=T0_MONO + 1000, utc_ns=T0_UTC + 5000), 1),
    (dict(utc_ns=T0_UTC + 5000), 5),
    (dict(fraction=1.5), 10_000_000),
    (dict(fraction=-0.2), 0),
    (dict(fraction=float("nan")), 10_000_000),
    (dict(fraction=0.25), 2_500_000),
])
def test_seek_targets(seekable, kwargs, target):
    rc, src, _ = seekable
    rc.start()
    rc.seek(**kwargs)
    assert src.seeks == [target]


def test_seek_restarts_numbering_and_empties_the_queue(seekable):
    rc, src, filt = seekable
    rc.start()
    assert wait_until(lambda: rc._output_qsize >= 5)
    resets = filt.resets
    drops = rc.metrics.output_drops
    rc.seek(relative_us=0)
    assert filt.resets >= resets + 1
    first = take(rc, 1)[0]
    assert first.frame_number == 0
    assert rc.metrics.output_drops == drops


@pytest.mark.parametrize("answer, ok", [(None, True), (True, True), (False, False), (0, False)])
def test_seek_answer_of_the_source(monkeypatch, answer, ok):
    # A source that says its seek failed keeps its position: the caller hears of it
    # and the numbering goes on; one that returns nothing is taken at its word.
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [])

    class Answering(Seekable):
        def seek_relative_us(self, pts_us):
            super().seek_relative_us(pts_us)
            return answer

    rc = RangeChain(Answering(), inference=FakeInference(), max_output_queue=0)
    try:
        rc.start()
        assert len(take(rc, 3)) == 3
        if ok:
            rc.seek(relative_us=0)
            assert take(rc, 1)[0].frame_number == 0
        else:
            n = rc._frame_number
            with pytest.raises(RuntimeError, match="^seek failed$"):
                rc.seek(relative_us=0)
            assert rc._frame_number >= n > 0
            assert rc.is_running and take(rc, 1)[0].frame_number >= n
    finally:
        rc.stop()


def test_step_keeps_numbering_and_queue(seekable):
    rc, src, filt = seekable
    rc.start()
    assert wait_until(lambda: rc._output_qsize >= 3)
    resets = filt.resets
    n = rc._frame_number
    rc.step_replay()
    rc.step_replay("backward")
    assert src.steps == ["forward", "backward"]
    assert filt.resets == resets and rc._frame_number >= n and rc._output_qsize >= 3


def test_transport_errors_on_the_callers_thread():
    src = ListSource([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
    rc = RangeChain(src, inference=FakeInference())
    with pytest.raises(RuntimeError, match="source is not seekable"):
        rc.seek()
    with pytest.raises(ValueError, match="direction must be 'forward' or 'backward', got 'sideways'"):
        rc.step_replay("sideways")
    with pytest.raises(RuntimeError, match="source is not seekable"):
        rc.step_replay()
    assert rc._cmd_queue.qsize() == 0


@pytest.mark.parametrize("kwargs, error, match", [
    ({}, ValueError, "seek requires one of monotonic_ns/utc_ns/relative_us/fraction"),
    (dict(monotonic_ns=1), RuntimeError, "source has no monotonic anchor"),
    (dict(utc_ns=1), RuntimeError, "source has no UTC anchor"),
    (dict(relative_us="soon"), ValueError, None),
])
def test_seek_argument_errors(kwargs, error, match):
    class NoAnchors(Seekable):
        t0_monotonic_ns = None
        t0_utc_ns = None

    rc = RangeChain(NoAnchors(), inference=FakeInference())
    with pytest.raises(error, match=match):
        rc.seek(**kwargs)
    assert rc._cmd_queue.qsize() == 0


def test_pause_freezes_the_metrics_and_resume_resets_them(seekable):
    rc, src, _ = seekable
    rc.start()
    take(rc, 3)
    rc.pause()
    assert rc.is_paused is True and rc.is_pausable is True
    take(rc, 2)  # the worker has seen the pause by now
    frozen = rc.metrics
    take(rc, 3)  # frames still flow from this stand-in; their figures do not count
    assert rc.metrics == frozen
    rc.resume()
    assert rc.is_paused is False
    assert wait_until(lambda: rc.metrics != frozen)
