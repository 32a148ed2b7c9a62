"""A rendered stereo scene of known depth, and frame sources that serve it as a camera would.

Two fronto-parallel textured planes (near on the left half of the view, far on the right)
seen through a distortion-free pinhole stereo rig; frames are side-by-side JPEG payloads.
"""
import os
import sys
import threading

import numpy as np

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.sources import DeviceProfile, FrameSource, RawFrame

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "native"))
import _nyro_testhooks as hooks  # noqa: E402

EYE_W, EYE_H = 640, 360
FOCAL_PX = 400.0
BASELINE_M = 0.06
NEAR_M, FAR_M = 1.2, 2.5


def _param(v):
    return {"val": float(v), "state": 0}


def _camera(index, role, w, h, name=None, tx=0.0):
    params = {"f": _param(FOCAL_PX * w / EYE_W), "ar": _param(1.0), "cx": _param(w / 2), "cy": _param(h / 2)}
    for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"):
        params[k] = _param(0.0)
    model = {"ptr_wrapper": {"data": {"parameters": params, "CameraModelCRT": {
        "CameraModelBase": {"imageSize": {"width": w, "height": h}}}}, "valid": 1}}
    if name:
        model["polymorphic_name"] = name
    entry = {"camera_index": index, "model": model, "transform": {
        "rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0}, "translation": {"x": tx, "y": 0.0, "z": 0.0}}}
    if role:
        entry["role"] = role
    return entry


def rig_dict(w=EYE_W, h=EYE_H, mono=False):
    cams = [_camera(0, None if mono else "left", w, h, "LENSMODEL_OPENCV8")]
    if not mono:
        cams.append(_camera(1, "right", w, h, tx=-BASELINE_M))
    return {"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0, "cameras": cams}


def rig_calibration(**kw):
    return Calibration.from_dict(rig_dict(**kw))


def _texture(u, v):
    rng = np.random.default_rng(7)
    img = np.zeros(np.broadcast(u, v).shape)
    for _ in range(24):
        fu, fv = rng.uniform(0.05, 0.6, 2)
        img += np.sin(fu * u + rng.uniform(0, 6.3)) * np.cos(fv * v + rng.uniform(0, 6.3))
    return img


def render_pair():
    ys, xs = np.mgrid[0:EYE_H, 0:EYE_W].astype(np.float64)
    disp_near, disp_far = FOCAL_PX * BASELINE_M / NEAR_M, FOCAL_PX * BASELINE_M / FAR_M
    split = EYE_W / 2
    left = _texture(xs, ys)
    xl_near = xs + disp_near
    right = np.where(xl_near < split, _texture(xl_near, ys), _texture(xs + disp_far, ys))

    def to_bgr(img):
        g = np.clip(128 + 40 * img, 0, 255).astype(np.uint8)
        return np.ascontiguousarray(np.stack([g, g, g], axis=-1))

    return to_bgr(left), to_bgr(right)


_PAYLOAD = None


def scene_payload():
    """The side-by-side frame of the scene as one JPEG payload (made once)."""
    global _PAYLOAD
    if _PAYLOAD is None:
        left, right = render_pair()
        _PAYLOAD = hooks.encode_jpeg(np.ascontiguousarray(np.concatenate([left, right], axis=1)), 95)
    return _PAYLOAD


def small_payload(w=64, h=24, value=None, seed=0):
    rng = np.random.default_rng(seed)
    img = rng.integers(0, 255, (h, w, 3), dtype=np.uint8) if value is None else np.full((h, w, 3), value, np.uint8)
    return hooks.encode_jpeg(img, 90)


class ListSource(FrameSource):
    """Serves the given payloads once each (then nothing), like a replay that reached its end."""

    def __init__(self, payloads, width, height, calibration, mono=None, interval_s=0.0):
        super().__init__()
        self.payloads = list(payloads)
        self.width, self.height, self.cal = width, height, calibration
        self.interval_s = interval_s
        self.opened = self.closed = 0
        self.seq = 0
        self._lock = threading.Lock()
        if mono is not None:
            self.mono_flag = mono

    @property
    def is_mono(self):
        return getattr(self, "mono_flag", False)

    @property
    def active_calibration(self):
        return self.cal

    def open(self):
        self.opened += 1
        return DeviceProfile(os_id="test", camera_name="scene", width=self.width, height=self.height, fps=30.0)

    def close(self):
        self.closed += 1

    def grab(self, timeout=1.0):
        with self._lock:
            if not self.payloads:
                payload = None
            else:
                payload = self.payloads.pop(0)
        if payload is None:
            threading.Event().wait(min(timeout, 0.02))
            return None
        if self.interval_s:
            threading.Event().wait(self.interval_s)
        self.seq += 1
        return RawFrame(payload=payload, pts_us=33_333 * self.seq, sequence=self.seq)


def scene_source(n=3, **kw):
    return ListSource([scene_payload()] * n, 2 * EYE_W, EYE_H, rig_calibration(), **kw)


# A small rig for the behaviour tests: 64x24 eyes, 128x24 side-by-side frames.
SMALL_W, SMALL_H = 64, 24


def small_source(n=3, payloads=None, **kw):
    payloads = payloads if payloads is not None else [small_payload(2 * SMALL_W, SMALL_H, seed=i) for i in range(n)]
    return ListSource(payloads, 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H), **kw)
