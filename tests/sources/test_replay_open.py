"""ReplayFeed construction, open and close: tags, stream information, threads."""
import os
import pathlib
import threading
import time

import pytest

from replay_media import make_recording
from nyro_camera_sdk.sources.replay_feed import ReplayFeed
from nyro_camera_sdk.sources.base import FrameSource


def pumps():
    return [t for t in threading.enumerate() if t.name == "nyro-mkv-pump" and t.is_alive()]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    return make_recording(tmp_path_factory.mktemp("plain") / "run1.mkv", n=10)


@pytest.mark.parametrize("mode", ["fast", "REALTIME", 3, None])
def test_bad_replay_mode_is_refused_before_anything(mode, replay_log):
    with pytest.raises(ValueError) as e:
        ReplayFeed("/nonexistent/file.mkv", mode)
    assert str(e.value) == "replay_mode must be one of ('realtime', 'every_frame'); got " + repr(mode)
    assert not replay_log.records  # nothing was opened


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


@pytest.mark.parametrize("value, expected", [(None, False), (0, False), ("", False), ([], False),
                                             (Truthy(False), False), (1, True), ("no", True), ([0], True),
                                             (Truthy(True), True)])
def test_flags_are_taken_by_their_truth_value(plain, value, expected):
    f = ReplayFeed(plain, "every_frame", loop=value, build_frame_index=value)
    assert f._loop is expected and f._build_frame_index is expected


def test_defaults_before_open(plain):
    f = ReplayFeed(pathlib.Path(plain))
    assert isinstance(f, FrameSource)
    assert f._path == str(plain)
    assert (f.fourcc, f.mode_slug, f.duration_us, f.t0_monotonic_ns, f.t0_utc_ns, f.clock_domain) == (
        "MJPG", None, 0, 0, 0, "linux_monotonic")
    assert (f.is_live, f.is_seekable, f.is_pausable, f.is_paused) == (False, True, True, False)
    assert f.base_calibration is None and f.active_calibration is None
    assert f.list_camera_controls() == [] and f.camera_controls_snapshot is None
    assert not pumps()
    for op in (f.grab, f.step_one_forward, f.step_one_backward, lambda: f.seek_relative_us(0)):
        with pytest.raises(RuntimeError, match="^ReplayFeed not open$"):
            op()
    f.close()
    f.close()


def test_missing_file_logs_and_open_raises(tmp_path, replay_log):
    f = ReplayFeed(tmp_path / "absent.mkv")
    msgs = [r for r in replay_log.records if r.msg == "ReplayFeed: cannot open %s for metadata pre-load"]
    assert len(msgs) == 1 and msgs[0].exc_info and msgs[0].args == (str(tmp_path / "absent.mkv"),)
    assert f.base_calibration is None and f._embedded_device_profile is None
    with pytest.raises(FileNotFoundError) as e:
        f.open()
    assert e.value.filename == str(tmp_path / "absent.mkv")
    assert str(e.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'absent.mkv'}'"


@pytest.mark.parametrize("tags,expect", [
    ({}, dict(t0m=0, t0u=0, clock="linux_monotonic", name="", serial="", slug=None, fps=30.0)),
    ({"RECORD_T0_HOST_MONOTONIC_NS": "123456789012", "RECORD_T0_UNIX_EPOCH_NS": " -42 ",
      "CAPTURE_CLOCK_DOMAIN": "other_clock", "CAMERA_NAME": "Cam", "CAMERA_SERIAL": "SN9",
      "CAPTURE_MODE": "640x360@30/MJPG/stereo", "FPS_TARGET": "25"},
     dict(t0m=123456789012, t0u=-42, clock="other_clock", name="Cam", serial="SN9",
          slug="640x360@30/MJPG/stereo", fps=25.0)),
    ({"RECORD_T0_HOST_MONOTONIC_NS": "12.5", "RECORD_T0_UNIX_EPOCH_NS": "12abc", "FPS_TARGET": "fast"},
     dict(t0m=0, t0u=0, clock="linux_monotonic", name="", serial="", slug=None, fps=30.0)),
    ({"FPS_TARGET": "7.5e0"}, dict(t0m=0, t0u=0, clock="linux_monotonic", name="", serial="", slug=None, fps=7.5)),
])
def test_tags_read_leniently(tmp_path, tags, expect):
    path = make_recording(tmp_path / "t.mkv", n=3, tags=tags)
    f = ReplayFeed(path, "every_frame")
    info = f.open()
    got = dict(t0m=f.t0_monotonic_ns, t0u=f.t0_utc_ns, clock=f.clock_domain, name=f._camera_name,
               serial=f._camera_serial, slug=f.mode_slug, fps=f._fps_target)
    assert got == expect
    assert info.fps == expect["fps"] and info.clock_domain == expect["clock"]
    f.close()
    assert f.t0_monotonic_ns == expect["t0m"]  # properties outlive close


