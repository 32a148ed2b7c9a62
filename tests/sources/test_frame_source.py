"""FrameSource defaults, decoding, Python sources seen from the core, and resolve_source_arg."""
import importlib.util
import os
import pathlib
import sys

import numpy as np
import pytest

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.sources import DeviceProfile, FrameSource, RawFrame, resolve_source_arg
from nyro_camera_sdk.sources.base import decode_to_bgr

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "calibration"))
import _nyro_testhooks as hooks  # noqa: E402
from calib_helpers import stereo_dict  # noqa: E402


def textured(h=48, w=64, seed=3):
    rng = np.random.default_rng(seed)
    grey = rng.integers(0, 255, (h // 8, w // 8, 1), dtype=np.uint8)
    small = np.concatenate([grey, grey // 2 + 60, 255 - grey], axis=-1)  # colour that 4:2:0 keeps
    return np.ascontiguousarray(np.repeat(np.repeat(small, 8, axis=0), 8, axis=1))


def yuyv_of(bgr):
    """Packed YUYV 4:2:2 of a BGR image (BT.601, studio range), as a camera sends it."""
    b, g, r = [bgr[..., i].astype(np.float64) for i in range(3)]
    y = 16 + 0.257 * r + 0.504 * g + 0.098 * b
    u = 128 - 0.148 * r - 0.291 * g + 0.439 * b
    v = 128 + 0.439 * r - 0.368 * g - 0.071 * b
    h, w = y.shape
    out = np.empty((h, w * 2), np.uint8)
    out[:, 0::2] = np.clip(np.rint(y), 0, 255)
    out[:, 1::4] = np.clip(np.rint((u[:, 0::2] + u[:, 1::2]) / 2), 0, 255)
    out[:, 3::4] = np.clip(np.rint((v[:, 0::2] + v[:, 1::2]) / 2), 0, 255)
    return out.tobytes()


def frame(payload, pts=0, seq=1):
    return RawFrame(payload=payload, pts_us=pts, sequence=seq)


# --- defaults of the base ------------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("is_pausable", False), ("is_paused", False), ("is_seekable", False), ("duration_us", 0),
    ("t0_monotonic_ns", None), ("t0_utc_ns", None), ("camera_controls", None), ("device_profile", None),
    ("base_calibration", None), ("active_calibration", None), ("is_mono", False), ("is_live", False),
    ("fourcc", "MJPG"), ("mode_slug", None),
])
def test_base_answers_for_what_a_source_leaves_out(name, expected):
    assert getattr(FrameSource(), name) == expected


def test_base_methods_without_an_anchor_or_transport():
    src = FrameSource()
    assert src.get_pump_stats() == (1, 0)
    assert src.list_camera_controls() == []
    assert src.pts_to_monotonic_ns(5) is None and src.pts_to_utc_ns(5) is None
    for call in (src.pause, src.resume, src.step_one_forward, src.step_one_backward,
                 lambda: src.seek_relative_us(0)):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(NotImplementedError):
        src.grab()
    src.close()  # nothing to release, no error


class Anchored(FrameSource):
    def __init__(self, mono_ns, utc_ns):
        super().__init__()
        self._mono, self._utc = mono_ns, utc_ns

    @property
    def t0_monotonic_ns(self):
        return self._mono

    @property
    def t0_utc_ns(self):
        return self._utc


@pytest.mark.parametrize("mono, utc, pts, want_mono, want_utc", [
    (1_000_000_000, None, 5, 1_000_005_000, None),
    (0, 0, 7, 7000, 7000),  # an anchor of 0 is an anchor
    (None, 2**62, -3, None, 2**62 - 3000),
    (10**18, 10**18, 10**9, 10**18 + 10**12, 10**18 + 10**12),
])
def test_clock_conversions_use_the_subclass_anchors(mono, utc, pts, want_mono, want_utc):
    src = Anchored(mono, utc)
    assert src.pts_to_monotonic_ns(pts) == want_mono
    assert src.pts_to_utc_ns(pts) == want_utc
    assert isinstance(src, FrameSource)


# --- decoding ---------------------------------------------------------------------------------

def test_jpeg_decodes_to_the_whole_bgr_frame():
    img = textured()
    out = FrameSource().decode_to_bgr(frame(hooks.encode_jpeg(img, 98)))
    assert out.shape == img.shape and out.dtype == np.uint8
    assert np.abs(out.astype(int) - img).mean() < 10


def test_yuyv_decodes_at_the_given_size():
    img = textured(16, 32)
    out = decode_to_bgr(yuyv_of(img), 32, 16)
    assert out.shape == (16, 32, 3)
    assert np.abs(out.astype(int) - img).mean() < 12


@pytest.mark.parametrize("payload, size", [
    (b"", (0, 0)),
    (b"not an image at all", (0, 0)),
    (b"\xff\xd8\xff\xe0" + b"\x00" * 40, (0, 0)),     # a JPEG header and nothing behind it
    (bytes(100), (8, 8)),                               # wrong size for 8x8 YUYV (128 bytes)
    (bytes(128), (0, 0)),                               # YUYV of unknown size
    (bytes(6 * 4 * 2), (3, 8)),                         # odd width cannot be YUYV
])
def test_payloads_that_do_not_decode_give_none(payload, size):
    assert decode_to_bgr(payload, *size) is None
    assert FrameSource().decode_to_bgr(frame(payload)) is None


def test_truncated_jpeg_gives_none_or_a_full_frame_never_an_error():
    data = hooks.encode_jpeg(textured(), 90)
    for cut in (len(data) // 4, len(data) // 2, len(data) - 2):
        out = decode_to_bgr(data[:cut])
        assert out is None or out.shape == (48, 64, 3)


def test_decode_reuses_its_buffer_only_while_nobody_holds_it():
    src = FrameSource()
    fa, fb = frame(hooks.encode_jpeg(textured(seed=1), 98)), frame(hooks.encode_jpeg(textured(seed=2), 98))
    first = src.decode_to_bgr(fa)
    addr = first.ctypes.data
    del first
    second = src.decode_to_bgr(fb)
    assert second.ctypes.data == addr  # nobody held it: decoded in place
    kept = second.copy()
    third = src.decode_to_bgr(fa)  # `second` is held: it must not be overwritten
    assert third.ctypes.data != second.ctypes.data
    assert np.array_equal(second, kept) and not np.array_equal(third, kept)


# --- Python sources through the core ----------------------------------------------------------

def jpeg_frames(n, shape=(48, 128)):
    img = textured(*shape)
    data = hooks.encode_jpeg(img, 95)
    return img, [frame(data, pts=1000 * i, seq=i + 1) for i in range(n)]


class ListSource(FrameSource):
    """A FrameSource subclass that serves a list of frames."""

    def __init__(self, frames, width=128, height=48, calibration=None):
        super().__init__()
        self.frames, self.width, self.height = list(frames), width, height
        self.calls = []
        self._cal = calibration

    def open(self):
        self.calls.append("open")
        return DeviceProfile(width=self.width, height=self.height, fps=30.0)

    def close(self):
        self.calls.append("close")

    def grab(self, timeout=1.0):
        return self.frames.pop(0) if self.frames else None

    @property
    def active_calibration(self):
        return self._cal


class DuckSource:
    """No FrameSource base: only the members a source must have, plus a few optional ones."""

    is_mono = True

    def __init__(self, frames):
        self.frames, self.calls = list(frames), []

    def open(self):
        self.calls.append("open")
        return DeviceProfile(width=128, height=48)

    def close(self):
        self.calls.append("close")

    def grab(self, timeout=1.0):
        return self.frames.pop(0) if self.frames else None

    def get_pump_stats(self):
        return (3, 2)


def test_subclass_is_reached_from_the_core_with_base_defaults_for_the_rest():
    cal = Calibration.from_dict(stereo_dict())
    img, frames = jpeg_frames(2)
    src = ListSource(frames, calibration=cal)
    out = hooks.drive_source(src, 3)
    assert src.calls == ["open", "close"]
    assert out["info"].width == 128 and out["is_mono"] is False and out["is_paused"] is False
    assert out["calibration"] is cal
    pts = [f["pts_us"] for f in out["frames"]]
    assert pts == [0, 1000, None]
    assert [f["stats"] for f in out["frames"]] == [(1, 0)] * 3
    assert np.abs(out["frames"][0]["image"].astype(int) - img).mean() < 10
    assert out["frames"][2]["image"] is None


def test_duck_typed_source_and_its_own_members():
    img, frames = jpeg_frames(1)
    src = DuckSource(frames)
    out = hooks.drive_source(src, 1)
    assert src.calls == ["open", "close"]
    assert out["is_mono"] is True and out["calibration"] is None
    assert out["frames"][0]["stats"] == (3, 2)
    assert out["frames"][0]["image"].shape == img.shape


def test_yuyv_source_decodes_at_its_opened_size():
    img = textured(16, 32)
    src = ListSource([frame(yuyv_of(img))], width=32, height=16)
    out = hooks.drive_source(src, 1)
    assert out["frames"][0]["image"].shape == (16, 32, 3)


class Broken(FrameSource):
    def grab(self, timeout=1.0):
        raise KeyError("grab exploded")

    def open(self):
        return DeviceProfile()

    def get_pump_stats(self):
        return 5


def test_python_errors_cross_the_core_unchanged():
    err = KeyError("open exploded")

    class BadOpen(FrameSource):
        def open(self):
            raise err

    with pytest.raises(KeyError) as ei:
        hooks.drive_source(BadOpen(), 0)
    assert ei.value is err
    with pytest.raises(KeyError, match="grab exploded"):
        hooks.drive_source(Broken(), 1)


def test_super_calls_reach_the_defaults_not_the_override():
    class Paused(FrameSource):
        @property
        def is_paused(self):
            return not super().is_paused

        def get_pump_stats(self):
            a, b = super().get_pump_stats()
            return (a + 10, b)

    src = Paused()
    assert src.is_paused is True and src.get_pump_stats() == (11, 0)


# --- resolve_source_arg -------------------------------------------------------------------------

def test_sources_are_returned_as_they_are():
    src = ListSource([])
    duck = DuckSource([])
    assert resolve_source_arg(src) is src
    assert resolve_source_arg(duck) is duck


@pytest.mark.parametrize("bad", [42, 3.5, object(), [1, 2]])
def test_unusable_arguments_are_refused(bad):
    with pytest.raises(TypeError, match="frame source"):
        resolve_source_arg(bad)


def _missing(module):
    return importlib.util.find_spec(module) is None


@pytest.mark.skipif(not _missing("nyro_camera_sdk.sources.replay_feed"), reason="ReplayFeed is built")
@pytest.mark.parametrize("path", ["rec.mkv", pathlib.Path("rec.mkv"), b"rec.mkv"])
def test_path_without_replay_support_gives_a_clear_error(path):
    with pytest.raises(RuntimeError, match="ReplayFeed is not available"):
        resolve_source_arg(path)


@pytest.mark.skipif(not _missing("nyro_camera_sdk.cameras.device_profile"), reason="camera discovery is built")
def test_none_without_live_support_gives_a_clear_error():
    with pytest.raises(RuntimeError, match="not available"):
        resolve_source_arg(None)
