import numpy as np
import pytest

from nyro_camera_sdk import get_cache_dir, set_cache_dir
from nyro_camera_sdk.calibration import CanvasLayout


def _shifted_pair(h, w, shift, seed=3):
    """A textured BGR canvas pair; the right canvas is the left one moved `shift` pixels left,
    so every textured pixel has the disparity `shift`."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (h // 2 + 1, (w + shift) // 2 + 1), dtype=np.uint8)
    tex = np.repeat(np.repeat(coarse, 2, axis=0), 2, axis=1)
    left = np.ascontiguousarray(tex[:h, :w])
    right = np.ascontiguousarray(tex[:h, shift:shift + w])
    return np.dstack([left] * 3), np.dstack([right] * 3)


@pytest.fixture
def cache(tmp_path):
    """The model cache moved to a fresh directory for the test."""
    previous = get_cache_dir()
    set_cache_dir(tmp_path)
    yield tmp_path
    set_cache_dir(previous)


@pytest.fixture
def shifted_pair():
    return _shifted_pair


@pytest.fixture
def meta_keys():
    """The selector metadata keys in their fixed order (variants without a preset tag)."""
    return ["task", "speed_tier", "accuracy_tier", "min_engine_class", "recommended_engine_class", "size_mb",
            "params_m", "published_fps", "accuracy_metric", "summary", "tags", "neural", "wizard_visible",
            "license", "license_url"]


@pytest.fixture
def layout():
    def make(h, w, pad_x=0, pad_y=0, valid_w=None, valid_h=None):
        return CanvasLayout(scale=1.0, valid_w=w - 2 * pad_x if valid_w is None else valid_w,
                            valid_h=h - 2 * pad_y if valid_h is None else valid_h,
                            pad_x=pad_x, pad_y=pad_y, eye_h=h, eye_w=w)
    return make
