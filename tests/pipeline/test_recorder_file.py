"""The recording file as ffprobe, ffmpeg and the stored Matroska elements show it."""
import json
import re
import time

import pytest

from nyro_camera_sdk.pipeline.recorder import MkvRecorder

from recording_helpers import (make_jpegs, make_yuyv, matroska_tags_and_attachments, needs_ffmpeg, packets, probe,
                               raw, text_packets, video_bytes)

pytestmark = needs_ffmpeg

DOC = {"serial_number": "SN-7", "sku": "STEREO-CAMERA-A1", "model_name": "Caméra ÉTÉ ✓",
       "base_calibration": {"rectify_alpha": 0.0, "cameras": [{"fx": 700.5, "k": [1e-05, 100000.0]}]}}
T0_NS = 5_123_456_789


@pytest.fixture(scope="module")
def jpegs(tmp_path_factory):
    return make_jpegs(tmp_path_factory.mktemp("jpegs"), 30)


def make_recorder(path, **kw):
    args = dict(path=str(path), width=256, height=72, clock_domain="linux_monotonic", device_profile_payload=DOC,
                t0_monotonic_ns_provider=lambda: T0_NS, camera_controls_provider=lambda: {},
                capture_mode_slug="128x72@30/MJPG/stereo")
    args.update(kw)
    return MkvRecorder(**args)


def compact(d):
    return json.dumps(d, separators=(",", ":")).encode()


def test_thirty_frames_read_back(tmp_path, jpegs):
    path = tmp_path / "rec.mkv"
    seed = {"exposure": 312.0, "gain": None}
    snapshot = {"exposure": 300.0, "gain": 4.0}
    rec = make_recorder(path, camera_controls=seed, camera_controls_provider=lambda: snapshot,
                        camera_name="Caméra ÉTÉ ✓", camera_serial="SN-7")
    first = 2_000_000
    before = time.time_ns()
    rec.start()
    for i, jpg in enumerate(jpegs):
        rec.feed(raw(jpg, first + i * 33_333, i + 1))
        if i == 10:
            rec.write_calibration_update({"cameras": [1, 2], "ä": float("nan")}, first + 1_000_000)
    result = rec.stop()
    after = time.time_ns()

    assert (result.frames, result.bytes, result.dropped) == (30, sum(map(len, jpegs)), 0)
    assert result.duration_s == pytest.approx(29 * 33_333 / 1e6)

    info = probe(path)
    streams = info["streams"]
    assert [(s["codec_type"], s.get("codec_name")) for s in streams] == [
        ("video", "mjpeg"), ("subtitle", "subrip"), ("subtitle", "subrip"), ("attachment", None)]
    assert (streams[0]["width"], streams[0]["height"], streams[0]["pix_fmt"]) == (256, 72, "yuvj422p")
    assert [s["tags"]["title"] for s in streams[1:3]] == ["calibration", "camera_state"]
    assert streams[3]["tags"] == {"filename": "device_profile.json", "mimetype": "application/json"}

    tags, attachments = matroska_tags_and_attachments(path)
    assert attachments == {"device_profile.json": ("application/json", json.dumps(DOC, indent=2).encode())}
    assert b"Cam\\u00e9ra \\u00c9T\\u00c9 \\u2713" in attachments["device_profile.json"][1]
    names = [n for n, _ in tags if n != "ENCODER"]
    assert names == ["RECORDING_SCHEMA_VERSION", "RECORD_STARTED_AT_ISO", "CAMERA_NAME", "CAMERA_SERIAL",
                     "FPS_TARGET", "CAPTURE_CLOCK_DOMAIN", "CAPTURE_MODE", "RECORD_T0_HOST_MONOTONIC_NS",
                     "RECORD_T0_UNIX_EPOCH_NS"]
    values = dict(tags)
    assert values["RECORDING_SCHEMA_VERSION"] == "3"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", values["RECORD_STARTED_AT_ISO"])
    assert values["CAMERA_NAME"] == "Caméra ÉTÉ ✓" and values["CAMERA_SERIAL"] == "SN-7"
    assert (values["FPS_TARGET"], values["CAPTURE_CLOCK_DOMAIN"]) == ("30.0", "linux_monotonic")
    assert values["CAPTURE_MODE"] == "128x72@30/MJPG/stereo"
    assert values["RECORD_T0_HOST_MONOTONIC_NS"] == str(T0_NS)
    assert before <= int(values["RECORD_T0_UNIX_EPOCH_NS"]) <= after

    vpk = packets(path, "v")
    assert [p[0] for p in vpk] == [round(i * 33.333) for i in range(30)]
    assert all(p[2].startswith("K") for p in vpk)
    assert [p[1] for p in vpk] == [len(j) for j in jpegs]
    assert video_bytes(path) == b"".join(jpegs)

    assert text_packets(path, "calibration") == [(1000, b'{"cameras":[1,2],"\\u00e4":NaN}')]
    # The seed first, then the first snapshot, both at the first frame.
    assert text_packets(path, "camera_state") == [(0, compact(seed)), (0, compact(snapshot))]