@pytest.mark.parametrize("profile,tags,expect", [
    (None, {}, ("t.mkv", "", None)),
    (None, {"CAMERA_NAME": "TagCam", "CAMERA_SERIAL": "T1"}, ("TagCam", "T1", None)),
    ({"model_name": "Arden", "serial": "", "camera_serial": "B", "serial_number": "C", "sku": "X"},
     {"CAMERA_NAME": "TagCam", "CAMERA_SERIAL": "T1"}, ("Arden", "B", "X")),
    ({"model_name": "", "serial_number": "C", "sku": ""}, {"CAMERA_NAME": "TagCam"}, ("TagCam", "C", None)),
    ({"serial": "A", "camera_serial": "B"}, {}, ("t.mkv", "A", None)),
])
def test_stream_information(tmp_path, profile, tags, expect):
    path = make_recording(tmp_path / "t.mkv", n=2, size=(48, 16), profile=profile, tags=tags)
    f = ReplayFeed(path, "every_frame")
    info = f.open()
    assert (info.camera_name, info.camera_serial, info.sku) == expect
    assert (info.os_id, info.width, info.height, info.is_live) == (str(path), 48, 16, False)
    assert f._info == info
    # The tags keep their own values; only the record takes the document's identity.
    assert f._camera_name == tags.get("CAMERA_NAME", "")
    f.close()


def test_frame_index_and_duration(tmp_path, replay_log):
    path = make_recording(tmp_path / "t.mkv", times_ms=[0, 40, 40, 120, 500])
    f = ReplayFeed(path, "every_frame")
    f.open()
    assert f._frame_pts == [0, 40000, 40000, 120000, 500000]
    assert f.duration_us > 0
    assert ("indexed %d frames in %s", (5, str(path))) in [(r.msg, r.args) for r in replay_log.records]
    f.close()
    g = ReplayFeed(path, "every_frame", build_frame_index=False)
    replay_log.clear()
    g.open()
    assert g._frame_pts == [] and not [r for r in replay_log.records if r.msg.startswith("indexed")]
    with pytest.raises(RuntimeError, match=r"^step_one_forward requires build_frame_index=True at open\(\)$"):
        g.step_one_forward()
    with pytest.raises(RuntimeError, match=r"^step_one_backward requires build_frame_index=True at open\(\)$"):
        g.step_one_backward()
    g.pause()
    g.resume()
    assert g.grab().source_frame_idx is None
    g.close()


def test_realtime_runs_one_daemon_pump_and_every_frame_none(plain):
    f = ReplayFeed(plain, "every_frame")
    f.open()
    assert not pumps()
    f.close()
    g = ReplayFeed(plain, loop=True)
    g.open()
    assert len(pumps()) == 1 and pumps()[0].daemon
    g.close()
    assert not pumps()


def test_open_twice_keeps_one_pump_and_one_container(plain):
    f = ReplayFeed(plain, loop=True)
    f.open()
    fds = open_fds()
    first = len(f._frame_pts)
    for _ in range(3):
        info = f.open()
        assert len(pumps()) == 1
    assert open_fds() == fds
    assert len(f._frame_pts) == first and info.os_id == str(plain)
    assert f.grab(2.0) is not None
    f.close()
    assert not pumps() and open_fds() < fds


def test_reopen_after_close_keeps_counters(plain):
    f = ReplayFeed(plain, "every_frame")
    f.open()
    seqs = [f.grab().sequence for _ in range(3)]
    f.close()
    f.open()
    assert f.grab().sequence == seqs[-1] + 1  # never reset
    f.close()


def test_a_pump_that_outlives_close_does_not_run_beside_the_next(plain):
    # A fan-out callback holds the pump past close's 2 s join; the feed is opened
    # again meanwhile. Once released, the old pump ends instead of reading on.
    f = ReplayFeed(plain, loop=True)
    release, entered = threading.Event(), threading.Event()
    calls = []

    def slow(raw):
        calls.append(raw.sequence)
        if len(calls) == 1:
            entered.set()
            release.wait(30)

    f.add_fanout(slow)
    f.open()
    assert entered.wait(10)
    f.close()  # gives up on the pump after 2 s
    assert len(pumps()) == 1  # the stuck one
    f.open()
    assert len(pumps()) == 2
    release.set()
    deadline = time.monotonic() + 10
    while len(pumps()) > 1 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(pumps()) == 1
    assert f.grab(3.0) is not None
    f.close()
    assert not pumps()
