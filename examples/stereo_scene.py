"""A rendered stereo scene of known geometry: the sample that the main job and the benchmarks play.

The scene is a textured back wall and three textured rectangles in front of it, all facing the
camera at known distances. A pinhole stereo rig (no distortion, parallel eyes) moves slowly
through it: sideways, up and down, and forward. Part-way through, the rig's baseline is
re-measured: the recording carries that calibration update at the frame where it takes effect,
and the frames from there on are rendered with the new baseline, so a pipeline that missed the
update measures every later depth off by the ratio of the two baselines.

Rendering is exact and fast: a plane that faces the camera maps the image linearly onto the
plane, and each plane's texture is a sum of products of a sine in X and a cosine in Y, so one
plane's image is a single (rows x K) @ (K x columns) matrix product. Everything is seeded, so
every run renders the same pixels.
"""
from dataclasses import dataclass

import numpy as np

EYE_W, EYE_H = 1280, 720
FOCAL_PX = 1000.0
FPS = 30
N_FRAMES = 90  # 3 s
BASELINE_M = 0.12
PATCH_FRAME = 45  # the first frame rendered (and calibrated) with the re-measured baseline
PATCHED_BASELINE_M = 0.13


@dataclass(frozen=True)
class Plane:
    """A textured rectangle facing the camera: z in metres, x and y bounds in world metres."""
    z: float
    x0: float
    x1: float
    y0: float
    y1: float
    seed: int
    mean: float  # mean grey level


# Back to front. The wall fills every view of the run.
PLANES = (
    Plane(4.5, -20.0, 20.0, -20.0, 20.0, seed=11, mean=120.0),
    Plane(3.2, -1.30, 0.55, 0.35, 1.40, seed=12, mean=105.0),
    Plane(2.2, 0.15, 1.15, -0.70, 0.15, seed=13, mean=140.0),
    Plane(1.4, -0.55, -0.05, -0.40, 0.35, seed=14, mean=130.0),
)

_N_TERMS = 40
_CONTRAST = 38.0


@dataclass(frozen=True)
class Intrinsics:
    fx: float
    fy: float
    cx: float
    cy: float
    width: int
    height: int


EYE_INTRINSICS = Intrinsics(FOCAL_PX, FOCAL_PX, EYE_W / 2, EYE_H / 2, EYE_W, EYE_H)


def frame_time_us(index):
    """Source time of frame `index`, in microseconds from the first frame."""
    return index * 1_000_000 // FPS


def baseline_at(index):
    return PATCHED_BASELINE_M if index >= PATCH_FRAME else BASELINE_M


def camera_centre(index):
    """World position of the left eye at frame `index`: a slow drift right, a bob, a push forward."""
    t = index / FPS
    return np.array([-0.04 + 0.08 * t / 3.0, 0.02 * np.sin(2 * np.pi * t / 3.0), 0.05 * t])


class _Texture:
    """Sum of sin(a_k X + p_k) * cos(b_k Y + q_k): band-limited, so it can be sampled anywhere."""

    def __init__(self, plane):
        rng = np.random.default_rng(plane.seed)
        # Angular frequencies of 0.12 to 0.75 rad per eye pixel at the plane's distance.
        per_m = FOCAL_PX / plane.z
        self.fx = rng.uniform(0.12, 0.75, _N_TERMS) * per_m
        self.fy = rng.uniform(0.12, 0.75, _N_TERMS) * per_m
        self.px = rng.uniform(0.0, 2 * np.pi, _N_TERMS)
        self.py = rng.uniform(0.0, 2 * np.pi, _N_TERMS)
        self.amp = rng.uniform(0.5, 1.0, _N_TERMS)
        self.amp *= _CONTRAST * np.sqrt(2.0 / np.sum(self.amp ** 2)) * 1.2

    def sample(self, xs, ys):
        """Texture on the grid ys x xs (1-D world coordinates): rows follow ys, columns xs."""
        a = np.sin(np.outer(xs, self.fx) + self.px).astype(np.float32)
        b = (np.cos(np.outer(ys, self.fy) + self.py) * self.amp).astype(np.float32)
        return b @ a.T


