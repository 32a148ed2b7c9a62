"""MkvRecorder's lifecycle, queue and failures; a recording left running at exit or
killed mid-way still opens."""
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from nyro_camera_sdk.pipeline.recorder import MkvRecorder, _MetadataEvent
from nyro_camera_sdk.pipeline.types import RecordingStatus

from recording_helpers import make_jpegs, matroska_tags_and_attachments, needs_ffmpeg, packets, probe, raw, video_bytes

pytestmark = needs_ffmpeg


@pytest.fixture(scope="module")
def jpegs(tmp_path_factory):
    return make_jpegs(tmp_path_factory.mktemp("jpegs"), 70, size="64x32")


def make_recorder(path, **kw):
    args = dict(path=str(path), width=64, height=32, clock_domain="linux_monotonic",
                device_profile_payload={"serial_number": "S"}, t0_monotonic_ns_provider=lambda: 1,
                camera_controls_provider=lambda: {}, capture_mode_slug="")
    args.update(kw)
    return MkvRecorder(**args)


def messages(caplog, name="nyro_camera_sdk.recorder"):
    return [r.getMessage() for r in caplog.records if r.name == name]


@pytest.mark.parametrize("kw, message", [
    (dict(device_profile_payload=[1]), "MkvRecorder.device_profile_payload must be a dict; got list"),
    (dict(device_profile_payload=None), "MkvRecorder.device_profile_payload must be a dict; got NoneType"),
    (dict(device_profile_payload=None, t0_monotonic_ns_provider=None),
     "MkvRecorder.device_profile_payload must be a dict; got NoneType"),
    (dict(t0_monotonic_ns_provider=None), "MkvRecorder.t0_monotonic_ns_provider must be callable"),
    (dict(camera_controls_provider=None), "MkvRecorder.camera_controls_provider must be callable"),
    (dict(t0_monotonic_ns_provider=5), "MkvRecorder.t0_monotonic_ns_provider must be callable"),
    (dict(t0_monotonic_ns_provider=5, camera_controls_provider=5), "MkvRecorder.t0_monotonic_ns_provider must be callable"),
    (dict(camera_controls_provider="x"), "MkvRecorder.camera_controls_provider must be callable"),
])
def test_constructor_refuses(tmp_path, kw, message):
    with pytest.raises(TypeError) as info:
        make_recorder(tmp_path / "r.mkv", **kw)
    assert str(info.value) == message


def test_no_capture_mode_slug_is_the_empty_slug(tmp_path, jpegs):
    path = tmp_path / "r.mkv"
    rec = make_recorder(path, capture_mode_slug=None, source_fourcc="yuyv")
    assert not rec._transcode_yuyv_to_mjpeg
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    rec.stop()
    assert "CAPTURE_MODE" not in dict(matroska_tags_and_attachments(path)[0])


def test_the_payload_is_written_as_it_stands_at_start(tmp_path, jpegs):
    path = tmp_path / "r.mkv"
    doc = {"serial_number": "S", "big": 10**20}
    rec = make_recorder(path, device_profile_payload=doc)
    doc["later"] = [-(2**70), 1.5]      # kept, not copied: what the dict holds at start is written
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    rec.stop()
    mime, data = matroska_tags_and_attachments(path)[1]["device_profile.json"]
    assert data == json.dumps(doc, indent=2).encode()


@pytest.mark.parametrize("doc, message", [
    ({"a": {1, 2}}, "Object of type set is not JSON serializable"),
    ({"a": object()}, "Object of type object is not JSON serializable"),
    ({(1, 2): 0}, "keys must be str, int, float, bool or None, not tuple"),
])
def test_a_payload_that_cannot_be_written_is_refused_at_start(tmp_path, doc, message):
    with pytest.raises(TypeError) as expected:
        json.dumps(doc, indent=2)
    assert str(expected.value) == message
    path = tmp_path / "sub" / "r.mkv"
    rec = make_recorder(path, device_profile_payload=doc)
    with pytest.raises(TypeError) as info:
        rec.start()
    assert str(info.value) == message
    assert not rec.is_running and not path.exists()
    doc.clear()                          # mended, the same recorder starts
    rec.start()
    rec.stop()
    assert path.exists()


