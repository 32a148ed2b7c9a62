"""Frame delivery: the paced pump with mailbox and fan-out, and the every-frame path."""
import gc
import threading
import time

import pytest

from replay_media import make_recording
from nyro_camera_sdk.sources.replay_feed import ReplayFeed


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    # 12 frames at 40 ms: about half a second of recording.
    return make_recording(tmp_path_factory.mktemp("rec") / "rec.mkv", n=12, step_ms=40)


def every_frame_payloads(path):
    f = ReplayFeed(path, "every_frame")
    f.open()
    out = []
    while (r := f.grab()) is not None:
        out.append(r)
    f.close()
    return out


def test_every_frame_delivers_each_frame_once_then_none(rec):
    f = ReplayFeed(rec, "every_frame")
    f.open()
    frames = [f.grab() for _ in range(12)]
    assert [r.pts_us for r in frames] == [i * 40000 for i in range(12)]
    assert [r.sequence for r in frames] == list(range(1, 13))
    assert [r.source_frame_idx for r in frames] == list(range(12))
    assert all(len(r.payload) > 100 and r.payload[:2] == b"\xff\xd8" for r in frames)
    assert f.grab() is None and f.grab() is None and not f.is_paused
    assert f.get_pump_stats() == (1, 0) == f.get_pump_stats()
    f.close()


def test_every_frame_loop_starts_again(rec):
    f = ReplayFeed(rec, "every_frame", loop=True)
    f.open()
    first = [f.grab() for _ in range(12)]
    again = f.grab()
    assert again.pts_us == 0 and again.payload == first[0].payload and again.sequence == 13
    assert again.source_frame_idx == 0
    f.close()


def test_realtime_fanout_sees_every_frame_at_the_recorded_rate(rec):
    ref = every_frame_payloads(rec)
    f = ReplayFeed(rec)
    seen, done = [], threading.Event()

    def cb(raw):
        seen.append((time.monotonic(), raw))
        if len(seen) == 12:
            done.set()

    f.add_fanout(cb)
    f.open()
    assert done.wait(20)
    frames = [r for _, r in seen]
    assert [r.payload for r in frames] == [r.payload for r in ref]
    assert [r.sequence for r in frames] == list(range(1, 13))
    # Paced to the recorded times: 11 gaps of 40 ms cannot pass faster.
    assert seen[-1][0] - seen[0][0] >= 0.44 * 0.95
    # The end of a recording without loop pauses the replay.
    deadline = time.monotonic() + 5
    while not f.is_paused and time.monotonic() < deadline:
        time.sleep(0.01)
    assert f.is_paused
    f.close()


def test_one_record_per_frame(rec):
    # Every fan-out callback and the mailbox hand out the same object for a frame, and its payload
    # is one bytes object however often it is read.
    f = ReplayFeed(rec)
    first, second = [], []
    f.add_fanout(first.append)
    f.add_fanout(lambda raw: second.append((raw, raw.payload)))
    f.open()
    deadline = time.monotonic() + 10
    while not f.is_paused and time.monotonic() < deadline:
        time.sleep(0.02)
    assert len(first) == len(second) == 12
    assert all(a is b and a.payload is p for a, (b, p) in zip(first, second))
    assert f.grab(0.5) is first[-1]
    f.close()


def test_mailbox_keeps_the_newest_and_counts_drops(rec):
    f = ReplayFeed(rec)
    f.open()
    deadline = time.monotonic() + 10
    while not f.is_paused and time.monotonic() < deadline:
        time.sleep(0.02)
    grabbed, dropped = f.get_pump_stats()
    assert (grabbed, dropped) == (12, 11)
    assert f.get_pump_stats() == (0, 0)
    last = f.grab(0.1)
    assert last.pts_us == 11 * 40000 and last.source_frame_idx == 11
    t = time.monotonic()
    assert f.grab(0.2) is None  # parked at the end: nothing more comes
    assert time.monotonic() - t >= 0.15
    f.resume()  # resume alone does not leave the park
    assert f.grab(0.3) is None
    assert f.seek_relative_us(80000) is True
    assert f.grab(2.0).pts_us == 80000
    f.close()


