"""Damaged and unusual recordings: clear logs or errors, never a crash or a hang."""
import os
import resource
import shutil
import textwrap
import time

import pytest

from replay_media import make_recording, run_isolated
from nyro_camera_sdk.sources.replay_feed import ReplayFeed


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def messages(log, msg):
    return [r for r in log.records if r.msg == msg]


def test_bad_subtitle_packets_are_skipped(tmp_path, replay_log):
    cal = [(0, {"k": 1}), (40, b"\xff\xfe{}"), (80, b"{not json"), (120, {"k": 2, "x": float("nan")})]
    path = make_recording(tmp_path / "b.mkv", n=6, step_ms=40, cal=cal, state=[(0, b"[1,")])
    f = ReplayFeed(path, "every_frame")
    f.open()
    bad = messages(replay_log, "subtitle %s: bad packet at pts=%s (skipped): %s")
    assert [(r.levelname, r.args[0], r.args[1]) for r in bad] == [
        ("WARNING", "camera_state", "0"), ("WARNING", "calibration", "40"), ("WARNING", "calibration", "80")]
    assert f.camera_controls_snapshot is None
    assert len([f.grab() for _ in range(6)]) == 6
    f.close()


def test_other_titles_and_tracks_are_ignored(tmp_path):
    path = make_recording(tmp_path / "o.mkv", n=3, state=[(0, {"exposure": 1})],
                          extra_tracks=[("notes", [(0, {"exposure": 99})])])
    f = ReplayFeed(path, "every_frame")
    f.open()
    assert f.camera_controls_snapshot == {"exposure": 1}
    f.close()


@pytest.mark.parametrize("data,warning", [
    (None, None),
    (b"not json", "attachment %s parse failed (non-fatal): %s"),
    (b"\xff\xff", "attachment %s parse failed (non-fatal): %s"),
    (b"[1, 2, 3]", "attachment %s is not a JSON object (ignored)"),
    (b"\"text\"", "attachment %s is not a JSON object (ignored)"),
])
def test_damaged_attachment_counts_as_absent(tmp_path, replay_log, data, warning):
    path = make_recording(tmp_path / "a.mkv", n=2, profile_bytes=data)
    f = ReplayFeed(path, "every_frame")
    assert f._embedded_device_profile is None and f.base_calibration is None
    got = [r for r in replay_log.records if r.levelname == "WARNING"]
    if warning is None:
        assert got == []
    else:
        assert [(r.msg, r.args[0]) for r in got] == [(warning, "device_profile.json")]
    info = f.open()  # the stream information falls back to the tags and the path
    assert info.camera_name == "a.mkv" and info.sku is None
    f.close()


@pytest.mark.parametrize("codec,fourcc", [("mjpeg", "MJPG"), ("rawvideo", "YUYV"), ("mpeg4", "MJPG")])
def test_codecs(tmp_path, codec, fourcc):
    path = make_recording(tmp_path / "c.mkv", n=3, size=(32, 16), codec=codec)
    f = ReplayFeed(path, "every_frame")
    f.open()
    assert f.fourcc == fourcc
    r = f.grab()
    if codec == "rawvideo":
        assert len(r.payload) == 32 * 16 * 2
        assert f.decode_to_bgr(r).shape == (16, 32, 3)
    assert r is not None
    f.close()


def test_no_video_stream_is_an_error_and_releases_the_file(tmp_path):
    only_subs = tmp_path / "s.mkv"
    src = make_recording(tmp_path / "src.mkv", n=2, cal=[(0, {"a": 1})])
    import subprocess
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(src), "-map", "0:s", "-c", "copy", str(only_subs)],
                   check=True)
    f = ReplayFeed(only_subs, "every_frame")
    fds = open_fds()
    with pytest.raises(IndexError, match="no video stream"):
        f.open()
    assert open_fds() == fds and not f._container_open


def test_recording_without_packets(tmp_path):
    path = make_recording(tmp_path / "e.mkv", times_ms=[])
    # A looping frame-by-frame grab ends after a bounded number of rewinds (in a
    # fresh interpreter: the fault this guards against is a grab that never returns).
    rc, out, err = run_isolated(
        "from nyro_camera_sdk.sources.replay_feed import ReplayFeed\n"
        f"f = ReplayFeed({str(path)!r}, 'every_frame', loop=True)\n"
        "f.open()\n"
        "print(f._frame_pts, f.grab(), f.grab())\n", timeout=60)
    assert rc == 0 and out.split() == ["[]", "None", "None"], err[-2000:]
    g = ReplayFeed(path, loop=True)
    g.open()
    t_cpu = resource.getrusage(resource.RUSAGE_SELF).ru_utime + resource.getrusage(resource.RUSAGE_SELF).ru_stime
    t = time.monotonic()
    assert g.grab(1.0) is None
    used = resource.getrusage(resource.RUSAGE_SELF).ru_utime + resource.getrusage(resource.RUSAGE_SELF).ru_stime
    assert time.monotonic() - t >= 0.9
    # Rewinding an empty recording waits between attempts instead of spinning.
    assert used - t_cpu < 0.5
    g.close()