def test_a_new_recorder_and_calls_in_the_wrong_state(tmp_path, jpegs):
    path = tmp_path / "sub" / "dir" / "r.mkv"
    rec = make_recorder(path)
    assert rec.status() == RecordingStatus(is_recording=False, path=str(path), frames_written=0, bytes_written=0,
                                           dropped=0, duration_s=0.0, is_paused=False)
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    rec.feed(raw(jpegs[0], 0))          # before start: ignored, not counted
    rec.pause()                          # accepted in any state
    rec.start()                          # creates the missing folders
    with pytest.raises(RuntimeError, match="^recorder already running$"):
        rec.start()
    rec.feed(raw(jpegs[1], 0))          # paused: the recorder still writes what it is fed
    assert rec.is_paused and rec.status().is_paused
    rec.resume()
    result = rec.stop()
    assert (result.frames, result.dropped) == (1, 0)
    rec.feed(raw(jpegs[2], 1))          # after stop: ignored
    rec.write_calibration_update({"a": 1}, 0)
    assert rec.status().dropped == 0 and rec.status().frames_written == 1 and not rec.is_running
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    assert video_bytes(path) == jpegs[1]


def test_metadata_event_record():
    e = _MetadataEvent(5, b'{"a":1}', "calibration")
    e.pts_us = 7
    assert (e.pts_us, e.payload, e.track) == (7, b'{"a":1}', "calibration")
    assert e == _MetadataEvent(pts_us=7, payload=b'{"a":1}', track="calibration")


@pytest.mark.parametrize("max_queue, expected_drops", [(64, 1), (0, 0)])
def test_full_queue_drops_the_newest_frame(tmp_path, jpegs, max_queue, expected_drops):
    path = tmp_path / "q.mkv"
    entered, release = threading.Event(), threading.Event()
    writer = []

    def stalled_anchor():
        # The writer holds the first frame here, like a stalled disk.
        writer.append(threading.current_thread())
        entered.set()
        release.wait(30)
        return 1

    rec = make_recorder(path, t0_monotonic_ns_provider=stalled_anchor, max_queue=max_queue)
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    assert entered.wait(30)
    assert writer[0].name == "nyro-mkv-writer" and writer[0].daemon
    for i in range(1, 66):               # 65 more: the last one finds 64 queued
        rec.feed(raw(jpegs[i], i * 10_000))
    assert rec.status().dropped == expected_drops
    release.set()
    result = rec.stop()
    assert result.frames == 66 - expected_drops and result.dropped == expected_drops
    assert video_bytes(path) == b"".join(jpegs[:66 - expected_drops])


def test_stop_with_a_full_queue_still_writes_everything(tmp_path, jpegs):
    path = tmp_path / "full.mkv"
    entered, release = threading.Event(), threading.Event()

    def stalled_anchor():
        entered.set()
        release.wait(30)
        return 1

    rec = make_recorder(path, t0_monotonic_ns_provider=stalled_anchor, max_queue=4)
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    assert entered.wait(30)
    for i in range(1, 5):
        rec.feed(raw(jpegs[i], i * 10_000))
    threading.Timer(0.3, release.set).start()
    result = rec.stop()                  # no room for the end marker
    assert (result.frames, result.dropped) == (5, 0)
    assert len(packets(path, "v")) == 5


def test_unsupported_fourcc_creates_no_file(tmp_path, caplog):
    path = tmp_path / "h264.mkv"
    rec = make_recorder(path, source_fourcc="h264")
    rec.start()
    assert rec._wait_writer(30)
    assert not rec.is_running
    (crash,) = [r for r in caplog.records if r.getMessage() == "recorder writer crashed"]
    assert str(crash.exc_info[1]) == "unsupported source_fourcc 'H264'; supported: 'MJPG', 'YUYV'"
    assert isinstance(crash.exc_info[1], ValueError)
    assert not path.exists()
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()