def test_loop_rewinds_to_the_first_frame(rec):
    f = ReplayFeed(rec, loop=True)
    seqs, pts, done = [], [], threading.Event()

    def cb(raw):
        seqs.append(raw.sequence)
        pts.append(raw.pts_us)
        if len(pts) == 15:
            done.set()

    f.add_fanout(cb)
    f.open()
    assert done.wait(20)
    f.close()
    assert pts[:15] == [i * 40000 for i in range(12)] + [0, 40000, 80000]
    assert seqs[:15] == list(range(1, 16))


def test_fanout_registration(rec, replay_log):
    f = ReplayFeed(rec)
    calls = []

    class Sink:
        def take(self, raw):
            calls.append(("take", raw.sequence))

    sink = Sink()
    f.add_fanout(sink.take)
    f.add_fanout(sink.take)

    def boom(raw):
        raise ValueError("no")

    f.add_fanout(boom)
    f.remove_fanout(sink.take)  # another handle to the same method: removes one registration
    f.remove_fanout(lambda raw: None)  # never registered: ignored
    f.open()
    deadline = time.monotonic() + 10
    while not f.is_paused and time.monotonic() < deadline:
        time.sleep(0.02)
    f.close()
    assert calls == [("take", s) for s in range(1, 13)]
    errors = [r for r in replay_log.records if r.msg == "fanout callback raised (non-fatal)"]
    assert len(errors) == 12 and all(r.exc_info for r in errors)


@pytest.mark.parametrize("opened", [False, True])
def test_a_callback_that_holds_the_feed_does_not_keep_it_alive(rec, opened):
    # The usual owner of a callback holds the feed too and registers its own method.
    freed = threading.Event()

    class Owner:
        def __init__(self, feed):
            self.feed = feed
            feed.add_fanout(self.on_frame)
            feed.add_fanout(lambda raw: self)

        def on_frame(self, raw):
            pass

        def __del__(self):
            freed.set()

    owner = Owner(ReplayFeed(rec, "every_frame"))
    if opened:
        owner.feed.open()
        owner.feed.grab()
        owner.feed.close()
    del owner
    gc.collect()
    assert freed.is_set()

def test_grab_waits_at_most_its_timeout_and_close_wakes_it(rec):
    f = ReplayFeed(rec)
    f.open()
    f.pause()
    t = time.monotonic()
    assert f.grab(0.2) is None
    assert time.monotonic() - t >= 0.15
    woke = []
    th = threading.Thread(target=lambda: woke.append(f.grab(30.0)))
    th.start()
    time.sleep(0.2)
    f.close()
    th.join(10)
    assert not th.is_alive() and woke == [None]
    with pytest.raises(RuntimeError, match="^ReplayFeed not open$"):
        f.grab(0.1)


def test_a_pause_that_meets_a_frame_in_flight_holds_it_until_resume(tmp_path):
    # The callback pauses while its frame is on the way to the mailbox, after the
    # pump's own pause check: that frame must not reach grab while paused, and it
    # is delivered after resume rather than being lost. One frame only, so that
    # no later frame can take its place in the mailbox.
    f = ReplayFeed(make_recording(tmp_path / "one.mkv", n=1))
    first = []

    def cb(raw):
        if not first:
            first.append(raw.source_frame_idx)
            f.pause()

    f.add_fanout(cb)
    f.open()
    try:
        deadline = time.monotonic() + 10
        while not first and time.monotonic() < deadline:
            time.sleep(0.01)
        assert first == [0] and f.is_paused
        assert f.grab(0.3) is None and f.get_pump_stats() == (0, 0)
        f.resume()
        got = f.grab(5.0)
        assert got is not None and got.source_frame_idx == 0
    finally:
        f.close()


def test_pacing_waits_at_most_half_a_second_per_frame(tmp_path):
    # A recording paused for 6 s: the frames after the gap each wait 0.5 s and go out early,
    # so the replay plays through in far less than the gap.
    path = make_recording(tmp_path / "gap.mkv", times_ms=[0, 40, 6040, 6080])
    f = ReplayFeed(path)
    seen, done = [], threading.Event()

    def cb(raw):
        seen.append(time.monotonic())
        if len(seen) == 4:
            done.set()

    f.add_fanout(cb)
    f.open()
    assert done.wait(20)
    f.close()
    assert seen[2] - seen[1] >= 0.5 * 0.9 and seen[3] - seen[2] >= 0.5 * 0.9
    assert seen[3] - seen[0] < 3.0
