"""CaptureDirector over small frame sources that keep the source contract: a live
one (fan-out from its pump) and a replay-like one (frames taken by the worker)."""
import pathlib
import threading
import time

import pytest

from nyro_camera_sdk.pipeline.capture_director import CaptureDirector
from nyro_camera_sdk.pipeline.types import RecordingResult
from nyro_camera_sdk.sources.types import DeviceProfile

from recording_helpers import make_jpegs, matroska_tags_and_attachments, needs_ffmpeg, packets, raw, text_packets, video_bytes

pytestmark = needs_ffmpeg

DOC = {"serial_number": "S1", "sku": None, "model_name": "m", "base_calibration": {}}


class Source:
    """The parts of a frame source the director uses; `emit` is the pump."""

    def __init__(self, live, fourcc="MJPG", slug="64x32@30/MJPG"):
        self.is_live = live
        self.fourcc = fourcc
        self.mode_slug = slug
        self.t0_monotonic_ns = None
        self.fanout = []
        self._lock = threading.Lock()
        self.errors = []

    def add_fanout(self, cb):
        with self._lock:
            self.fanout.append(cb)

    def remove_fanout(self, cb):
        with self._lock:
            if cb in self.fanout:
                self.fanout.remove(cb)

    def emit(self, frame):
        if self.t0_monotonic_ns is None:
            self.t0_monotonic_ns = 777_000_000
        with self._lock:
            callbacks = list(self.fanout)
        for cb in callbacks:
            try:
                cb(frame)
            except Exception as e:  # a source logs and goes on
                self.errors.append(e)


class Pipeline:
    """What a pipeline hands its director: the stream info and a control snapshot."""

    def __init__(self, source, started=True, os_id="/dev/video9"):
        self.source = source
        self.info = DeviceProfile(os_id=os_id, camera_name="Cam", camera_serial="S1", width=64, height=32,
                                  fps=30.0, is_live=source.is_live, clock_domain="linux_monotonic") if started else None
        self.snapshots = 0
        self.controls = {"gain": 2.0}
        self.director = CaptureDirector(source=source, info_provider=lambda: self.info,
                                        camera_controls_provider=self.snapshot)

    def snapshot(self):
        self.snapshots += 1
        return dict(self.controls)

    def run(self, frames, start_pts=0):
        """One pump emission and one worker grab per frame, as a running pipeline does."""
        for i, payload in enumerate(frames):
            f = raw(payload, start_pts + i * 33_333, i + 1)
            self.source.emit(f)
            self.director.feed_worker_rate(f)


@pytest.fixture(scope="module")
def jpegs(tmp_path_factory):
    return make_jpegs(tmp_path_factory.mktemp("jpegs"), 20, size="64x32")


def finish(director):
    result = director.stop()
    assert isinstance(result, RecordingResult)
    return result


@pytest.mark.parametrize("live", [True, False])
def test_every_frame_reaches_the_recording_by_one_path(tmp_path, jpegs, live):
    src = Source(live)
    p = Pipeline(src)
    path = tmp_path / "r.mkv"
    p.director.start(path, device_profile_payload=DOC)
    assert p.director.is_running and len(src.fanout) == 1
    pump = threading.Thread(target=p.run, args=(jpegs[:10],), name="nyro-camera-pump")
    pump.start()
    pump.join(30)
    result = finish(p.director)
    assert (result.frames, result.dropped, result.path) == (10, 0, str(path))
    assert video_bytes(path) == b"".join(jpegs[:10])
    assert src.fanout == [] and src.errors == []
    # The clock anchor is read at the first frame, not at start.
    assert dict(matroska_tags_and_attachments(path)[0])["RECORD_T0_HOST_MONOTONIC_NS"] == "777000000"


