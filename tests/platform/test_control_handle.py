"""The camera-control handle: device calls through the preload library, refused values, close."""
import fcntl
import math

import pytest

import nyro_camera_sdk.platform.linux as L
from nyro_camera_sdk.platform import CameraControls

from fake_v4l2 import FakeTree, run_with_shim

BRIGHTNESS, GAIN, EXPOSURE = 0x00980900, 0x00980913, 0x009A0902


@pytest.fixture
def tree(tmp_path):
    t = FakeTree(tmp_path)
    t.node("video0", "NYRO Arden SN:A1",
           controls=[(BRIGHTNESS, 10, -64, 64), (GAIN, 5, 0, 100), (EXPOSURE, 156, 1, 5000)])
    return t


def test_get_and_set_through_device(tree):
    got = run_with_shim(tree, (
        "h = L.LinuxBackend().open_controls(L._DEV_ROOT + '/video0', 'A1')\n"
        "r = [h.get('brightness'), h.set('exposure', 312.9), h.set('brightness', -3.7),\n"
        "     h.set('brightness', -64.0), h.get('brightness'), h.set('gain', True), h.get('gain'),\n"
        "     h.set('gain', 1000), h.get('gain'), h.get('hue'), h.set('hue', 1), h.get('exposure')]\n"
        "print(json.dumps(r))"))
    assert got == [10.0, True, True, True, -64.0, True, 1.0, False, 1.0, None, False, 312.0]
    assert tree.sets("video0") == [
        f"S {EXPOSURE:#010x} 312", f"S {BRIGHTNESS:#010x} -3", f"S {BRIGHTNESS:#010x} -64", f"S {GAIN:#010x} 1"]


def test_refused_values_reach_no_device(tree):
    got = run_with_shim(tree, (
        "h = L._LinuxCameraControls(L._DEV_ROOT + '/video0')\n"
        "out = []\n"
        "for v in (float('nan'), float('inf'), -float('inf'), 2**40, 2.0**31, -2.0**31 - 1, 'abc', None):\n"
        "    try:\n"
        "        out.append(['ok', h.set('gain', v)])\n"
        "    except Exception as e:\n"
        "        out.append([type(e).__name__])\n"
        "out.append(['ok', h.set('focus', 'abc')])\n"
        "print(json.dumps(out))"))
    assert got == [["ValueError"], ["OverflowError"], ["OverflowError"], ["OverflowError"], ["OverflowError"],
                   ["OverflowError"], ["TypeError"], ["TypeError"], ["ok", False]]
    assert tree.sets("video0") == []


def test_concurrent_set_and_close(tree):
    # Several threads set while another closes: every call either reaches the
    # device or meets the closed handle's error; nothing else, no crash.
    got = run_with_shim(tree, (
        "import threading\n"
        "h = L._LinuxCameraControls(L._DEV_ROOT + '/video0')\n"
        "errors, results = [], []\n"
        "def worker():\n"
        "    for i in range(200):\n"
        "        try:\n"
        "            results.append(h.set('gain', i % 50))\n"
        "        except ValueError as e:\n"
        "            errors.append(str(e))\n"
        "ts = [threading.Thread(target=worker) for _ in range(6)]\n"
        "for t in ts: t.start()\n"
        "h.close()\n"
        "for t in ts: t.join()\n"
        "print(json.dumps([h._fd, sorted(set(errors)), all(results), len(errors) + len(results)]))"))
    fd, errors, all_true, calls = got
    assert fd == -1 and calls == 1200 and all_true
    assert set(errors) <= {"file descriptor cannot be a negative integer (-1)"}


def test_closed_handle(tree):
    h = L._LinuxCameraControls(str(tree.dev / "video0"))
    assert isinstance(h, CameraControls) and h._os_id == str(tree.dev / "video0")
    # Opened close-on-exec, so a child process never inherits the device.
    assert fcntl.fcntl(h._fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    h.close()
    h.close()
    assert h._fd == -1
    with pytest.raises(ValueError, match="negative"):
        h.get("gain")
    with pytest.raises(ValueError, match="negative"):
        h.set("gain", 1.0)
    assert h.get("focus") is None
    assert h.set("focus", math.nan) is False


@pytest.mark.parametrize("name", ["focus", 5, None, ("gain",)])
def test_any_name_outside_the_table_is_unknown(tree, name):
    h = L._LinuxCameraControls(str(tree.dev / "video0"))
    try:
        assert h.get(name) is None
        assert h.set(name, "not a number") is False
    finally:
        h.close()


def test_unhashable_name_is_a_type_error(tree):
    h = L._LinuxCameraControls(str(tree.dev / "video0"))
    try:
        with pytest.raises(TypeError, match="unhashable"):
            h.get(["gain"])
        with pytest.raises(TypeError, match="unhashable"):
            h.set(["gain"], 1)
    finally:
        h.close()


def test_open_failure_is_an_os_error(tree):
    with pytest.raises(FileNotFoundError):
        L.LinuxBackend().open_controls(str(tree.dev / "video7"), serial="X")