_TEXTURES = {}


def _texture(plane):
    tex = _TEXTURES.get(plane)
    if tex is None:
        tex = _TEXTURES[plane] = _Texture(plane)
    return tex


def _footprint(plane, intr, centre):
    """Columns and rows of the view whose pixel centres see the plane, as two slices, or None."""
    z = plane.z - centre[2]
    if z <= 0:
        return None
    u = np.arange(intr.width)
    v = np.arange(intr.height)
    xs = (u - intr.cx) / intr.fx * z + centre[0]
    ys = (v - intr.cy) / intr.fy * z + centre[1]
    cols = np.nonzero((xs >= plane.x0) & (xs < plane.x1))[0]
    rows = np.nonzero((ys >= plane.y0) & (ys < plane.y1))[0]
    if cols.size == 0 or rows.size == 0:
        return None
    cs, rs = slice(cols[0], cols[-1] + 1), slice(rows[0], rows[-1] + 1)
    return z, cs, rs, xs[cs], ys[rs]


def render_view(intr, centre):
    """Grey image (uint8, rows x columns) of the scene seen from `centre` through `intr`."""
    img = np.zeros((intr.height, intr.width), np.float32)
    for plane in PLANES:  # back to front: a nearer plane paints over what it hides
        fp = _footprint(plane, intr, centre)
        if fp is None:
            continue
        _, cs, rs, xs, ys = fp
        img[rs, cs] = plane.mean + _texture(plane).sample(xs, ys)
    return np.clip(np.rint(img), 0, 255).astype(np.uint8)


def depth_view(intr, centre):
    """True depth (float32 metres along the optical axis) of every pixel of a view."""
    depth = np.zeros((intr.height, intr.width), np.float32)
    for plane in PLANES:
        fp = _footprint(plane, intr, centre)
        if fp is not None:
            z, cs, rs, _, _ = fp
            depth[rs, cs] = z
    return depth


def render_frame(index):
    """The side-by-side grey frame (EYE_H x 2*EYE_W, uint8) of frame `index`."""
    left_c = camera_centre(index)
    right_c = left_c + np.array([baseline_at(index), 0.0, 0.0])
    return np.hstack([render_view(EYE_INTRINSICS, left_c), render_view(EYE_INTRINSICS, right_c)])


def grey_to_yuyv(grey):
    """Packed YUYV bytes of a grey image: luma is the grey level, chroma is neutral."""
    h, w = grey.shape
    out = np.empty((h, w * 2), np.uint8)
    out[:, 0::2] = grey
    out[:, 1::2] = 128
    return out.tobytes()


def grey_to_bgr(grey):
    return np.ascontiguousarray(np.repeat(grey[:, :, None], 3, axis=2))


# ---------------------------------------------------------------------------------------------
# The rig's calibration as the device-info service delivers it.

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


def rig_calibration(baseline_m=BASELINE_M):
    """Calibration wire dictionary of the rig (pinhole lenses, parallel eyes)."""
    return {
        "canvas_fit_mode": "fit-with-padding-middle",
        "rectify_alpha": 0.0,
        "cameras": [_camera(0, "left", "LENSMODEL_OPENCV8"), _camera(1, "right", tx=-baseline_m)],
    }


def baseline_patch(baseline_m=PATCHED_BASELINE_M):
    """The online update that re-measures the baseline: the right eye's translation."""
    return {"T": [-baseline_m, 0.0, 0.0]}


# ---------------------------------------------------------------------------------------------
# Checking a measured depth map against the scene.

def canvas_intrinsics(P, layout):
    """Intrinsics of the valid region of a rectified canvas, from its 3x4 projection matrix."""
    P = np.asarray(P, np.float64)
    return Intrinsics(P[0, 0], P[1, 1], P[0, 2] - layout.pad_x, P[1, 2] - layout.pad_y,
                      int(layout.valid_w), int(layout.valid_h))