@pytest.mark.parametrize("width, height", [(0, 0), (64, 0), (-5, 32)])
def test_a_size_the_muxer_cannot_take_is_refused_before_the_file(tmp_path, jpegs, caplog, width, height):
    path = tmp_path / "nosize.mkv"
    rec = make_recorder(path, width=width, height=height)
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    assert rec._wait_writer(30)
    assert not rec.is_running
    (crash,) = [r for r in caplog.records if r.getMessage() == "recorder writer crashed"]
    assert isinstance(crash.exc_info[1], ValueError)
    assert str(crash.exc_info[1]) == (f"frame size {width}x{height} is not recordable; "
                                      "width and height must be positive")
    assert "mux failed" not in messages(caplog) and not path.exists()


def test_missing_anchor_ends_the_writer_and_closes_the_file(tmp_path, jpegs, caplog):
    path = tmp_path / "t0.mkv"
    rec = make_recorder(path, t0_monotonic_ns_provider=lambda: None)
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    assert rec._wait_writer(30)
    assert not rec.is_running and not rec.status().is_recording
    (crash,) = [r for r in caplog.records if r.getMessage() == "recorder writer crashed"]
    assert str(crash.exc_info[1]) == ("t0_monotonic_ns_provider returned None at first-frame time \u2014 "
                                      "source's monotonic anchor is not yet established")
    rec.feed(raw(jpegs[1], 1))
    assert rec.status().dropped == 0
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    # Closed with its header: the device profile and the tags are there.
    tags, attachments = matroska_tags_and_attachments(path)
    assert dict(tags)["RECORD_T0_HOST_MONOTONIC_NS"] == "0" and "device_profile.json" in attachments


def test_refused_frames_are_counted_and_reported(tmp_path, jpegs, caplog):
    path = tmp_path / "order.mkv"
    rec = make_recorder(path)
    rec.start()
    for i, pts in enumerate([5_000_000, 5_500_000, 7_000_000, 4_000_000, 7_000_000]):
        rec.feed(raw(jpegs[i], pts))
    result = rec.stop()
    # The frame older than the one before is refused by the muxer; equal times pass.
    assert (result.frames, result.dropped, result.duration_s) == (4, 1, 2.0)
    assert messages(caplog).count("mux failed") == 1
    lost = [r for r in caplog.records if r.getMessage().startswith("recording ")]
    assert [r.levelno for r in lost] == [logging.WARNING]
    assert lost[0].getMessage() == (f"recording {path} lost 1 frames (0 to a full queue, 0 failed to convert, "
                                    "1 refused by the muxer)")
    assert [p[0] for p in packets(path, "v")] == [0, 500, 2000, 2000]


def test_single_frame_has_zero_duration(tmp_path, jpegs):
    rec = make_recorder(tmp_path / "one.mkv")
    rec.start()
    rec.feed(raw(jpegs[0], 123_456))
    assert rec.stop().duration_s == 0.0


def test_a_used_recorder_does_not_start_again(tmp_path):
    rec = make_recorder(tmp_path / "once.mkv")
    rec.start()
    rec.stop()
    with pytest.raises(RuntimeError, match="^recorder already used; a recorder records once$"):
        rec.start()


def test_folder_that_cannot_be_made_is_an_os_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    rec = make_recorder(blocker / "r.mkv")
    with pytest.raises(OSError):
        rec.start()
    assert not rec.is_running


_CHILD = r"""
import sys, time
sys.path.insert(0, {helpers!r})
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.types import RawFrame
jpegs = [open(f, "rb").read() for f in sys.argv[2:]]
rec = MkvRecorder(sys.argv[1], 64, 32, "linux_monotonic", {{"serial_number": "S"}}, lambda: 1, lambda: {{}}, "")
rec.start()
mode = {mode!r}
told = False
for i in range(len(jpegs) if mode == "exit" else 10**9):
    rec.feed(RawFrame(payload=jpegs[i % len(jpegs)], pts_us=i * 33_333, sequence=i + 1))
    if mode == "kill":
        if not told and rec.status().frames_written >= 45:
            told = True
            print("recording", flush=True)
        time.sleep(0.02)
print("leaving", flush=True)
"""


