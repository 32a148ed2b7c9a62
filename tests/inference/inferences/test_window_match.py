"""WindowMatchInference: class, controls, matcher parameters, variants, matching, and its refused limits."""
import numpy as np
import pytest

from nyro_camera_sdk._controls import IntControl
from nyro_camera_sdk.inference import ClassicStereoInferenceBase, build_inference
from nyro_camera_sdk.inference.inferences.window_match import _BM_PRE_FILTER_TYPES, WindowMatchInference
from nyro_camera_sdk.inference.registry import _registry

# name, default, label, min, max, step, unit
NUMBER_CONTROLS = {
    "min_disparity": (0, "Min disparity", -128, 128, 1, "px"),
    "num_disparities": (96, "Num disparities", 16, 512, 16, "px"),
    "block_size": (9, "Block size", 5, 51, 2, "px"),
    "pre_filter_size": (9, "Pre-filter size", 5, 51, 2, "px"),
    "pre_filter_cap": (31, "Pre-filter cap", 1, 63, 1, None),
    "texture_threshold": (10, "Texture threshold", 0, 2000, 1, None),
    "uniqueness_ratio": (15, "Uniqueness ratio", 0, 50, 1, "%"),
    "speckle_window_size": (100, "Speckle window size", 0, 400, 1, None),
    "speckle_range": (2, "Speckle range", 0, 32, 1, None),
    "disp12_max_diff": (-1, "Disp12 max diff (-1 = off)", -1, 32, 1, None),
}
ORDER = ["min_disparity", "num_disparities", "block_size", "pre_filter_type", "pre_filter_size", "pre_filter_cap",
         "texture_threshold", "uniqueness_ratio", "speckle_window_size", "speckle_range", "disp12_max_diff"]
XSOBEL = 1  # OpenCV's STEREO_BM_PREFILTER_XSOBEL


def test_class_controls_and_registration():
    assert _registry["window-match"] is WindowMatchInference and WindowMatchInference.SLUG == "window-match"
    assert WindowMatchInference.LABEL == "Window Match (classical, CPU, fastest)"
    assert WindowMatchInference.NEURAL is False and issubclass(WindowMatchInference, ClassicStereoInferenceBase)
    assert _BM_PRE_FILTER_TYPES == ((0.0, "NORMALIZED_RESPONSE"), (1.0, "XSOBEL"))
    inf = WindowMatchInference((256, 512))
    assert [c.name for c in inf.controls()] == ORDER
    for name, (default, label, lo, hi, step, unit) in NUMBER_CONTROLS.items():
        c = getattr(WindowMatchInference, name)
        assert isinstance(c, IntControl)
        assert (c.kind, c.default, c.label, c.min, c.max, c.step, c.unit) == ("number", default, label, lo, hi,
                                                                              step, unit)
    pft = WindowMatchInference.pre_filter_type
    assert (pft.kind, pft.label, pft.enum_values, pft.min) == ("enum", "Pre-filter type", _BM_PRE_FILTER_TYPES, None)
    assert type(pft.default) is int and pft.default == XSOBEL == _BM_PRE_FILTER_TYPES[1][0]


def test_defaults_reach_the_matcher():
    assert WindowMatchInference((256, 512))._matcher.params == {
        "numDisparities": 96, "blockSize": 9, "minDisparity": 0, "preFilterType": XSOBEL, "preFilterSize": 9,
        "preFilterCap": 31, "textureThreshold": 10, "uniquenessRatio": 15, "speckleWindowSize": 100,
        "speckleRange": 2, "disp12MaxDiff": -1}


def test_every_control_reaches_the_matcher():
    inf = WindowMatchInference((256, 512))
    values = {"min_disparity": -3, "num_disparities": 64, "block_size": 15, "pre_filter_type": 0.0,
              "pre_filter_size": 7, "pre_filter_cap": 20, "texture_threshold": 30, "uniqueness_ratio": 5,
              "speckle_window_size": 50, "speckle_range": 4, "disp12_max_diff": 2}
    for name, value in values.items():
        inf.control_set(name, value)
    params = inf._matcher.params
    assert [params[k] for k in params] == [64, 15, -3, 0, 7, 20, 30, 5, 50, 4, 2]


def test_label_and_variants(meta_keys):
    assert WindowMatchInference((360, 640)).label == "Window Match (360x640)"
    rows = [("256x512", "256×512 (fast)", (256, 512), 5, True,
             "Fastest classical stereo. CPU-only, lowest quality but no download."),
            ("360x640", "360×640 (balanced)", (360, 640), 4, False, "Classical block matching at higher resolution."),
            ("480x720", "480×720 (detailed)", (480, 720), 3, False,
             "Classical block matching at the highest supported resolution.")]
    variants = WindowMatchInference.variants()
    for v, (slug, label, size, speed, wizard, summary) in zip(variants, rows, strict=True):
        assert (v.slug, v.label, v.inference_kwargs) == (slug, label, {"canvas_size": size})
        assert v.configurations["input_size"] == size and list(v.configurations) == ["input_size", "selector_meta"]
        meta = v.configurations["selector_meta"]
        assert list(meta) == meta_keys
        assert meta == {**meta, "task": "stereo", "speed_tier": speed, "accuracy_tier": 1,
                        "min_engine_class": "cpu", "recommended_engine_class": "cpu", "size_mb": 0.0,
                        "params_m": 0.0, "published_fps": {},
                        "accuracy_metric": "Lowest in catalog (no smoothness term)", "summary": summary,
                        "tags": ["classical", "cpu", "no-download", "low-latency", "weight:light"],
                        "neural": False, "wizard_visible": wizard, "license": "Apache-2.0"}
    again = WindowMatchInference.variants()
    variants[0].configurations["selector_meta"]["speed_tier"] = 0
    assert again[0].configurations["selector_meta"]["speed_tier"] == 5


@pytest.mark.parametrize("shift", [5, 40])
def test_built_matcher_finds_a_known_shift(shifted_pair, layout, shift):
    inf = build_inference("window-match", "256x512")
    left, right = shifted_pair(256, 512, shift)
    disp = inf.postprocess(inf.submit(left, right).result(), layout(256, 512, pad_y=32))
    assert disp.dtype == np.float32 and disp.shape == (192, 512)
    textured = disp[8:-8, 96 + 8:-8]  # canvas columns from 96 on can be matched
    assert np.mean(np.abs(textured - shift) < 0.5) >= 0.95


def test_a_subclass_matcher_is_built_from_the_subclass_defaults():
    class Short(WindowMatchInference):
        block_size = IntControl("number", default=5, label="Block size", min=5, max=7, step=2, unit="px")

    inf = Short((8, 256))  # 8 rows are too few for the base's block of 9, enough for 5
    assert inf.block_size == 5 and inf._matcher.params["blockSize"] == 5


@pytest.mark.parametrize("name, value", [
    ("block_size", 8),        # off the step: OpenCV wants it odd
    ("block_size", 41),       # not smaller than the 40-row canvas
    ("pre_filter_size", 6),   # off the step: OpenCV wants it odd
    ("num_disparities", 40),  # off the step: OpenCV wants a multiple of 16
])
def test_settings_the_block_matcher_rejects_are_refused_and_change_nothing(name, value):
    inf = WindowMatchInference((40, 512))
    before, previous = inf._matcher, getattr(inf, name)
    with pytest.raises(ValueError, match=name):
        inf.control_set(name, value)
    assert getattr(inf, name) == previous and inf._matcher is before
    canvas = np.zeros((40, 512, 3), np.uint8)
    assert inf.submit(canvas, canvas).result().shape == (40, 512)
