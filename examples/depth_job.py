"""Depth from a stereo pair: calibration, canvas remap, semi-global matching, post-processing.

The pair is rendered from a known scene (two fronto-parallel textured planes at known distances)
through a known pinhole stereo rig, so the depth the SDK computes can be checked against the truth.
"""
import argparse
import sys
import time

import numpy as np

from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.filters import default_filter_chain
from nyro_camera_sdk.inference import build_inference
from nyro_camera_sdk.pipeline.postprocessor import Postprocessor

EYE_W, EYE_H = 640, 360
FOCAL_PX = 400.0
BASELINE_M = 0.06
NEAR_M, FAR_M = 1.2, 2.5  # the left half of the view is near, the right half far


def _param(v):
    return {"val": float(v), "state": 0}


def _camera(index, role, name=None, tx=0.0):
    params = {"f": _param(FOCAL_PX), "ar": _param(1.0), "cx": _param(EYE_W / 2), "cy": _param(EYE_H / 2)}
    for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"):
        params[k] = _param(0.0)
    model = {"ptr_wrapper": {"data": {"parameters": params, "CameraModelCRT": {
        "CameraModelBase": {"imageSize": {"width": EYE_W, "height": EYE_H}}}}, "valid": 1}}
    if name:
        model["polymorphic_name"] = name
    return {"camera_index": index, "model": model, "role": role, "transform": {
        "rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0}, "translation": {"x": tx, "y": 0.0, "z": 0.0}}}


def rig_calibration():
    """The rig's calibration as the device-info service would deliver it."""
    return {
        "canvas_fit_mode": "fit-with-padding-middle",
        "rectify_alpha": 0.0,
        "cameras": [_camera(0, "left", "LENSMODEL_OPENCV8"), _camera(1, "right", tx=-BASELINE_M)],
    }


def _texture(u, v):
    """A band-limited texture that can be sampled at any real position."""
    rng = np.random.default_rng(7)
    img = np.zeros(np.broadcast(u, v).shape)
    for _ in range(24):
        fu, fv = rng.uniform(0.05, 0.6, 2)
        img += np.sin(fu * u + rng.uniform(0, 6.3)) * np.cos(fv * v + rng.uniform(0, 6.3))
    return img


def render_pair():
    ys, xs = np.mgrid[0:EYE_H, 0:EYE_W].astype(np.float64)
    disp_near, disp_far = FOCAL_PX * BASELINE_M / NEAR_M, FOCAL_PX * BASELINE_M / FAR_M
    split = EYE_W / 2  # the planes meet at this column of the left view
    left = _texture(xs, ys)
    # A right-view pixel sees the near plane where that plane projects, else the far one.
    xl_near = xs + disp_near
    right = np.where(xl_near < split, _texture(xl_near, ys), _texture(xs + disp_far, ys))

    def to_bgr(img):
        g = np.clip(128 + 40 * img, 0, 255).astype(np.uint8)
        return np.ascontiguousarray(np.stack([g, g, g], axis=-1))

    return to_bgr(left), to_bgr(right)


def run(check=False):
    cal = Calibration.from_dict(rig_calibration())
    inference = build_inference("semiglobal", "256x512")
    canvas_h, canvas_w = inference.input_size
    cal.compute_canvas_remap(canvas_w, canvas_h)
    P = cal.P_left_canvas
    inference.set_intrinsics(fx=float(P[0][0]), fy=float(P[1][1]), cx=float(P[0][2]), cy=float(P[1][2]))
    inference.warmup()
    post = Postprocessor(calibration_provider=lambda: cal, inference=inference, filters=default_filter_chain(),
                         stream_enabled={"raw": False, "rectified": False, "disparity": True, "depth": True,
                                         "cloud": True})

    left, right = render_pair()
    t0 = time.perf_counter()
    canvas_l, canvas_r = cal.canvas_remap(left, right)
    raw = inference.submit(canvas_l, canvas_r).result()
    packet = post.process(raw, None, None, None, None, 0, 0)
    elapsed_ms = (time.perf_counter() - t0) * 1e3

    layout = cal.canvas_layout
    depth = packet.depth
    h, w = depth.shape
    # Columns clear of the matcher's invalid left band and of the plane boundary.
    near = depth[h // 4: 3 * h // 4, int(w * 0.30): int(w * 0.45)]
    far = depth[h // 4: 3 * h // 4, int(w * 0.65): int(w * 0.95)]
    results = []
    for name, patch, truth in (("near plane", near, NEAR_M), ("far plane", far, FAR_M)):
        valid = patch[patch > 0]
        median = float(np.median(valid)) if valid.size else float("nan")
        results.append((name, truth, median, valid.size / patch.size))
    print(f"canvas {canvas_w}x{canvas_h}, valid region {layout.valid_w}x{layout.valid_h} "
          f"at ({layout.pad_x}, {layout.pad_y}), scale {layout.scale:.4f}")
    print(f"remap + semi-global matching + post-processing: {elapsed_ms:.1f} ms")
    for name, truth, median, coverage in results:
        print(f"{name:10s}: true {truth:.3f} m, measured median {median:.3f} m "
              f"({100 * (median - truth) / truth:+.1f} %), {100 * coverage:.0f} % of pixels valid")
    cloud_z = packet.point_cloud[..., 2]
    print(f"point cloud {packet.point_cloud.shape}, Z equals depth: {bool(np.allclose(cloud_z, depth))}")
    if check:
        for name, truth, median, coverage in results:
            if not (abs(median - truth) / truth < 0.03 and coverage > 0.8):
                print(f"FAILED: {name}", file=sys.stderr)
                return 1
    return 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="exit non-zero when the depth is off by over 3 %%")
    sys.exit(run(check=parser.parse_args().check))