@pytest.mark.parametrize("fps, slug, fps_text", [
    (29.97, "", "30.0"),
    (7.5, "640x360@7.5/MJPG", "7.5"),
    (0.25, "x", "0.2"),
])
def test_rate_and_mode_tags(tmp_path, jpegs, fps, slug, fps_text):
    path = tmp_path / "t.mkv"
    rec = make_recorder(path, fps_target=fps, capture_mode_slug=slug)
    rec.start()
    rec.feed(raw(jpegs[0], 0))
    rec.stop()
    values = dict(matroska_tags_and_attachments(path)[0])
    assert values["FPS_TARGET"] == fps_text
    assert values.get("CAPTURE_MODE") == (slug or None)


@pytest.mark.parametrize("fourcc, slug, transcodes", [
    ("yuyv", "32x16@30/mjpg/stereo", True),
    ("YUYV", "32x16@30/MJPG", True),
    ("YUYV", "32x16@30/YUYV/stereo", False),
    ("YUYV", "32x16@30/XMJPGX", False),
    ("YUYV", "", False),
    ("MJPG", "32x16@30/MJPG/stereo", False),
])
def test_transcode_rule(tmp_path, fourcc, slug, transcodes):
    rec = make_recorder(tmp_path / "x.mkv", source_fourcc=fourcc, capture_mode_slug=slug)
    assert rec._transcode_yuyv_to_mjpeg is transcodes
    assert rec._source_fourcc == fourcc.upper()


def test_yuyv_stored_raw_as_yuy2(tmp_path):
    path = tmp_path / "raw.mkv"
    frames = make_yuyv(64, 16, 3)
    rec = make_recorder(path, width=64, height=16, source_fourcc="YUYV", capture_mode_slug="64x16@30/YUYV")
    rec.start()
    for i, f in enumerate(frames):
        rec.feed(raw(f, 100 + i * 40_000))
    assert rec.stop().frames == 3
    v = probe(path)["streams"][0]
    assert (v["codec_name"], v["codec_tag_string"], v["pix_fmt"]) == ("rawvideo", "YUY2", "yuyv422")
    assert video_bytes(path) == b"".join(frames)
    assert [p[0] for p in packets(path, "v")] == [0, 40, 80]


def test_yuyv_reencoded_to_jpeg(tmp_path, caplog):
    path = tmp_path / "jpg.mkv"
    w, h = 64, 16
    exact = make_yuyv(w, h, 1)[0]
    rec = make_recorder(path, width=w, height=h, source_fourcc="YUYV", capture_mode_slug="64x16@30/MJPG",
                        jpeg_quality=80)
    rec.start()
    rec.feed(raw(exact[:-1], 0))            # one byte short: not encodable
    rec.feed(raw(exact, 33_000))
    rec.feed(raw(exact + b"\x00", 66_000))  # extra bytes are ignored
    result = rec.stop()
    # The short frame still fixed the time origin, and it counts as lost.
    assert (result.frames, result.dropped) == (2, 1)
    assert "YUYV\u2192JPEG encode failed; dropping frame" in [r.getMessage() for r in caplog.records]
    v = probe(path)["streams"][0]
    assert (v["codec_name"], v["pix_fmt"], v["width"], v["height"]) == ("mjpeg", "yuvj420p", w, h)
    vpk = packets(path, "v")
    assert [p[0] for p in vpk] == [33, 66] and vpk[0][1] == vpk[1][1]
    data = video_bytes(path)
    assert data[:vpk[0][1]] == data[vpk[0][1]:] and data[:2] == b"\xff\xd8"
    assert result.bytes == len(data)


