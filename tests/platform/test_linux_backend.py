"""The Linux backend: request numbers, enumeration over a fake device tree, capture arguments."""
import errno

import pytest

import nyro_camera_sdk.platform.linux as L
from nyro_camera_sdk.cameras import CaptureMode
from nyro_camera_sdk.platform import PlatformBackend, VideoDeviceInfo, current_backend, parse_nyro_iproduct

from fake_v4l2 import NODE_METADATA, FakeTree, run_with_shim


def test_request_numbers_and_control_table():
    assert (L.VIDIOC_QUERYCAP, L.VIDIOC_G_CTRL, L.VIDIOC_S_CTRL) == (0x80685600, 0xC008561B, 0xC008561C)
    assert L._IOC(L._IOC_READ, "V", 0, L._SIZE_QUERYCAP) == L.VIDIOC_QUERYCAP
    assert L._IOC(L._IOC_READ | L._IOC_WRITE, "V", 28, L._SIZE_CONTROL) == L.VIDIOC_S_CTRL
    # Nothing is masked: a direction past two bits shows in the high bits.
    assert L._IOC(7, "V", 0, 0) == (7 << 30) | (ord("V") << 8)
    assert list(L._CANONICAL_TO_V4L2_ID) == [
        "brightness", "contrast", "saturation", "hue", "gain", "auto_exposure", "exposure", "gamma",
        "white_balance_auto", "white_balance", "power_line_frequency", "sharpness", "backlight_compensation"]
    assert L._CANONICAL_TO_V4L2_ID["exposure"] == 0x009A0902
    assert L._CANONICAL_TO_V4L2_ID["backlight_compensation"] == 0x0098091C


def test_backend_face():
    b = current_backend()
    assert type(b) is L.LinuxBackend and isinstance(b, PlatformBackend)
    assert (b.av_input_format, b.clock_domain) == ("v4l2", "linux_monotonic")
    assert b.trim_payload(b"\xff\xd8abc", 2, 2) == b"\xff\xd8abc"


@pytest.mark.parametrize("text, expected", [
    ("NYRO Arden SN:NA-0001", ("NYRO Arden", "NA-0001")),
    ("  NYRO Solo Lite SN: S9 \n", ("NYRO Solo Lite", "S9")),
    ("NYRO Brisk", ("NYRO Brisk", "")),
    ("NYRO", None),
    ("Integrated Webcam", None),
    ("nyro arden SN:1", None),
])
def test_parse_nyro_iproduct(text, expected):
    assert parse_nyro_iproduct(text) == expected


# --- capture arguments ---------------------------------------------------------------------------

@pytest.mark.parametrize("fourcc, fps, options", [
    ("MJPG", 30, {"input_format": "mjpeg", "video_size": "2560x720", "framerate": "30"}),
    ("mjpg", 7.5, {"input_format": "mjpeg", "video_size": "2560x720", "framerate": "7.5"}),
    ("YUYV", 30.0, {"input_format": "yuyv422", "video_size": "2560x720", "framerate": "30"}),
])
def test_av_open_args(fourcc, fps, options):
    mode = CaptureMode(2560, 720, fps, fourcc, True)
    url, fmt, opts = L.LinuxBackend().av_open_args("/dev/video2", mode)
    assert (url, fmt) == ("/dev/video2", "v4l2")
    assert list(opts.items()) == list(options.items())


def test_av_open_args_unknown_fourcc():
    with pytest.raises(ValueError) as ei:
        L.LinuxBackend().av_open_args("/dev/video0", CaptureMode(640, 480, 30, "h264", False))
    assert str(ei.value) == "unsupported fourcc 'h264'; supported: ['MJPG', 'YUYV']"


def test_av_open_args_needs_a_mode():
    with pytest.raises(AttributeError):
        L.LinuxBackend().av_open_args("/dev/video0", "1280x720@30/MJPG/stereo")


# --- sysfs product string (no device calls) ---------------------------------------------------------

