"""LiveFeed over test media: construction, open, the pump, grab, close and reopen."""
import logging
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import nyro_camera_sdk.sources.live_feed as lf
from nyro_camera_sdk.cameras import NYRO_ARDEN, CameraControl, CaptureMode
from nyro_camera_sdk.platform import CameraSerialMismatch, VideoDeviceInfo
from nyro_camera_sdk.platform.linux import LinuxBackend
from nyro_camera_sdk.sources import DeviceProfile, FrameSource, RawFrame

from live_fixtures import MODE, PACED, FakeControls, backend, make_mkv, profile

LOGGER = "nyro_camera_sdk.live_feed"


def wait_until(pred, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def live_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER]


@pytest.fixture(scope="module")
def mkv10(tmp_path_factory):
    return str(make_mkv(tmp_path_factory.mktemp("media") / "ten.mkv"))


@pytest.fixture
def use_backend(monkeypatch):
    def install(cls):
        monkeypatch.setattr(lf, "current_backend", cls)
        return cls
    return install


@pytest.fixture
def feeds():
    made = []
    yield made
    for f in made:
        f.close()


def feed_over(use_backend, feeds, url, fmt="matroska", mode=MODE, initial=None, prof=None, **kw):
    cls = use_backend(backend(url, fmt, **kw))
    f = lf.LiveFeed(prof or profile(), mode, initial)
    feeds.append(f)
    return f, cls


# --- construction and state before open -----------------------------------------------------------

@pytest.mark.parametrize("arg", [None, "/dev/video0", {"serial_number": "S1"},
                                 VideoDeviceInfo(os_id="/dev/video0", name="NYRO Arden", serial="S1")])
def test_constructor_refuses_unresolved_cameras(arg):
    with pytest.raises(TypeError) as ei:
        lf.LiveFeed(arg)
    assert str(ei.value) == (
        f"LiveFeed expects a NyroDeviceProfile, got {type(arg).__name__}. Resolve the camera via "
        "list_connected_nyro_cameras() / get_connected_nyro_camera_by_serial(serial) first.")


def test_state_before_open():
    p = profile()
    f = lf.LiveFeed(p, initial_controls=None)
    assert isinstance(f, FrameSource)
    assert f.mode is NYRO_ARDEN.default_mode and f.mode_slug == NYRO_ARDEN.default_mode.slug
    assert (f.os_id, f.device_profile) == ("/dev/video0", p)
    assert f.base_calibration is p.base_calibration and f.active_calibration is p.base_calibration
    assert (f.is_live, f.is_seekable, f.camera_controls, f.t0_monotonic_ns) == (True, False, None, None)
    assert f.list_camera_controls() == [] and f.get_pump_stats() == (0, 0)
    lower = lf.LiveFeed(p, CaptureMode(2560, 720, 30, "mjpg", True))
    assert (lower.fourcc, lower.mode_slug) == ("MJPG", "1280x720@30/mjpg/stereo")
    for feed in (f, lower):
        with pytest.raises(RuntimeError, match="^LiveFeed not open$"):
            feed.grab(timeout=0.01)
        feed.close()
        feed.close()


@pytest.mark.parametrize("defaults", [0, 2])
def test_default_mode_must_be_unique(defaults):
    from nyro_camera_sdk.cameras import HardwareSheet, NyroDeviceProfile
    modes = tuple(CaptureMode(640, 480, fps, "MJPG", False, is_default=i < defaults) for i, fps in enumerate((30, 15)))
    sheet = HardwareSheet(modes, (), skus=("ODD-1",))
    p = NyroDeviceProfile("/dev/video0", "S1", "ODD-1", "odd", sheet, None)
    with pytest.raises(RuntimeError, match=f"exactly one default mode; found {defaults}"):
        lf.LiveFeed(p)
    assert lf.LiveFeed(p, modes[1]).mode is modes[1]


def test_constructor_reads_the_module_backend(monkeypatch):
    made = []

    def factory():
        made.append(LinuxBackend())
        return made[-1]

    monkeypatch.setattr(lf, "current_backend", factory)
    f = lf.LiveFeed(profile(), "1280x720@30/MJPG/stereo")   # a slug is kept as it is
    assert len(made) == 1 and f.mode == "1280x720@30/MJPG/stereo"
    with pytest.raises(AttributeError):
        f.open()   # the native backend reads the mode's fields before anything is opened
    with pytest.raises(RuntimeError, match="not open"):
        f.grab(timeout=0.01)
    assert f.camera_controls is None


# --- the ten-frame file ---------------------------------------------------------------------------

