"""Backends and media for the LiveFeed tests: no camera here, so a Python
subclass of the Linux backend points FFmpeg at a small MJPEG Matroska file
(an ending stream) or at a paced lavfi test source (real time, endless)."""
import pathlib
import subprocess
import sys

from nyro_camera_sdk.cameras import NYRO_ARDEN, CaptureMode, NyroDeviceProfile
from nyro_camera_sdk.platform import CameraControls
from nyro_camera_sdk.platform.linux import LinuxBackend

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "calibration"))
from calib_helpers import stereo_dict  # noqa: E402

SKU = NYRO_ARDEN.skus[0]
MODE = CaptureMode(64, 32, 30, "MJPG", False)        # what the test media deliver
PACED = "testsrc2=s=64x32:r=30,format=yuyv422,realtime"


def make_mkv(path, frames=10, extra=()):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=64x32:r=30",
                    "-frames:v", str(frames), "-c:v", "mjpeg", *extra, "-f", "matroska", "-y", str(path)],
                   check=True, timeout=120)
    return path


def profile(model_name="NYRO Arden", serial="S1", sku=SKU, os_id="/dev/video0"):
    return NyroDeviceProfile.from_dict({"serial_number": serial, "sku": sku, "model_name": model_name,
                                        "base_calibration": stereo_dict()}, os_id=os_id)


class FakeControls(CameraControls):
    """A control handle that knows `values`; names in `failing` raise on get."""

    def __init__(self, values=None, failing=()):
        super().__init__()
        self.values = dict(values or {})
        self.failing = set(failing)
        self.sets = []
        self.closed = 0

    def get(self, name):
        if name in self.failing:
            raise OSError("device gone")
        return self.values.get(name)

    def set(self, name, value):
        self.sets.append((name, value))
        if name not in self.values:
            return False
        self.values[name] = value
        return True

    def close(self):
        self.closed += 1


class MediaBackend(LinuxBackend):
    """Captures from `url` with `fmt`; `controls` is what open_controls gives
    (an exception instance is raised instead)."""
    url = None
    fmt = "matroska"
    controls = None
    calls = None

    def av_open_args(self, os_id, mode):
        type(self).calls.append(("av_open_args", os_id, mode))
        return (self.url, self.fmt, {})

    def open_controls(self, os_id, serial=None):
        type(self).calls.append(("open_controls", os_id, serial))
        c = self.controls
        if isinstance(c, BaseException):
            raise c
        return c


def backend(url, fmt="matroska", controls=None, **overrides):
    """A fresh MediaBackend subclass (so tests do not share class state)."""
    attrs = {"url": url, "fmt": fmt, "controls": controls, "calls": []}
    attrs.update(overrides)
    return type("TestBackend", (MediaBackend,), attrs)