@pytest.fixture
def tree(tmp_path, monkeypatch):
    t = FakeTree(tmp_path)
    monkeypatch.setattr(L, "_DEV_ROOT", str(t.dev))
    monkeypatch.setattr(L, "_SYSFS_ROOT", str(t.sys))
    return t


def test_read_usb_iproduct(tree):
    ok = tree.node("video0", "NYRO Arden SN:A1\n")
    deep = tree.node("video1", "NYRO Arden SN:A2", depth=7)
    too_deep = tree.node("video2", "NYRO Arden SN:A3", depth=8)
    pci = tree.node("video3", "NYRO Arden SN:A4", usb=False)
    no_product = tree.node("video4", None)
    bad_text = tree.node("video5", b"NYRO Arden SN:\xff\xfe")
    assert L._read_usb_iproduct(ok) == "NYRO Arden SN:A1"
    assert L._read_usb_iproduct(deep) == "NYRO Arden SN:A2"
    for path in (too_deep, pci, no_product, bad_text, str(tree.dev / "video9")):
        assert L._read_usb_iproduct(path) is None, path


def test_enumeration_needs_answers_from_the_device(tree):
    # Plain files answer no capability query: every node is skipped, nothing raises.
    tree.node("video0", "NYRO Arden SN:A1")
    assert L.LinuxBackend().list_cameras() == []
    with open(tree.dev / "video0", "rb") as f, pytest.raises(OSError) as ei:
        L._querycap(f.fileno())
    assert ei.value.errno == errno.ENOTTY


def test_enumeration_over_fake_tree(tree):
    tree.node("video0", "NYRO Arden SN:A1\n")
    tree.node("video10", "NYRO Solo SN:B2")
    tree.node("video2", "NYRO Arden SN:C3")
    tree.node("video3", "NYRO Arden SN:X3", device_caps=NODE_METADATA)      # node lacks capture
    tree.node("video4", "NYRO Brisk SN:D4", capabilities=1, device_caps=0)  # judged by the device caps
    tree.node("video5", "NYRO Arden SN:X5", capabilities=0x04A00000, device_caps=0)
    tree.dangling("video6")                                                  # cannot be opened
    tree.node("video7", "NYRO Arden SN:X7", usb=False)                       # not on USB
    tree.node("video8", "Integrated Webcam")                                 # not ours
    tree.node("video9", b"NYRO \xc3\x28 SN:X9")                              # product text not UTF-8
    tree.node("video11", "NYRO Arden SN:X11", querycap_errno=errno.EIO)       # query fails
    got = run_with_shim(tree, (
        "print(json.dumps([[d.os_id, d.name, d.serial, type(d).__name__] for d in L.LinuxBackend().list_cameras()]\n"
        "                 + [list(L._querycap(__import__('os').open(L._DEV_ROOT + '/video0', 2)))]))"))
    dev = str(tree.dev)
    assert got[:-1] == [
        [f"{dev}/video0", "NYRO Arden", "A1", "VideoDeviceInfo"],
        [f"{dev}/video10", "NYRO Solo", "B2", "VideoDeviceInfo"],
        [f"{dev}/video2", "NYRO Arden", "C3", "VideoDeviceInfo"],
        [f"{dev}/video4", "NYRO Brisk", "D4", "VideoDeviceInfo"],
    ]
    assert got[-1] == ["uvcvideo", "Fake Camera", 0x04200001]


def test_video_device_info_record():
    d = VideoDeviceInfo(os_id="/dev/video0", name="NYRO Arden", serial="A1")
    assert (d.os_id, d.name, d.serial) == ("/dev/video0", "NYRO Arden", "A1")
    assert d == VideoDeviceInfo(os_id="/dev/video0", name="NYRO Arden", serial="A1")
    with pytest.raises(TypeError):
        VideoDeviceInfo("/dev/video0", "NYRO Arden", "A1")
    with pytest.raises(AttributeError):
        d.serial = "B"