def test_a_path_is_only_ever_a_local_file(tmp_path, monkeypatch):
    rec = make_recording(tmp_path / "r.mkv", n=2)
    monkeypatch.chdir(tmp_path)
    shutil.copy(rec, tmp_path / "pipe:0")
    f = ReplayFeed("pipe:0", "every_frame")
    assert f.open().width == 64  # the file named "pipe:0", not standard input
    f.close()
    for url in ("http://127.0.0.1:9/r.mkv", "tcp://127.0.0.1:9", "concat:r.mkv|r.mkv"):
        with pytest.raises(FileNotFoundError):
            ReplayFeed(url, "every_frame").open()


def test_a_path_that_is_no_regular_file_is_refused_without_blocking(tmp_path):
    # A FIFO nobody writes would block the open for good, past Ctrl-C; a folder or a device
    # is no recording either. In a child with a time-out, so that a hang fails the test.
    os.mkfifo(tmp_path / "fifo")
    code = textwrap.dedent(f"""
        from nyro_camera_sdk.sources.replay_feed import ReplayFeed
        for path in ({str(tmp_path / "fifo")!r}, {str(tmp_path)!r}, "/dev/zero"):
            f = ReplayFeed(path, "every_frame")  # the metadata read logs the refusal
            try:
                f.open()
            except RuntimeError as e:
                print(e)
    """)
    rc, out, err = run_isolated(code, timeout=60)
    assert rc == 0, err[-2000:]
    assert out.splitlines() == [f"cannot open {p}: not a regular file"
                                for p in (tmp_path / "fifo", tmp_path, "/dev/zero")]


_PLAY_ALL = textwrap.dedent("""
    import sys, time
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed
    for path in sys.argv[1:]:
        for mode in ("every_frame", "realtime"):
            f = ReplayFeed(path, mode, loop=True)
            try:
                f.open()
            except Exception:
                continue
            end = time.monotonic() + 0.3
            n = 0
            while time.monotonic() < end and n < 200:
                f.grab(0.05)
                n += 1
            if f._frame_pts:
                f.pause()
                f.step_one_forward(); f.grab(0.05)
                f.step_one_backward(); f.grab(0.05)
            f.seek_relative_us(10**6)
            f.close()
    print("ok")
""")


def test_truncated_and_garbage_files_never_crash(tmp_path):
    full = make_recording(tmp_path / "full.mkv", n=20, step_ms=40, profile={"sku": "X"},
                          cal=[(0, {"a": 1}), (400, {"a": 2})], state=[(0, {"exposure": 1})])
    data = full.read_bytes()
    paths = []
    for frac in (0.02, 0.1, 0.3, 0.5, 0.77, 0.95, 0.999):
        p = tmp_path / f"cut{int(frac * 1000)}.mkv"
        p.write_bytes(data[: int(len(data) * frac)])
        paths.append(str(p))
    g = tmp_path / "garbage.mkv"
    g.write_bytes(bytes(range(256)) * 64)
    flipped = bytearray(data)
    for i in range(200, len(flipped), 97):
        flipped[i] ^= 0x5A
    (tmp_path / "flipped.mkv").write_bytes(bytes(flipped))
    paths += [str(g), str(tmp_path / "flipped.mkv")]
    code = _PLAY_ALL.replace("sys.argv[1:]", repr(paths))
    rc, out, err = run_isolated(code, timeout=120)
    assert rc == 0 and out.strip() == "ok", err[-2000:]


@pytest.mark.parametrize("codec_name,codec_tag,fourcc", [
    ("mjpeg", None, "MJPG"), ("MJPEG", "", "MJPG"), ("rawvideo", "YUY2", "YUYV"), ("rawvideo", "yuy2", "YUYV"),
    ("rawvideo", "UYVY", "MJPG"), ("rawvideo", None, "MJPG"), ("h264", "avc1", "MJPG"),
])
def test_derive_fourcc(codec_name, codec_tag, fourcc):
    class Stream:
        pass

    s = Stream()
    s.codec_name, s.codec_tag = codec_name, codec_tag
    assert ReplayFeed._derive_fourcc(s) == fourcc


def test_interpreter_exit_with_a_playing_replay(tmp_path):
    # No close: the exit hook stops the pump, and the process ends cleanly.
    path = make_recording(tmp_path / "x.mkv", n=10, step_ms=40)
    code = textwrap.dedent(f"""
        from nyro_camera_sdk.sources.replay_feed import ReplayFeed
        f = ReplayFeed({str(path)!r}, loop=True)
        f.add_fanout(lambda raw: None)
        f.open()
        assert f.grab(3.0) is not None
        print("ok")
    """)
    rc, out, err = run_isolated(code, timeout=60)
    assert rc == 0 and out.strip() == "ok", err[-2000:]
