"""Pause, resume, seek and exact single-frame steps, in both replay modes."""
import time

import pytest

from replay_media import make_recording
from nyro_camera_sdk.sources.replay_feed import ReplayFeed

# Pairs of frames share a millisecond, as a recorder writes frames that arrive
# within one: 0, 0, 33, 33, 66, 66, ...
SHARED = [(i // 2) * 33 for i in range(12)]


@pytest.fixture(scope="module")
def rec(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("t") / "t.mkv", n=12, step_ms=40)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("s") / "s.mkv", times_ms=SHARED)


def reference(path):
    f = ReplayFeed(path, "every_frame")
    f.open()
    out = []
    while (r := f.grab()) is not None:
        out.append(r)
    f.close()
    return out


def grab_one(f, timeout=3.0):
    """The next frame a paused feed lets through (realtime or every_frame)."""
    if f._replay_mode == "every_frame":
        return f.grab()
    return f.grab(timeout)


def nothing_more(f):
    return f.grab(0.3) is None if f._replay_mode == "realtime" else f.grab() is None


@pytest.mark.parametrize("mode", ["realtime", "every_frame"])
def test_steps_give_exact_indices_while_paused(rec, mode, replay_log):
    ref = reference(rec)
    f = ReplayFeed(rec, mode)
    f.pause()  # before open: the pump delivers nothing on its own
    f.open()
    assert nothing_more(f)
    f.step_one_forward()  # before any frame: frame 0
    r = grab_one(f)
    assert (r.source_frame_idx, r.pts_us, r.payload) == (0, 0, ref[0].payload)
    assert nothing_more(f)
    f.step_one_forward()
    f.step_one_forward()  # two steps without a grab: two positions on
    r = grab_one(f)
    assert (r.source_frame_idx, r.payload) == (2, ref[2].payload)
    f.step_one_backward()
    r = grab_one(f)
    assert (r.source_frame_idx, r.payload) == (1, ref[1].payload)
    assert nothing_more(f)
    f.step_one_backward()
    assert grab_one(f).source_frame_idx == 0
    replay_log.clear()
    f.step_one_backward()  # at the first frame: only the debug line
    assert [(r.levelname, r.msg) for r in replay_log.records] == [("DEBUG", "step_one_backward: already at first frame")]
    assert nothing_more(f) and f._current_idx == 0
    f.close()
    with pytest.raises(RuntimeError, match="^ReplayFeed not open$"):
        f.step_one_forward()


@pytest.mark.parametrize("mode", ["realtime", "every_frame"])
def test_steps_across_frames_sharing_a_time_stamp(shared, mode):
    ref = reference(shared)
    assert [r.pts_us for r in ref] == [t * 1000 for t in SHARED]
    assert [r.source_frame_idx for r in ref] == list(range(12))  # each frame its own index
    f = ReplayFeed(shared, mode)
    f.pause()
    f.open()
    assert f._frame_pts == [t * 1000 for t in SHARED]
    got = []
    for _ in range(12):
        f.step_one_forward()
        r = grab_one(f)
        got.append((r.source_frame_idx, r.payload))
    assert got == [(i, ref[i].payload) for i in range(12)]
    f.step_one_forward()  # at the last frame
    assert nothing_more(f)
    back = []
    for _ in range(11):
        f.step_one_backward()
        r = grab_one(f)
        back.append((r.source_frame_idx, r.payload))
    assert back == [(i, ref[i].payload) for i in range(10, -1, -1)]
    f.close()


@pytest.mark.parametrize("mode", ["realtime", "every_frame"])
def test_paused_seek_gives_exactly_the_target_frame(rec, mode):
    f = ReplayFeed(rec, mode)
    f.pause()
    f.open()
    for target in (200000, 80000, 399000, 0, 440000, 120000):
        assert f.seek_relative_us(target) is True
        r = grab_one(f)
        assert r is not None and r.pts_us == (target // 40000) * 40000
        assert nothing_more(f)
    f.close()


def test_seek_while_playing_never_delivers_a_stale_frame(tmp_path):
    # A long recording played while the consumer seeks back to the start over
    # and over: the first frame after each seek comes from the new position.
    path = make_recording(tmp_path / "long.mkv", n=90, step_ms=10)
    f = ReplayFeed(path, loop=True)
    f.open()
    for _ in range(25):
        time.sleep(0.03)
        assert f.seek_relative_us(0) is True
        r = f.grab(3.0)
        assert r is not None and r.pts_us <= 30000, r.pts_us
    f.close()


def test_pause_resume_realtime(rec):
    f = ReplayFeed(rec)
    f.open()
    assert f.grab(3.0) is not None
    f.pause()
    assert f.is_paused
    time.sleep(0.1)
    assert f.grab(0.2) is None
    f.resume()
    assert not f.is_paused
    r = f.grab(3.0)
    assert r is not None
    f.close()


def test_failed_seek_reports_false_and_changes_nothing(rec, replay_log):
    f = ReplayFeed(rec, "every_frame")
    f.open()
    f.grab()
    gen = f._demux_generation
    assert f.seek_relative_us(float("nan")) is False
    errors = [r for r in replay_log.records if r.msg == "seek failed"]
    assert len(errors) == 1 and errors[0].exc_info
    assert f._demux_generation == gen
    assert f.grab().pts_us == 40000  # still reading from where it was
    f.close()


def test_seek_targets_and_emitted_time(rec):
    f = ReplayFeed(rec, "every_frame")
    f.open()
    assert f.seek_relative_us(-5000) is True and f._last_emitted_pts_us == 0
    assert f.grab().pts_us == 0
    assert f.seek_relative_us(120000.9) is True and f._last_emitted_pts_us == 120000
    assert f.grab().pts_us == 120000
    # A step right after a seek counts from the frame delivered before it.
    f.seek_relative_us(400000)
    f.step_one_forward()
    assert f.grab().source_frame_idx == 4
    f.close()


def test_end_of_recording_then_step_back(rec):
    f = ReplayFeed(rec)
    f.open()
    deadline = time.monotonic() + 10
    while not f.is_paused and time.monotonic() < deadline:
        time.sleep(0.02)
    assert f.is_paused
    f.grab(0.1)
    f.step_one_backward()
    r = f.grab(3.0)
    assert r.source_frame_idx == 10
    assert f.grab(0.3) is None and f.is_paused
    f.close()