def test_ten_frame_file(use_backend, feeds, mkv10, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    f, cls = feed_over(use_backend, feeds, mkv10)
    seen = []

    def cb(raw):
        seen.append((raw.sequence, raw.pts_us, len(raw.payload)))

    f.add_fanout(cb)
    f.add_fanout(cb)
    info = f.open()
    assert isinstance(info, DeviceProfile)
    assert (info.os_id, info.camera_name, info.camera_serial, info.width, info.height, info.fps, info.is_live,
            info.clock_domain, info.sku) == ("/dev/video0", "NYRO Arden", "S1", 64, 32, 30.0, True,
                                             "linux_monotonic", profile().sku)
    assert cls.calls[0] == ("av_open_args", "/dev/video0", MODE)
    assert wait_until(lambda: any(r.msg == "camera pump: demux ended (EOF)" for r in live_records(caplog)))
    assert [s for s, _, _ in seen] == [s for s in range(1, 11) for _ in (0, 1)]
    assert seen[0][1] == 0 and seen[2][1] == 33000 and seen[-1][1] == 300000
    assert all(n > 0 for _, _, n in seen)
    assert f.t0_monotonic_ns == 0
    assert [r.msg for r in live_records(caplog)] == ["camera pump: demux ended (EOF)"]
    assert f.get_pump_stats() == (10, 9)
    assert f.get_pump_stats() == (0, 0)
    last = f.grab(timeout=1.0)
    assert isinstance(last, RawFrame) and (last.sequence, last.pts_us, last.source_frame_idx) == (10, 300000, None)
    assert f.grab(timeout=0.05) is None
    with pytest.raises(RuntimeError, match="^LiveFeed already open$"):
        f.open()   # the pump has ended, the source stays open until close
    f.close()
    with pytest.raises(RuntimeError, match="^LiveFeed not open$"):
        f.grab(timeout=0.01)


def test_one_record_per_frame(use_backend, feeds, mkv10, caplog):
    # Every fan-out callback and the mailbox hand out the same object for a frame, and its payload
    # is one bytes object however often it is read.
    f, _ = feed_over(use_backend, feeds, mkv10)
    first, second = [], []
    f.add_fanout(first.append)
    f.add_fanout(lambda raw: second.append((raw, raw.payload)))
    f.open()
    assert wait_until(lambda: any(r.msg == "camera pump: demux ended (EOF)" for r in live_records(caplog)))
    assert len(first) == len(second) == 10
    assert all(a is b and a.payload is p for a, (b, p) in zip(first, second))
    assert f.grab(timeout=1.0) is first[-1]
    f.close()


def test_reopen_continues(use_backend, feeds, mkv10, caplog):
    controls = FakeControls({"gain": 0})
    f, cls = feed_over(use_backend, feeds, mkv10, initial={"gain": 7}, controls=controls)
    first = f.open()
    assert wait_until(lambda: any(r.msg.startswith("camera pump: demux") for r in live_records(caplog)))
    f.close()
    assert controls.closed == 1 and f.camera_controls is None and f.list_camera_controls() == []
    caplog.clear()
    seen = []
    f.add_fanout(lambda raw: seen.append((raw.sequence, raw.pts_us)))
    second = f.open()
    assert second is not first and second == first
    assert wait_until(lambda: len(seen) == 10)
    assert seen[0] == (11, 0) and seen[-1] == (20, 300000)
    assert f.t0_monotonic_ns == 0
    assert controls.sets == [("gain", 7.0), ("gain", 7.0)]
    assert sum(1 for c in cls.calls if c[0] == "open_controls") == 2


def test_unread_frame_survives_reopen(use_backend, feeds, mkv10, caplog):
    f, _ = feed_over(use_backend, feeds, mkv10)
    f.open()
    assert wait_until(lambda: any(r.msg.startswith("camera pump: demux") for r in live_records(caplog)))
    f.close()
    f.open()
    first = f.grab(timeout=0.0)
    assert first is not None and first.sequence >= 10


# --- the paced source -------------------------------------------------------------------------------

def test_paced_source(use_backend, feeds):
    f, _ = feed_over(use_backend, feeds, PACED, "lavfi", mode=CaptureMode(64, 32, 30, "YUYV", False))
    seen = []
    f.add_fanout(lambda raw: seen.append(raw.pts_us))
    info = f.open()
    assert (info.width, info.height, f.fourcc) == (64, 32, "YUYV")
    assert wait_until(lambda: len(seen) >= 3)
    assert seen[:2] == [0, 33333]
    with pytest.raises(RuntimeError, match="^LiveFeed already open$"):
        f.open()
    n = len(seen)
    assert wait_until(lambda: len(seen) > n + 2)   # the running pump was left alone
    assert sum(t.name == "nyro-camera-pump" for t in threading.enumerate()) == 1
    assert len(f.grab(timeout=2.0).payload) == 64 * 32 * 2


def test_close_wakes_a_waiting_grab(use_backend, feeds):
    f, _ = feed_over(use_backend, feeds, "testsrc2=s=64x32:r=0.2,format=yuyv422,realtime=limit=30", "lavfi",
                     mode=CaptureMode(64, 32, 1, "YUYV", False))
    f.open()
    # The first frame comes at once, the next after 5 s: long after the close, even on a busy machine.
    assert f.grab(timeout=10.0) is not None
    out = {}

    def waiter():
        out["frame"] = f.grab(timeout=5.0)
        out["at"] = time.monotonic()

    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.2)
    closing = time.monotonic()
    f.close()
    t.join(10)
    assert not t.is_alive() and out["frame"] is None
    assert out["at"] - closing < 0.5


