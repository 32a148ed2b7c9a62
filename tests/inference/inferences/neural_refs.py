"""NumPy references of the neural models' input blobs, and the stereo rig of their tests."""
import numpy as np

IMAGENET_MEAN = np.array([123.675, 116.28, 103.53], np.float32)
IMAGENET_SCALE = np.array([1 / 58.395, 1 / 57.12, 1 / 57.375], np.float32)


def ref_blob(canvas, mean=(0.0, 0.0, 0.0), scale=(1.0, 1.0, 1.0)):
    """1 x 3 x H x W float32 RGB of a BGR canvas: (value - mean) * scale per RGB channel, in float32."""
    rgb = canvas[..., ::-1].astype(np.float32)
    return ((rgb - np.asarray(mean, np.float32)) * np.asarray(scale, np.float32)).transpose(2, 0, 1)[None]


def ref_half(canvas):
    """The half-size canvas of an even-sized one as OpenCV's bilinear resize gives it (the mean of each 2 x 2
    block, rounded half up)."""
    h, w, _ = canvas.shape
    s = canvas.astype(np.int32).reshape(h // 2, 2, w // 2, 2, 3).sum(axis=(1, 3))
    return ((s + 2) // 4).astype(np.uint8)


def _camera(index, role, f, size):
    w, h = size

    def p(v):
        return {"val": float(v), "state": 0}

    params = {"f": p(f), "ar": p(1.0), "cx": p(w / 2 - 0.5), "cy": p(h / 2 - 0.5)}
    for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"):
        params[k] = p(0.0)
    model = {"ptr_wrapper": {"data": {"parameters": params,
                                      "CameraModelCRT": {"CameraModelBase": {"imageSize": {"width": w, "height": h}}}},
                             "valid": 1}}
    if index == 0:
        model["polymorphic_name"] = "LENSMODEL_OPENCV8"
    entry = {"camera_index": index, "model": model,
             "transform": {"rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0},
                           "translation": {"x": -0.06 if index else 0.0, "y": 0.0, "z": 0.0}}}
    if role:
        entry["role"] = role
    return entry


def stereo_rig(eye=(1280, 720)):
    """The wire dictionary of a distortion-free stereo pair, 6 cm apart, focal length 700 px."""
    return {"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0,
            "cameras": [_camera(0, "left", 700.0, eye), _camera(1, "right", 700.0, eye)]}
