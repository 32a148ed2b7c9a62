"""The pipeline over a real recording: seek targets, stepping, and the calibration history
the replay carries, taken in each replay calibration mode."""
import pytest

from fakes import CountingFilter, FakeInference, take, wait_until
from scene import SMALL_H, SMALL_W, rig_dict, small_payload

from nyro_camera_sdk.pipeline import range_chain
from nyro_camera_sdk.pipeline.range_chain import RangeChain
from nyro_camera_sdk.sources.replay_feed import ReplayFeed
from nyro_camera_sdk.sources.types import RawFrame

recorder = pytest.importorskip("nyro_camera_sdk.pipeline.recorder")

N, STEP_US, T0_MONO = 30, 40_000, 5_000_000_000
UPDATES = {10: (50.0, 0.5), 20: (45.0, 0.25)}  # frame -> (left focal length, rectify_alpha)


def cal_dict(focal=None, alpha=None):
    d = rig_dict(w=SMALL_W, h=SMALL_H)
    if focal is not None:
        d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["f"]["val"] = focal
    if alpha is not None:
        d["rectify_alpha"] = alpha
    return d


def focal_and_alpha(cal):
    d = cal.to_dict()
    return d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["f"]["val"], d["rectify_alpha"]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    from nyro_camera_sdk.cameras.nyro_arden import NYRO_ARDEN
    path = tmp_path_factory.mktemp("replay") / "rec.mkv"
    profile = {"serial_number": "SN-1", "sku": NYRO_ARDEN.skus[0], "model_name": "Arden",
               "base_calibration": cal_dict()}
    rec = recorder.MkvRecorder(path, 2 * SMALL_W, SMALL_H, "linux_monotonic", profile, lambda: T0_MONO,
                               lambda: {}, "128x24@25/MJPG/stereo", camera_controls={}, camera_name="Cam",
                               camera_serial="SN-1", fps_target=25.0)
    rec.start()
    for i in range(N):
        rec.feed(RawFrame(payload=small_payload(2 * SMALL_W, SMALL_H, seed=i), pts_us=STEP_US * i, sequence=i + 1))
        if i in UPDATES:
            rec.write_calibration_update(cal_dict(*UPDATES[i]), STEP_US * i)
    assert rec.stop().frames == N
    return path


@pytest.fixture
def chain(recording, monkeypatch):
    filt = CountingFilter()
    monkeypatch.setattr(range_chain, "default_filter_chain", lambda: [filt])
    feed = ReplayFeed(recording, "every_frame")
    rc = RangeChain(feed, inference=FakeInference(), max_output_queue=0)
    yield rc, feed, filt
    rc.stop()


def first_pts_after_seek(recording, target_us):
    """Where the feed itself lands for a seek to target_us."""
    f = ReplayFeed(recording, "every_frame")
    f.open()
    try:
        assert f.seek_relative_us(target_us) is True
        return f.grab(3.0).pts_us
    finally:
        f.close()


@pytest.mark.parametrize("kwargs, target_us", [
    (dict(relative_us=400_000.7), 400_000),
    (dict(monotonic_ns=T0_MONO + 400_000_999), 400_000),
    (dict(utc_ns=800_000_000), 800_000),  # added to the recording's UTC anchor below
    (dict(fraction=0.5), 580_000),
    (dict(fraction=1.5), 1_160_000),
    (dict(fraction=-0.5), 0),
    (dict(fraction=float("nan")), 1_160_000),
])
def test_seek_targets_on_a_recording(chain, recording, kwargs, target_us):
    rc, feed, filt = chain
    rc.start()
    # Played to the end, the packets left unread; paused, a seek shows the one frame it lands on.
    assert wait_until(lambda: rc._output_qsize == N)
    rc.pause()
    assert feed.duration_us == 1_160_000
    if "utc_ns" in kwargs:
        kwargs = dict(utc_ns=feed.t0_utc_ns + kwargs["utc_ns"])
    resets = filt.resets
    rc.seek(**kwargs)
    assert rc._output_qsize <= 1  # nothing from before the seek
    p = take(rc, 1)[0]
    assert p.frame_number == 0
    assert p.pts_us == first_pts_after_seek(recording, target_us)
    # Once, even where the seek also brings another calibration in.
    assert filt.resets == resets + 1
    assert rc.get(timeout=0.3) is None