# --- what open finds out -------------------------------------------------------------------------------

def test_fourcc_and_size_warnings(use_backend, feeds, mkv10, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    asked = []

    def detect(self, requested, ctx):
        asked.append((requested, type(ctx).__name__))
        return "YUYV"

    mode = CaptureMode(128, 64, 30, "mjpg", False)
    f, _ = feed_over(use_backend, feeds, mkv10, mode=mode, detect_fourcc=detect)
    info = f.open()
    assert asked == [("MJPG", "CodecContext")]
    assert (f.fourcc, f.mode_slug, (info.width, info.height)) == ("YUYV", "128x64@30/mjpg", (64, 32))
    recs = [(r.msg, r.args) for r in live_records(caplog) if not r.msg.startswith("camera pump")]
    assert recs == [
        ("requested fourcc %s but capturing as %s (e.g. macOS AVFoundation exposes no MJPEG path \u2192 raw YUYV)",
         ("MJPG", "YUYV")),
        ("requested %dx%d but stream opened at %dx%d \u2014 the requested size+fps+fourcc combo isn't natively "
         "supported", (128, 64, 64, 32)),
    ]
    f.close()
    assert f.fourcc == "YUYV"   # the last detected one


def test_names_in_stream_information(use_backend, feeds, mkv10):
    f, cls = feed_over(use_backend, feeds, mkv10, prof=profile(model_name="", serial="S9"))
    info = f.open()
    assert info.camera_name == "(unknown)" and info.camera_serial == "S9"
    assert cls.calls[-1] == ("open_controls", "/dev/video0", "S9")


def test_initial_controls(use_backend, feeds, mkv10, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    controls = FakeControls({"exposure": 0, "brightness": 0})
    wanted = {"exposure": 312.9, "gain_mode": "high", "focus": 3, "brightness": -3}
    f, _ = feed_over(use_backend, feeds, mkv10, initial=wanted, controls=controls)
    wanted["exposure"] = 1   # the feed kept its own copy
    f.open()
    assert controls.sets == [("exposure", 312.9), ("focus", 3.0), ("brightness", -3.0)]
    assert [(r.msg, r.args) for r in live_records(caplog) if r.msg.startswith("initial")] == [
        ("initial control %r=%r failed (non-fatal)", ("gain_mode", "high"))]
    assert f.camera_controls is controls


def test_control_listing(use_backend, feeds, mkv10):
    names = [c.name for c in NYRO_ARDEN.platform_controls]
    values = {n: i for i, n in enumerate(names) if i % 3}
    controls = FakeControls(values, failing={names[-1]})
    f, _ = feed_over(use_backend, feeds, mkv10, controls=controls)
    f.open()
    listing = f.list_camera_controls()
    assert [c.name for c in listing] == names
    assert all(isinstance(c, CameraControl) for c in listing)
    expected = [float(values[n]) if n in values and n != names[-1] else None for n in names]
    assert [c.current_value for c in listing] == expected
    assert listing[0] == NYRO_ARDEN.platform_controls[0].__replace__(current_value=expected[0])
    assert all(c.current_value is None for c in NYRO_ARDEN.platform_controls)
    assert f.list_camera_controls() is not listing


def test_unlisted_sku_gives_empty_listing(use_backend, feeds, mkv10):
    from nyro_camera_sdk.cameras import NyroDeviceProfile
    p = NyroDeviceProfile("/dev/video0", "S1", "NOT-IN-CATALOGUE", "x", NYRO_ARDEN, None)
    f, _ = feed_over(use_backend, feeds, mkv10, prof=p, controls=FakeControls({"gain": 1}))
    f.open()
    assert f.camera_controls is not None and f.list_camera_controls() == []


def test_without_a_handle(use_backend, feeds, mkv10, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    f, _ = feed_over(use_backend, feeds, mkv10, initial={"gain": 3}, controls=OSError("no permission"))
    f.open()
    assert f.camera_controls is None and f.list_camera_controls() == []
    assert wait_until(lambda: f.grab(timeout=0.1) is not None)
    assert [r.msg for r in live_records(caplog) if not r.msg.startswith("camera pump")] == []


def test_serial_mismatch_then_close_and_open(use_backend, feeds, mkv10):
    f, cls = feed_over(use_backend, feeds, mkv10, controls=CameraSerialMismatch("serial S2, not S1"))
    with pytest.raises(CameraSerialMismatch):
        f.open()
    with pytest.raises(RuntimeError, match="^LiveFeed already open$"):
        f.open()
    f.close()
    cls.controls = FakeControls()
    assert f.open().camera_serial == "S1"


def test_failed_open_leaves_nothing(use_backend, feeds, mkv10, tmp_path):
    f, cls = feed_over(use_backend, feeds, str(tmp_path / "missing.mkv"))
    with pytest.raises(RuntimeError, match="cannot open capture input"):
        f.open()
    with pytest.raises(RuntimeError, match="not open"):
        f.grab(timeout=0.01)
    cls.url = mkv10
    assert f.open().width == 64


def test_no_video_stream(use_backend, feeds, tmp_path):
    audio = tmp_path / "audio.mkv"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.1",
                    "-f", "matroska", "-y", str(audio)], check=True, timeout=120)
    f, _ = feed_over(use_backend, feeds, str(audio))
    with pytest.raises(LookupError):
        f.open()
    with pytest.raises(RuntimeError, match="already open"):
        f.open()


@pytest.mark.parametrize("result", [("only", "two"), ("a", "b", {}, "d")])
def test_capture_arguments_must_be_three(use_backend, feeds, result):
    f, _ = feed_over(use_backend, feeds, "x", av_open_args=lambda self, os_id, mode: result)
    with pytest.raises(ValueError, match="unpack"):
        f.open()
    with pytest.raises(RuntimeError, match="not open"):
        f.grab(timeout=0.01)


# --- fan-out ------------------------------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.seqs = []

    def on_frame(self, raw):
        self.seqs.append(raw.sequence)


def test_fanout_isolation_and_removal(use_backend, feeds, mkv10, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    f, _ = feed_over(use_backend, feeds, mkv10)
    rec, quitter_seen = Recorder(), []

    def bad(raw):
        raise ValueError(f"bad frame {raw.sequence}")

    def quitter(raw):
        quitter_seen.append(raw.sequence)
        f.remove_fanout(quitter)

    f.remove_fanout(bad)   # never added: nothing happens
    f.add_fanout(bad)
    f.add_fanout(quitter)
    f.add_fanout(rec.on_frame)
    f.add_fanout(rec.on_frame)
    f.remove_fanout(rec.on_frame)   # a bound method formed anew is the same callback
    f.open()
    assert wait_until(lambda: any(r.msg.startswith("camera pump: demux") for r in live_records(caplog)))
    assert rec.seqs == list(range(1, 11)) and quitter_seen == [1]
    raised = [r for r in live_records(caplog) if r.msg == "fanout callback raised (non-fatal)"]
    assert len(raised) == 10 and raised[0].exc_info[0] is ValueError
    assert f.get_pump_stats() == (10, 9)


# --- faults ----------------------------------------------------------------------------------------------

def test_out_of_range_time_stamp_ends_pump(use_backend, feeds, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    path = make_mkv(tmp_path / "far.mkv", frames=3, extra=["-output_ts_offset", "10000000000"])
    f, _ = feed_over(use_backend, feeds, str(path))
    f.open()
    assert wait_until(lambda: any(r.msg == "camera pump thread crashed" for r in live_records(caplog)))
    with pytest.raises(OverflowError, match="out of the 64-bit range"):
        f.grab(timeout=1.0)
    assert f.grab(timeout=0.05) is None
    assert f.get_pump_stats() == (0, 0)


@pytest.mark.parametrize("error, message", [
    (IndexError, "camera pump thread: unexpected demux error"),
    (AttributeError, "camera pump thread: unexpected demux error"),
    (KeyError, "camera pump thread: unexpected demux error"),
    (ValueError, "camera pump thread crashed"),
])
def test_trim_error_ends_pump_by_its_class(use_backend, feeds, mkv10, caplog, error, message):
    caplog.set_level(logging.WARNING, logger=LOGGER)

    def trim_payload(self, payload, width, height):
        raise error("trim")

    f, _ = feed_over(use_backend, feeds, mkv10, trim_payload=trim_payload)
    f.open()
    assert wait_until(lambda: any(r.msg.startswith("camera pump thread") for r in live_records(caplog)))
    ended = [r for r in live_records(caplog) if r.msg.startswith("camera pump")]
    assert [r.msg for r in ended] == [message] and ended[0].exc_info[0] is error
    assert f.get_pump_stats() == (0, 0) and f.grab(timeout=0.05) is None


def test_backend_object_without_trim(use_backend, feeds, mkv10, caplog):
    # An object with the backend's methods, not a subclass: it is bound as it is,
    # and the missing trim_payload ends the pump at the first frame.
    caplog.set_level(logging.WARNING, logger=LOGGER)

    class Duck:
        clock_domain = "linux_monotonic"

        def av_open_args(self, os_id, mode):
            return (mkv10, "matroska", {})

        def detect_fourcc(self, requested, codec_context):
            return requested

        def open_controls(self, os_id, serial=None):
            return None

    use_backend(Duck)
    f = lf.LiveFeed(profile(), MODE)
    feeds.append(f)
    assert f.open().clock_domain == "linux_monotonic"
    assert wait_until(lambda: any(r.msg.startswith("camera pump thread") for r in live_records(caplog)))
    ended = [r for r in live_records(caplog) if r.msg.startswith("camera pump")]
    assert [r.msg for r in ended] == ["camera pump thread: unexpected demux error"]
    assert ended[0].exc_info[0] is AttributeError


_RUNNER = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {here!r})
    import nyro_camera_sdk.sources.live_feed as lf
    from live_fixtures import MODE, PACED, backend, profile
    from nyro_camera_sdk.cameras import CaptureMode
    lf.current_backend = backend(PACED, "lavfi")
    f = lf.LiveFeed(profile(), CaptureMode(64, 32, 30, "YUYV", False))
    {body}
    print("ok")
""")


def run_script(body, timeout=120):
    here = str(__import__("pathlib").Path(__file__).resolve().parent)
    code = _RUNNER.format(here=here, body=textwrap.dedent(body))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip().endswith("ok"), proc.stdout
    return proc


def test_two_opens_at_once_give_one_feed_and_one_refusal():
    # Before, one opening held the feed's lock while it waited for the GIL to start the pump, and
    # the other held the GIL while it waited for that lock: the interpreter hung, in most of
    # these rounds.
    run_script("""
        f.close()
        for _ in range(20):
            f = lf.LiveFeed(profile(), CaptureMode(64, 32, 30, "YUYV", False))
            start, out = threading.Barrier(2), []
            def opener():
                start.wait()
                try:
                    out.append(type(f.open()).__name__)
                except RuntimeError as e:
                    out.append(str(e))
            ts = [threading.Thread(target=opener, daemon=True) for _ in range(2)]
            for t in ts: t.start()
            for t in ts: t.join(30)
            assert sorted(out) == ["DeviceProfile", "LiveFeed already open"], out
            assert f.grab(5.0) is not None
            f.close()
    """, timeout=180)


def test_pump_outliving_close_never_uses_freed_demuxer():
    # A callback holds the pump past close's 2 s join; the demuxer is freed
    # meanwhile and the old pump must find it closed, then end. A reopen runs
    # one new pump on a new demuxer.
    run_script("""
        release = threading.Event()
        def slow(raw):
            if raw.sequence == 3:
                release.wait(10)
        f.add_fanout(slow)
        f.open()
        time.sleep(0.5)   # the pump is now held in the callback
        t0 = time.monotonic()
        f.close()
        assert 1.5 < time.monotonic() - t0 < 8, time.monotonic() - t0
        f.remove_fanout(slow)
        f.open()
        release.set()
        time.sleep(0.5)
        assert f.grab(timeout=2.0) is not None
        pumps = [t for t in threading.enumerate() if t.name == "nyro-camera-pump"]
        assert len(pumps) == 1, pumps
        f.close()
    """)


def test_closing_at_exit_while_pumping():
    run_script("""
        f.add_fanout(lambda raw: None)
        f.open()
        time.sleep(0.3)
    """)