def test_metadata_times_and_payloads(tmp_path, jpegs):
    path = tmp_path / "meta.mkv"
    rec = make_recorder(path)
    first = 10_000_000
    rec.start()
    # Before the first frame: kept, and written at the time origin.
    rec.write_calibration_update({"early": True}, 0)
    rec.feed(raw(jpegs[0], first))
    rec.write_calibration_update({"stamped_before_first": 1}, first - 500_000)  # never negative
    rec.write_calibration_update({"one_second": [1.5, float("inf"), -float("inf")]}, first + 1_000_000)
    rec.write_calibration_update({"t": 0}, first + 1_500_700.9)                 # int() of the time
    rec.feed(raw(jpegs[1], first + 2_000_000))
    rec.stop()
    assert text_packets(path, "calibration") == [
        (0, b'{"early":true}'), (0, b'{"stamped_before_first":1}'),
        (1000, b'{"one_second":[1.5,Infinity,-Infinity]}'), (1501, b'{"t":0}')]
    # No seed and an empty provider: no camera-state packet at all.
    assert text_packets(path, "camera_state") == []
    assert rec._metadata_dropped == 0


def test_a_long_run_of_updates_before_the_first_frame_keeps_the_newest(tmp_path, jpegs, caplog):
    path = tmp_path / "many.mkv"
    rec = make_recorder(path, max_queue=0)
    rec.start()
    for i in range(70):
        rec.write_calibration_update({"i": i}, 0)
    rec.feed(raw(jpegs[0], 50_000))
    rec.stop()
    written = text_packets(path, "calibration")
    assert written == [(0, f'{{"i":{i}}}'.encode()) for i in range(6, 70)]
    assert rec._metadata_dropped == 6
    assert [r.getMessage() for r in caplog.records].count(
        "metadata event before first frame; dropped (no PTS anchor)") == 6


def test_updates_before_a_first_frame_that_never_comes(tmp_path, caplog):
    path = tmp_path / "empty.mkv"
    rec = make_recorder(path)
    rec.start()
    rec.write_calibration_update({"a": 1}, 0)
    result = rec.stop()
    assert result.frames == 0
    assert "metadata event before first frame; dropped (no PTS anchor)" in [r.getMessage() for r in caplog.records]
    assert rec._metadata_dropped == 1
    # A complete header without packets (libavformat 59 itself cannot demux such a
    # file, so it is read element by element): the "0" anchors say no frame came.
    tags, attachments = matroska_tags_and_attachments(path)
    values = dict(tags)
    assert values["RECORD_T0_HOST_MONOTONIC_NS"] == "0" and values["RECORD_T0_UNIX_EPOCH_NS"] == "0"
    assert list(attachments) == ["device_profile.json"]


def test_bad_snapshots_are_logged_and_skipped(tmp_path, jpegs, caplog):
    path = tmp_path / "snap.mkv"
    calls = []

    def provider():
        calls.append(time.monotonic())
        if len(calls) % 2:
            raise OSError("control read failed")
        return {"bad": object()}

    rec = make_recorder(path, camera_controls_provider=provider)
    rec.start()
    t_end = time.monotonic() + 2.3
    i = 0
    while time.monotonic() < t_end:
        rec.feed(raw(jpegs[i % 30], i * 100_000))
        i += 1
        time.sleep(0.1)
    result = rec.stop()
    assert result.frames == i and result.dropped == 0
    # At most one attempt per second of writer time, each one logged.
    assert 2 <= len(calls) <= 4
    assert all(b - a >= 1.0 for a, b in zip(calls, calls[1:]))
    logged = [r for r in caplog.records if r.getMessage() == "camera_controls_provider raised"]
    assert len(logged) == len(calls)
    assert isinstance(logged[0].exc_info[1], OSError)
    assert isinstance(logged[1].exc_info[1], TypeError)
    assert text_packets(path, "camera_state") == []


def test_a_path_is_only_ever_a_local_file(tmp_path, jpegs, monkeypatch):
    # A path that looks like a protocol ("pipe:1" is standard output) is written as a file of that name.
    monkeypatch.chdir(tmp_path)
    rec = make_recorder("pipe:1")
    rec.start()
    for i, jpg in enumerate(jpegs[:3]):
        rec.feed(raw(jpg, i * 33_333, i + 1))
    assert rec.stop().frames == 3
    assert (tmp_path / "pipe:1").stat().st_size > sum(map(len, jpegs[:3]))
