"""A recording read back through the project's own demuxer (ReplayFeed), and a replay
recorded again through CaptureDirector."""
import pytest

from nyro_camera_sdk.pipeline.capture_director import CaptureDirector
from nyro_camera_sdk.pipeline.recorder import MkvRecorder

from recording_helpers import make_jpegs, needs_ffmpeg, raw

replay_feed = pytest.importorskip("nyro_camera_sdk.sources.replay_feed")
pytestmark = needs_ffmpeg

DOC = {"serial_number": "SN-9", "sku": None, "model_name": "Caméra", "base_calibration": {}}


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    jpegs = make_jpegs(tmp_path_factory.mktemp("jpegs"), 30, size="64x32")
    path = tmp_path_factory.mktemp("orig") / "orig.mkv"
    rec = MkvRecorder(str(path), 64, 32, "linux_monotonic", DOC, lambda: 123_000, lambda: {},
                      "32x32@30/MJPG/stereo", camera_controls={"gain": 1.0}, camera_name="Caméra",
                      camera_serial="SN-9")
    rec.start()
    for i, j in enumerate(jpegs):
        rec.feed(raw(j, 7_000_000 + i * 33_333, i + 1))
    assert rec.stop().frames == 30
    return path, jpegs


def read_all(path):
    feed = replay_feed.ReplayFeed(str(path), "every_frame")
    info = feed.open()
    frames = []
    while (r := feed.grab()) is not None:
        frames.append(r)
    feed.close()
    return feed, info, frames


def test_replay_reads_what_was_recorded(original):
    path, jpegs = original
    feed, info, frames = read_all(path)
    assert [f.payload for f in frames] == jpegs
    # Key frames from time 0, on the container's millisecond grid.
    assert [f.pts_us for f in frames] == [round(i * 33.333) * 1000 for i in range(30)]
    assert feed._embedded_device_profile == DOC
    assert (info.camera_name, info.camera_serial, info.width, info.height) == ("Caméra", "SN-9", 64, 32)
    assert (feed.t0_monotonic_ns, feed.mode_slug, feed.fourcc) == (123_000, "32x32@30/MJPG/stereo", "MJPG")


def test_a_replay_recorded_again(tmp_path, original):
    path, jpegs = original
    feed = replay_feed.ReplayFeed(str(path), "every_frame")
    info = feed.open()
    director = CaptureDirector(source=feed, info_provider=lambda: info, camera_controls_provider=lambda: {})
    with pytest.raises(ValueError, match="it is the file the source is replaying"):
        director.start(path, device_profile_payload=dict(feed._embedded_device_profile))
    out = tmp_path / "again.mkv"
    director.start(out, device_profile_payload=dict(feed._embedded_device_profile))
    while (r := feed.grab()) is not None:
        director.feed_worker_rate(r)
    result = director.stop()
    feed.close()
    assert (result.frames, result.dropped) == (30, 0)
    again, _, frames = read_all(out)
    assert [f.payload for f in frames] == jpegs
    assert [f.pts_us for f in frames] == [round(i * 33.333) * 1000 for i in range(30)]
    assert again._embedded_device_profile == DOC and again.t0_monotonic_ns == 123_000
    # The original is untouched by the refused attempt.
    assert read_all(path)[2][0].payload == jpegs[0]
