"""What the project's recorder writes, a replay delivers: payload bytes, times,
sequence numbers, clock anchors, the device profile and both histories."""
import pytest

from calib_helpers import K_LEFT, stereo_dict
from replay_media import make_recording
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.replay_feed import ReplayFeed
from nyro_camera_sdk.sources.types import RawFrame


def cal_at(fx):
    K = [row[:] for row in K_LEFT]
    K[0][0] = fx
    return stereo_dict(K_l=K)


@pytest.fixture(scope="module")
def jpegs(tmp_path_factory):
    src = make_recording(tmp_path_factory.mktemp("src") / "src.mkv", n=12, size=(64, 32))
    f = ReplayFeed(src, "every_frame")
    f.open()
    out = [f.grab().payload for _ in range(12)]
    f.close()
    return out


# Source times (µs): a start offset, 40 ms steps, and two frames inside one
# millisecond (frames 6 and 7) as a camera delivers them in a burst.
SOURCE_US = [5_000_000 + 40_000 * i for i in range(7)] + [5_240_300] + [5_000_000 + 40_000 * i for i in range(8, 12)]


@pytest.fixture(scope="module")
def recorded(tmp_path_factory, jpegs):
    from nyro_camera_sdk.cameras.nyro_arden import NYRO_ARDEN
    path = tmp_path_factory.mktemp("rt") / "rt.mkv"
    profile = {"serial_number": "SN-7", "sku": NYRO_ARDEN.skus[0], "model_name": "Arden",
               "base_calibration": cal_at(700.0)}
    snapshots = iter([{"exposure": 200.0, "gain": 2.0}] + [{"exposure": 300.0, "gain": 3.0}] * 1000)
    rec = MkvRecorder(path, 64, 32, "linux_monotonic", profile, lambda: 987654321, lambda: next(snapshots),
                      "640x360@30/MJPG/stereo", camera_controls={"exposure": 100.0, "gain": 1.0},
                      camera_name="Cam", camera_serial="SN-7", fps_target=25.0)
    rec.start()
    for i, (payload, t) in enumerate(zip(jpegs, SOURCE_US)):
        rec.feed(RawFrame(payload=payload, pts_us=t, sequence=i + 1))
        if i == 4:
            rec.write_calibration_update(cal_at(710.0), t)
        if i == 9:
            rec.write_calibration_update(cal_at(720.0), t)
    result = rec.stop()
    assert result.frames == 12 and result.dropped == 0
    return path, profile


def test_every_frame_replay_gives_back_what_was_recorded(recorded, jpegs):
    path, profile = recorded
    f = ReplayFeed(path, "every_frame")
    assert f._embedded_device_profile == profile
    assert f.base_calibration.to_dict() == f.base_calibration.__class__.from_dict(cal_at(700.0)).to_dict()
    info = f.open()
    assert (info.camera_name, info.camera_serial, info.sku, info.width, info.height, info.fps) == (
        "Arden", "SN-7", profile["sku"], 64, 32, 25.0)
    assert (f.fourcc, f.mode_slug, f.t0_monotonic_ns, f.clock_domain) == (
        "MJPG", "640x360@30/MJPG/stereo", 987654321, "linux_monotonic")
    assert f.t0_utc_ns > 0
    assert f.camera_controls_snapshot == {"exposure": 100.0, "gain": 1.0}
    frames, cals = [], []
    while (r := f.grab()) is not None:
        frames.append(r)
        cals.append(f.active_calibration)
    # Times relative to the first frame, stored in milliseconds.
    expected_us = [round((t - SOURCE_US[0]) / 1000) * 1000 for t in SOURCE_US]
    assert [r.pts_us for r in frames] == expected_us
    assert [r.payload for r in frames] == jpegs
    assert [r.sequence for r in frames] == list(range(1, 13))
    assert [r.source_frame_idx for r in frames] == list(range(12))
    assert f._frame_pts == expected_us
    # The calibration updates take effect at the frames they were written with.
    base = f.base_calibration
    assert all(c is base for c in cals[:4])
    assert all(c is cals[4] for c in cals[4:9]) and cals[4]._K_left[0, 0] == 710.0
    assert all(c is cals[9] for c in cals[9:]) and cals[9]._K_left[0, 0] == 720.0
    # The seed and the first snapshot share time 0: the snapshot is in force
    # (the recorder took no second one within its 1 s spacing).
    rows = {c.name: c.current_value for c in f.list_camera_controls()}
    assert (rows["exposure"], rows["gain"]) == (200.0, 2.0) and len(rows) == 13
    f.close()


def test_steps_over_the_recorders_shared_millisecond(recorded, jpegs):
    path, _ = recorded
    f = ReplayFeed(path)
    f.pause()
    f.open()
    got = []
    for _ in range(12):
        f.step_one_forward()
        r = f.grab(3.0)
        got.append((r.source_frame_idx, r.payload))
    assert got == list(enumerate(jpegs))
    f.close()