def test_start_refusals_leave_the_director_as_it_was(tmp_path, jpegs):
    src = Source(True)
    p = Pipeline(src, started=False)
    with pytest.raises(RuntimeError, match=r"^pipeline\.start\(\) must be called first$"):
        p.director.start(tmp_path / "a.mkv", device_profile_payload=DOC)
    assert not p.director.is_running and src.fanout == [] and p.director.status() is None
    assert not (tmp_path / "a.mkv").exists()
    p.info = DeviceProfile(width=64, height=32, clock_domain="linux_monotonic")
    for doc, name in (("{}", "str"), (None, "NoneType")):
        with pytest.raises(TypeError, match=f"^MkvRecorder.device_profile_payload must be a dict; got {name}$"):
            p.director.start(tmp_path / "a.mkv", device_profile_payload=doc)
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        p.director.start(tmp_path / "a.mkv", device_profile_payload={"s": {1}})
    assert src.fanout == [] and not (tmp_path / "a.mkv").exists()

    p.director.start(tmp_path / "a.mkv", device_profile_payload=DOC)
    p.run(jpegs[:2])
    for paused in (False, True):
        if paused:
            p.director.pause()
        # Refused before any other argument is looked at.
        for kw in (dict(), dict(camera_controls={"x": object()}), dict(camera_controls=5)):
            with pytest.raises(RuntimeError, match="^recording already in progress$"):
                p.director.start(tmp_path / "b.mkv", device_profile_payload=DOC, **kw)
        for bad_path in (5, None, b"\xff\x00"):
            with pytest.raises(RuntimeError, match="^recording already in progress$"):
                p.director.start(bad_path, device_profile_payload=None)
    p.director.resume()
    p.run(jpegs[2:4], start_pts=100_000)
    assert finish(p.director).frames == 4 and not (tmp_path / "b.mkv").exists()


@pytest.mark.parametrize("controls, provider_calls, seed", [
    (None, 1, {"gain": 2.0}),
    ({}, 1, {"gain": 2.0}),
    ({"exposure": 10.0}, 0, {"exposure": 10.0}),
])
def test_camera_control_seed(tmp_path, jpegs, controls, provider_calls, seed):
    src = Source(False)
    p = Pipeline(src)
    path = tmp_path / "s.mkv"
    p.director.start(str(path), camera_controls=controls, device_profile_payload=DOC)
    assert p.snapshots == provider_calls
    p.run(jpegs[:1])
    finish(p.director)
    assert text_packets(path, "camera_state")[0] == (0, str(seed).replace("'", '"').replace(" ", "").encode())


def test_source_properties_reach_the_recorder(tmp_path, jpegs):
    src = Source(False, fourcc="mjpg", slug=None)
    p = Pipeline(src)
    path = tmp_path / "deep" / "p.mkv"
    p.director.start(pathlib.Path(path), device_profile_payload=DOC)
    assert p.director._recorder_fourcc == "MJPG"
    assert p.director.status().path == str(path)
    p.run(jpegs[:1])
    finish(p.director)
    values = dict(matroska_tags_and_attachments(path)[0])
    assert "CAPTURE_MODE" not in values and values["FPS_TARGET"] == "30.0"
    assert (values["CAMERA_NAME"], values["CAMERA_SERIAL"]) == ("Cam", "S1")


def test_idle_director(tmp_path):
    p = Pipeline(Source(True))
    d = p.director
    assert (d.is_running, d.is_paused, d.status()) == (False, False, None)
    d.pause()
    d.resume()
    d.write_calibration_update({"a": 1}, 0)
    d.feed_worker_rate(raw(b"x", 0))
    with pytest.raises(RuntimeError, match="^not recording$"):
        d.stop()
    d.start(tmp_path / "x.mkv", device_profile_payload=DOC)
    finish(d)
    with pytest.raises(RuntimeError, match="^not recording$"):
        d.stop()
    assert (d.is_running, d.status()) == (False, None)


@pytest.mark.parametrize("live", [True, False])
def test_pause_leaves_a_gap_and_keeps_calibration(tmp_path, jpegs, live):
    src = Source(live)
    p = Pipeline(src)
    path = tmp_path / "pause.mkv"
    p.director.start(path, device_profile_payload=DOC)
    p.run(jpegs[:3])
    p.director.pause()
    assert p.director.is_paused and p.director.status().is_paused
    p.run(jpegs[3:6], start_pts=100_000)       # not fed while paused
    p.director.write_calibration_update({"during": "pause"}, 150_000)
    p.director.resume()
    p.run(jpegs[6:9], start_pts=5_100_000)
    result = finish(p.director)
    assert result.frames == 6 and result.dropped == 0
    assert [t for t, _, _ in packets(path, "v")] == [0, 33, 67, 5100, 5133, 5167]
    assert text_packets(path, "calibration") == [(150, b'{"during":"pause"}')]
    assert video_bytes(path) == b"".join(jpegs[:3] + jpegs[6:9])