def _window_max(a, r):
    """Maximum over a (2r+1) x (2r+1) window (edges replicated)."""
    p = np.pad(a, r, mode="edge")
    h, w = a.shape
    rows = np.max(np.stack([p[i:i + h, :] for i in range(2 * r + 1)]), axis=0)
    return np.max(np.stack([rows[:, i:i + w] for i in range(2 * r + 1)]), axis=0)


def _depth_edges(depth, r):
    """Pixels within r of a depth step: the window's largest depth exceeds its smallest by 0.5 %."""
    return _window_max(depth, r) > 1.005 * -_window_max(-depth, r)


def scoring_mask(truth_l, truth_r, fx, baseline_m, left_band_px, margin_px=4):
    """Pixels where a stereo matcher can be held to the truth.

    Every pixel of the scene is textured; left out are the band at the left edge whose match
    lies outside the right view (`left_band_px`, the matcher's disparity range), the image
    border, pixels within `margin_px` of a depth edge, and pixels hidden from the right eye.
    """
    h, w = truth_l.shape
    mask = truth_l > 0
    mask[:, :left_band_px] = False
    mask[:margin_px, :] = mask[-margin_px:, :] = False
    mask[:, -margin_px:] = False
    mask &= ~_depth_edges(truth_l, margin_px)
    # Half-occlusion: the right eye sees something nearer where this pixel should land.
    disp = fx * baseline_m / np.maximum(truth_l, 1e-6)
    cols = np.rint(np.arange(w)[None, :] - disp).astype(np.int64)
    inside = (cols >= 0) & (cols < w)
    rows = np.broadcast_to(np.arange(h)[:, None], (h, w))
    seen = np.zeros_like(mask)
    seen[inside] = np.abs(truth_r[rows[inside], cols[inside]] - truth_l[inside]) <= 0.01 * truth_l[inside]
    mask &= seen
    # A right pixel at a depth edge is as unreliable as a left one.
    edge_r = _depth_edges(truth_r, margin_px)
    bad = np.zeros_like(mask)
    bad[inside] = edge_r[rows[inside], cols[inside]]
    mask &= ~bad
    return mask


@dataclass(frozen=True)
class DepthScore:
    pixels: int          # pixels scored
    valid_share: float   # share of them with a depth
    median_abs_m: float  # median |measured - true| over the valid ones, metres
    median_rel: float    # median |measured - true| / true over the valid ones

    def passes(self, max_rel=0.02, min_valid=0.90):
        return self.pixels > 0 and self.median_rel < max_rel and self.valid_share >= min_valid


def score_depth(depth, truth, mask):
    """Compare a measured depth map (metres, 0 or non-finite = no depth) with the truth on `mask`."""
    depth = np.asarray(depth, np.float64)
    if depth.shape != truth.shape:
        raise ValueError(f"depth map {depth.shape} does not match the truth {truth.shape}")
    d, t = depth[mask], truth[mask].astype(np.float64)
    valid = np.isfinite(d) & (d > 0)
    if not np.any(valid):
        return DepthScore(int(mask.sum()), 0.0, float("nan"), float("nan"))
    err = np.abs(d[valid] - t[valid])
    return DepthScore(int(mask.sum()), float(valid.mean()), float(np.median(err)),
                      float(np.median(err / t[valid])))


def truth_for_canvas(index, intr, left_band_px):
    """True depth of frame `index` on a canvas with intrinsics `intr`, and the mask to score on."""
    left_c = camera_centre(index)
    b = baseline_at(index)
    truth_l = depth_view(intr, left_c)
    truth_r = depth_view(intr, left_c + np.array([b, 0.0, 0.0]))
    return truth_l, scoring_mask(truth_l, truth_r, intr.fx, b, left_band_px)