def _child(tmp_path, jpegs, mode):
    files = []
    for i, j in enumerate(jpegs[:20]):
        f = tmp_path / f"{i}.jpg"
        f.write_bytes(j)
        files.append(str(f))
    code = _CHILD.format(helpers=os.path.dirname(__file__), mode=mode)
    return subprocess.Popen([sys.executable, "-c", code, str(tmp_path / "child.mkv")] + files,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), files


def test_a_recording_running_at_exit_is_finished(tmp_path, jpegs):
    proc, files = _child(tmp_path, jpegs, "exit")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    path = tmp_path / "child.mkv"
    assert len(packets(path, "v")) == 20
    assert video_bytes(path) == b"".join(jpegs[:20])
    # The trailer was written: the container knows its duration.
    assert float(probe(path)["format"]["duration"]) == pytest.approx(19 * 0.033333, abs=0.002)


_BLOCKED_AT_EXIT = r"""
import os, sys, threading
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.types import RawFrame
path, blocked, jpeg = sys.argv[1], sys.argv[2], open(sys.argv[3], "rb").read()
never = threading.Event()
def controls():
    if blocked == "provider":
        never.wait()
    return {}
if blocked == "fifo":
    os.mkfifo(path)     # nobody ever reads it
rec = MkvRecorder(path, 64, 32, "linux_monotonic", {"serial_number": "S"}, lambda: 1, controls, "")
rec.start()
rec.feed(RawFrame(payload=jpeg, pts_us=0, sequence=1))
# A stop of its own waits in a daemon thread while the interpreter exits.
threading.Thread(target=rec.stop, daemon=True).start()
print("leaving", flush=True)
"""


@pytest.mark.parametrize("blocked", ["fifo", "provider"])
def test_exit_lets_go_of_a_writer_that_cannot_finish(tmp_path, jpegs, blocked):
    # The exit waits for the writer as stop does (10 s at most), then the process ends.
    frame = tmp_path / "f.jpg"
    frame.write_bytes(jpegs[0])
    proc = subprocess.run([sys.executable, "-c", _BLOCKED_AT_EXIT, str(tmp_path / "out.mkv"), blocked, str(frame)],
                          capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "leaving"
    assert "terminate called" not in proc.stderr


def test_killed_recording_still_plays(tmp_path, jpegs):
    proc, files = _child(tmp_path, jpegs, "kill")
    try:
        assert proc.stdout.readline().strip() == "recording"
        time.sleep(0.3)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == -signal.SIGKILL
    path = tmp_path / "child.mkv"
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:v", "-f", "null", "-"],
                             capture_output=True, text=True, timeout=60)
    assert decoded.returncode == 0
    vpk = packets(path, "v")
    # Everything but the last cluster or so is there, each frame whole and in order.
    assert len(vpk) >= 40
    data = video_bytes(path)
    expect = b"".join(jpegs[i % 20] for i in range(len(vpk)))
    assert data == expect


def test_stop_gives_up_after_ten_seconds_and_the_writer_finishes_later(tmp_path, jpegs):
    path = tmp_path / "slow.mkv"
    entered, release = threading.Event(), threading.Event()

    def stalled_anchor():
        entered.set()
        release.wait(60)
        return 1

    rec = make_recorder(path, t0_monotonic_ns_provider=stalled_anchor)
    rec.start()
    for i in range(3):
        rec.feed(raw(jpegs[i], i * 10_000))
    assert entered.wait(30)
    t0 = time.monotonic()
    result = rec.stop()
    waited = time.monotonic() - t0
    assert waited >= 9.5
    # The figures of that moment; the writer goes on in the background.
    assert (result.frames, rec.is_running) == (0, False)
    release.set()
    assert rec._wait_writer(60)
    assert rec.status().frames_written == 3
    assert video_bytes(path) == b"".join(jpegs[:3])