def test_feed_errors_are_logged_and_the_next_frame_is_fed(tmp_path, jpegs, caplog):
    class Broken:
        pts_us = 5

    for live, message in [(False, "recorder feed failed (non-fatal)"), (True, "recorder feed raised (non-fatal)")]:
        src = Source(live)
        p = Pipeline(src)
        path = tmp_path / f"e{live}.mkv"
        p.director.start(path, device_profile_payload=DOC)
        if live:
            p.director._on_pump_frame(Broken())
        else:
            p.director.feed_worker_rate(Broken())
        p.run(jpegs[:2])
        assert finish(p.director).frames == 2
        logged = [r for r in caplog.records if r.getMessage() == message]
        assert len(logged) == 1 and isinstance(logged[0].exc_info[1], AttributeError)
        assert src.errors == []


def test_calibration_write_errors_are_swallowed(tmp_path, jpegs, caplog):
    p = Pipeline(Source(False))
    path = tmp_path / "c.mkv"
    p.director.start(path, device_profile_payload=DOC)
    p.run(jpegs[:1])
    p.director.write_calibration_update({"bad": object()}, 0)
    p.director.write_calibration_update({"good": 1}, 33_333)
    finish(p.director)
    (rec,) = [r for r in caplog.records if r.name == "nyro_camera_sdk.capture_director"]
    assert rec.getMessage() == "calibration history write failed (non-fatal)"
    assert isinstance(rec.exc_info[1], TypeError)
    assert text_packets(path, "calibration") == [(33, b'{"good":1}')]


def test_after_the_writer_ends_a_new_start_registers_once(tmp_path, jpegs, caplog):
    src = Source(True, fourcc="H264")
    p = Pipeline(src)
    p.director.start(tmp_path / "bad.mkv", device_profile_payload=DOC)
    assert p.director._wait_writer(30)
    assert not p.director.is_running
    status = p.director.status()
    assert status is not None and not status.is_recording
    with pytest.raises(RuntimeError, match="^not recording$"):
        p.director.stop()
    p.run(jpegs[:2])                            # nothing is fed, nothing fails
    assert p.director.status().frames_written == 0 and src.errors == []

    src.fourcc = "MJPG"
    path = tmp_path / "good.mkv"
    p.director.start(path, device_profile_payload=DOC)
    assert len(src.fanout) == 1
    p.run(jpegs[:5])
    result = finish(p.director)
    assert (result.frames, result.dropped) == (5, 0)
    assert video_bytes(path) == b"".join(jpegs[:5])


def test_two_recordings_on_one_director(tmp_path, jpegs):
    src = Source(True)
    p = Pipeline(src)
    results = []
    for n, (name, gain) in enumerate([("one.mkv", 1.0), ("two.mkv", 5.0)]):
        p.controls = {"gain": gain}
        p.director.start(tmp_path / name, device_profile_payload=DOC)
        src.t0_monotonic_ns = None                # each recording takes the anchor anew
        p.run(jpegs[: 3 + n], start_pts=1_000_000 * n)
        results.append(finish(p.director))
    assert [(r.frames, r.path) for r in results] == [(3, str(tmp_path / "one.mkv")), (4, str(tmp_path / "two.mkv"))]
    assert text_packets(tmp_path / "one.mkv", "camera_state")[0][1] == b'{"gain":1.0}'
    assert text_packets(tmp_path / "two.mkv", "camera_state")[0][1] == b'{"gain":5.0}'
    assert [p_[0] for p_ in packets(tmp_path / "two.mkv", "v")][0] == 0


def test_recording_onto_the_replayed_file_is_refused(tmp_path):
    played = tmp_path / "played.mkv"
    played.write_bytes(b"recorded earlier")
    p = Pipeline(Source(False), os_id=str(played))
    with pytest.raises(ValueError, match="it is the file the source is replaying"):
        p.director.start(tmp_path / "." / "played.mkv", device_profile_payload=DOC)
    assert played.read_bytes() == b"recorded earlier"
    assert not p.director.is_running and p.director._source.fanout == []