def test_step_keeps_the_numbering(chain):
    rc, feed, filt = chain
    rc.start()
    assert len(take(rc, N)) == N
    # Paused first: a seek made before the pause would let the worker run on
    # past the calibration change at frame 10, and the step back would then
    # bring another calibration in.
    rc.pause()
    rc.seek(relative_us=0)
    first = take(rc, 1)[0]
    assert (first.frame_number, first.source_frame_idx) == (0, 0)
    resets = filt.resets
    rc.step_replay()
    nxt = take(rc, 1)[0]
    assert nxt.frame_number > first.frame_number and nxt.source_frame_idx == first.source_frame_idx + 1
    assert filt.resets == resets


@pytest.mark.parametrize("mode, expect", [
    ("all", [(None, None), UPDATES[10], UPDATES[20]]),
    ("exclude_controls", [(None, None), (UPDATES[10][0], None), (UPDATES[20][0], None)]),
    ("none", [(None, None)] * 3),
])
def test_replay_calibration_modes(chain, mode, expect):
    rc, feed, _ = chain
    rc.set_pipeline_control("replay_calibration_mode", mode)
    base = rc.base_calibration
    base_focal, base_alpha = focal_and_alpha(base)
    base_dict = base.to_dict()
    rc.start()
    rc.pause()
    seen = []
    for target in (5, 15, 25):
        rc.seek(relative_us=STEP_US * target)
        take(rc, 1)
        focal, alpha = expect[len(seen)]
        seen.append(focal_and_alpha(rc.active_calibration) ==
                    (base_focal if focal is None else focal, base_alpha if alpha is None else alpha))
    assert seen == [True] * 3
    assert rc.base_calibration.to_dict() == base_dict
    if mode == "none":
        assert rc.calibration_override is None


def replay_all(path):
    """(payload, pts_us, focal length in force) of every frame of a recording."""
    f = ReplayFeed(path, "every_frame")
    f.open()
    out = []
    try:
        while (r := f.grab(3.0)) is not None:
            out.append((r.payload, r.pts_us, focal_and_alpha(f.active_calibration)[0]))
    finally:
        f.close()
    return out


def test_recording_while_replaying(chain, recording, tmp_path):
    # Stepped frame by frame, with calibration patches at known frames; the new file
    # must give back the same frames and hold each patch at the frame it was made on.
    from recording_helpers import text_packets
    rc, feed, _ = chain
    rc.set_pipeline_control("replay_calibration_mode", "none")
    patches = {8: 61.0, 17: 62.0}
    out = tmp_path / "again.mkv"
    rc.start()
    rc.pause()
    rc.start_recording(out)
    rc.seek(relative_us=0)
    got = [take(rc, 1)[0]]
    for i in range(1, N):
        if i - 1 in patches:
            rc.update_calibration(cal_dict(patches[i - 1]))
        rc.step_replay()
        got += take(rc, 1)
    assert [p.source_frame_idx for p in got] == list(range(N))
    assert [p.frame_number for p in got] == list(range(N))
    result = rc.stop_recording()
    assert result.frames == N

    original, again = replay_all(recording), replay_all(out)
    assert [(a[0], a[1]) for a in again] == [(o[0], o[1]) for o in original]
    base_focal = focal_and_alpha(rc.base_calibration)[0]
    expect, focal = [], base_focal
    for i in range(N):
        focal = patches.get(i, focal)
        expect.append(focal)
    assert [a[2] for a in again] == expect
    track = text_packets(out, "calibration")
    assert [t for t, _ in track] == [STEP_US * i // 1000 for i in patches]
