"""Wire dictionaries and camera geometry for the calibration tests.

The builders write camera entries in the writer's own key order, so that a
dictionary loaded and written again compares equal, key order included.
"""
import numpy as np

PINHOLE = "LENSMODEL_OPENCV8"
OPENCV_ORDER = ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")
WIRE_ORDER = ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")

# Values that survive f * ar / f exactly, so written and read K agree bit for bit.
K_LEFT = [[700.0, 0.0, 640.0], [0.0, 705.46875, 360.0], [0.0, 0.0, 1.0]]
K_RIGHT = [[702.0, 0.0, 638.5], [0.0, 702.0, 361.25], [0.0, 0.0, 1.0]]
D_LEFT = [-0.1, 0.01, 0.001, -0.002, 0.0005]
D_RIGHT = [-0.09, 0.02, 0.0, 0.0, 0.001, 0.1, 0.2, 0.3]


def param(v):
    return {"val": float(v), "state": 0}


def intrinsic_params(K):
    f = K[0][0]
    return {"f": param(f), "ar": param(K[1][1] / f if f else 1.0), "cx": param(K[0][2]), "cy": param(K[1][2])}


def entry_from_params(index, role, params, size=(1280, 720), name=None, rvec=(0.0, 0.0, 0.0), t=(0.0, 0.0, 0.0)):
    """A camera entry in the writer's key order around the given "parameters" block."""
    model = {
        "ptr_wrapper": {
            "data": {
                "parameters": params,
                "CameraModelCRT": {"CameraModelBase": {"imageSize": {"width": size[0], "height": size[1]}}},
            },
            "valid": 1,
        }
    }
    if name:
        model["polymorphic_name"] = name
    entry = {
        "camera_index": index,
        "model": model,
        "transform": {
            "rotation": dict(zip(("rx", "ry", "rz"), map(float, rvec))),
            "translation": dict(zip(("x", "y", "z"), map(float, t))),
        },
    }
    if role is not None:
        entry["role"] = role
    return entry


def camera_entry(index, role, K, D, size=(1280, 720), name=None, rvec=(0.0, 0.0, 0.0), t=(0.0, 0.0, 0.0)):
    coeffs = dict(zip(OPENCV_ORDER, list(D) + [0.0] * (8 - len(D))))
    params = intrinsic_params(K)
    for n in WIRE_ORDER:
        params[n] = param(coeffs[n])
    return entry_from_params(index, role, params, size, name, rvec, t)


def stereo_dict(K_l=K_LEFT, D_l=D_LEFT, K_r=K_RIGHT, D_r=D_RIGHT, size=(1280, 720), rvec=(0.0, 0.0, 0.0),
                t=(-0.06, 0.001, 0.002), name=PINHOLE, controls=None):
    d = dict(controls if controls is not None else {"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0})
    d["cameras"] = [
        camera_entry(0, "left", K_l, D_l, size, name),
        camera_entry(1, "right", K_r, D_r, size, None, rvec, t),
    ]
    return d


def mono_dict(K=K_LEFT, D=D_LEFT, size=(1280, 720), name=PINHOLE, controls=None):
    d = dict(controls if controls is not None else {"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0})
    d["cameras"] = [camera_entry(0, None, K, D, size, name)]
    return d


def scaled_K(f, cx, cy, fy=None):
    return [[f, 0.0, cx], [0.0, f if fy is None else fy, cy], [0.0, 0.0, 1.0]]


def rodrigues(rvec):
    rvec = np.asarray(rvec, dtype=np.float64)
    theta = np.linalg.norm(rvec)
    if theta == 0.0:
        return np.eye(3)
    k = rvec / theta
    Kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(theta) * Kx + (1 - np.cos(theta)) * Kx @ Kx


def project(K, D, X):
    """OpenCV's rational radial-tangential projection of camera-frame points."""
    K = np.asarray(K, dtype=np.float64)
    k1, k2, p1, p2, k3, k4, k5, k6 = (list(D) + [0.0] * 8)[:8]
    X = np.atleast_2d(np.asarray(X, dtype=np.float64))
    x, y = X[:, 0] / X[:, 2], X[:, 1] / X[:, 2]
    r2 = x * x + y * y
    radial = (1 + k1 * r2 + k2 * r2**2 + k3 * r2**3) / (1 + k4 * r2 + k5 * r2**2 + k6 * r2**3)
    xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
    yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
    return np.stack([K[0, 0] * xd + K[0, 1] * yd + K[0, 2], K[1, 1] * yd + K[1, 2]], axis=1)


def blob_image(shape, centre, sigma=1.6):
    """An H x W x 3 uint8 image, black but for a Gaussian dot at (u, v)."""
    h, w = shape
    v, u = np.mgrid[0:h, 0:w].astype(np.float64)
    g = np.exp(-((u - centre[0]) ** 2 + (v - centre[1]) ** 2) / (2 * sigma**2))
    img = np.round(g * 250.0).astype(np.uint8)
    return np.repeat(img[:, :, None], 3, axis=2)


def centroid(img, window=9):
    """Intensity centroid (u, v) of the brightest dot of an image."""
    g = img[:, :, 0].astype(np.float64)
    v0, u0 = np.unravel_index(np.argmax(g), g.shape)
    sl = g[max(v0 - window, 0):v0 + window + 1, max(u0 - window, 0):u0 + window + 1]
    vv, uu = np.mgrid[max(v0 - window, 0):v0 + window + 1, max(u0 - window, 0):u0 + window + 1]
    return float((uu * sl).sum() / sl.sum()), float((vv * sl).sum() / sl.sum())
