"""Wire dictionaries and reference geometry for the wide-angle lens model tests."""
import numpy as np

from calib_helpers import entry_from_params, intrinsic_params, param

WIDE = "LENSMODEL_WIDEANGLE_LENS"

K_LEFT = [[400.0, 0.0, 640.0], [0.0, 401.5625, 360.0], [0.0, 0.0, 1.0]]
K_RIGHT = [[402.0, 0.0, 638.5], [0.0, 402.0, 361.25], [0.0, 0.0, 1.0]]
D_LEFT = [0.03, -0.008, 0.002, -0.0003]
D_RIGHT = [-0.02, 0.006, -0.001, 0.0002]


def wide_entry(index, role, K, D, size=(1280, 720), name=None, rvec=(0.0, 0.0, 0.0), t=(0.0, 0.0, 0.0)):
    params = intrinsic_params(K)
    for n, v in zip(("k1", "k2", "k3", "k4"), D):
        params[n] = param(v)
    return entry_from_params(index, role, params, size, name, rvec, t)


def wide_dict(K_l=K_LEFT, D_l=D_LEFT, K_r=K_RIGHT, D_r=D_RIGHT, size=(1280, 720), rvec=(0.0, 0.0, 0.0),
              t=(0.1, 0.0, 0.0), controls=None):
    d = dict(controls if controls is not None else {"canvas_fit_mode": "fit-with-padding-middle",
                                                    "horizontal_fov_rad": np.pi, "vertical_fov_rad": np.pi})
    d["cameras"] = [
        wide_entry(0, "left", K_l, D_l, size, WIDE),
        wide_entry(1, "right", K_r, D_r, size, None, rvec, t),
    ]
    return d


def wide_mono_dict(K=K_LEFT, D=D_LEFT, size=(1280, 720)):
    return {"canvas_fit_mode": "fit-with-padding-middle", "cameras": [wide_entry(0, None, K, D, size, WIDE)]}


def rays(w, h, hfov, vfov):
    """Unit rays (h, w, 3) of the lon/lat grid in the rectified frame (float64)."""
    theta = (np.arange(w) / w - 0.5) * hfov
    phi = (0.5 - np.arange(h) / h) * vfov
    th, ph = np.meshgrid(theta, phi)
    return np.stack([np.sin(th), -np.cos(th) * np.sin(ph), np.cos(th) * np.cos(ph)], axis=-1)


def kannala_brandt(K, D, X):
    """Pixel (u, v) of camera-frame directions X (..., 3) through the four-coefficient fisheye model."""
    K = np.asarray(K, dtype=np.float64)
    k1, k2, k3, k4 = D
    x, y, z = X[..., 0], X[..., 1], X[..., 2]
    r = np.hypot(x, y)
    t = np.arctan2(r, z)
    td = t * (1 + k1 * t**2 + k2 * t**4 + k3 * t**6 + k4 * t**8)
    scale = np.where(r > 1e-12, td / np.where(r > 1e-12, r, 1.0), 1.0 / np.where(z != 0, z, 1.0))
    return np.stack([K[0, 0] * x * scale + K[0, 2], K[1, 1] * y * scale + K[1, 2]], axis=-1)


def decode_map(m1, m2):
    """Source positions (h, w, 2) of a fixed-point map pair (1/32 pixel)."""
    frac = m2.astype(np.int64)
    return np.stack([m1[..., 0] + (frac & 31) / 32.0, m1[..., 1] + (frac >> 5) / 32.0], axis=-1)
