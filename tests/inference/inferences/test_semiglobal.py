"""SemiglobalInference: class, controls, matcher parameters, variants, matching, and the mended faults."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from nyro_camera_sdk._controls import IntControl
from nyro_camera_sdk.inference import ClassicStereoInferenceBase, build_inference
from nyro_camera_sdk.inference.inferences.semiglobal import _SEMIGLOBAL_MODES, SemiglobalInference
from nyro_camera_sdk.inference.registry import _registry

# name, default, label, min, max, step, unit
NUMBER_CONTROLS = [
    ("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
    ("num_disparities", 128, "Num disparities", 16, 512, 16, "px"),
    ("block_size", 5, "Block size", 3, 21, 2, "px"),
    ("P1", 0, "P1 (smoothness, 0 = auto)", 0, 4096, 1, None),
    ("P2", 0, "P2 (smoothness, 0 = auto)", 0, 16384, 1, None),
    ("disp12_max_diff", 1, "Disp12 max diff (-1 = off)", -1, 32, 1, None),
    ("uniqueness_ratio", 10, "Uniqueness ratio", 0, 50, 1, "%"),
    ("speckle_window_size", 100, "Speckle window size", 0, 400, 1, None),
    ("speckle_range", 2, "Speckle range", 0, 32, 1, None),
    ("pre_filter_cap", 63, "Pre-filter cap", 0, 63, 1, None),
]
SGBM_3WAY = 2  # OpenCV's STEREO_SGBM_MODE_SGBM_3WAY


def test_class_and_registration():
    assert _registry["semiglobal"] is SemiglobalInference and SemiglobalInference.SLUG == "semiglobal"
    assert SemiglobalInference.LABEL == "Semiglobal (classical, CPU)" and SemiglobalInference.NEURAL is False
    assert issubclass(SemiglobalInference, ClassicStereoInferenceBase)
    assert _SEMIGLOBAL_MODES == ((0.0, "SGBM"), (1.0, "HH"), (2.0, "SGBM_3WAY"), (3.0, "HH4"))
    assert all(type(v) is float for v, _ in _SEMIGLOBAL_MODES)


def test_controls_in_declaration_order_with_their_settings():
    inf = SemiglobalInference((256, 512))
    assert [c.name for c in inf.controls()] == [row[0] for row in NUMBER_CONTROLS] + ["mode"]
    for name, default, label, lo, hi, step, unit in NUMBER_CONTROLS:
        c = getattr(SemiglobalInference, name)
        assert isinstance(c, IntControl)
        assert (c.kind, c.default, c.label, c.min, c.max, c.step, c.unit) == ("number", default, label, lo, hi,
                                                                              step, unit)
        assert getattr(inf, name) == default
    mode = SemiglobalInference.mode
    assert (mode.kind, mode.label, mode.enum_values, mode.min, mode.unit) == ("enum", "Algorithm mode",
                                                                            _SEMIGLOBAL_MODES, None, None)
    assert type(mode.default) is int and mode.default == SGBM_3WAY == _SEMIGLOBAL_MODES[2][0]
    assert inf.mode == SGBM_3WAY


def test_defaults_reach_the_matcher_by_name():
    params = SemiglobalInference((256, 512))._matcher.params
    assert params == {"minDisparity": 0, "numDisparities": 128, "blockSize": 5, "P1": 200, "P2": 800,
                      "disp12MaxDiff": 1, "uniquenessRatio": 10, "speckleWindowSize": 100, "speckleRange": 2,
                      "preFilterCap": 63, "mode": SGBM_3WAY}


@pytest.mark.parametrize("block_size, p1, p2, want_p1, want_p2", [
    (3, 0, 0, 72, 288),
    (21, 0, 0, 8 * 441, 32 * 441),
    (5, 4096, 0, 4096, 4097),  # automatic 800 is not above 4096
    (5, 1000, 0, 1000, 1001),
    (5, 300, 300, 300, 301),
    (5, 0, 100, 200, 201),
    (5, 1, 0, 1, 800),         # only 0 selects the automatic value
])
def test_penalties(block_size, p1, p2, want_p1, want_p2):
    inf = SemiglobalInference((256, 512))
    for name, value in (("block_size", block_size), ("P1", p1), ("P2", p2)):
        inf.control_set(name, value)
    params = inf._matcher.params
    assert (params["blockSize"], params["P1"], params["P2"]) == (block_size, want_p1, want_p2)


@pytest.mark.parametrize("size, label", [((360, 640), "Semiglobal (360x640)"), ((480, 720), "Semiglobal (480x720)")])
def test_label_and_input_size(size, label):
    inf = SemiglobalInference(canvas_size=size)
    assert inf.label == label and inf.input_size == size and (inf._canvas_h, inf._canvas_w) == size


def test_variants(meta_keys):
    variants = SemiglobalInference.variants()
    assert isinstance(variants, tuple)
    rows = [("256x512", "256×512 (fast)", (256, 512), 4, 1, True,
             "Classical CPU stereo. Lower accuracy but no model download, runs anywhere."),
            ("360x640", "360×640 (balanced)", (360, 640), 3, 2, False, "Classical Semiglobal at higher resolution."),
            ("480x720", "480×720 (detailed)", (480, 720), 2, 2, False,
             "Classical Semiglobal at the highest supported resolution.")]
    for v, (slug, label, size, speed, accuracy, wizard, summary) in zip(variants, rows, strict=True):
        assert (v.slug, v.label, v.files_to_download) == (slug, label, ())
        assert v.inference_kwargs == {"canvas_size": size}
        assert list(v.configurations) == ["input_size", "selector_meta"]
        assert v.configurations["input_size"] == size
        meta = v.configurations["selector_meta"]
        assert list(meta) == meta_keys
        assert meta == {**meta, "task": "stereo", "speed_tier": speed, "accuracy_tier": accuracy,
                        "min_engine_class": "cpu", "recommended_engine_class": "cpu", "size_mb": 0.0,
                        "params_m": 0.0, "published_fps": {},
                        "accuracy_metric": "KITTI D1-all ~7-12 % (community estimate)", "summary": summary,
                        "tags": ["classical", "cpu", "no-download", "weight:light"], "neural": False,
                        "wizard_visible": wizard, "license": "Apache-2.0"}
        assert type(meta["size_mb"]) is float and meta["license_url"].startswith("https://")


def test_variants_are_new_records_on_every_call():
    first, second = SemiglobalInference.variants(), SemiglobalInference.variants()
    assert first == second and first[0] is not second[0]
    first[0].configurations["selector_meta"]["tags"].append("changed")
    first[0].inference_kwargs["canvas_size"] = (1, 1)
    assert SemiglobalInference.variants() == second
    assert second[1].configurations["selector_meta"]["tags"] == ["classical", "cpu", "no-download", "weight:light"]


@pytest.mark.parametrize("shift", [4, 23])
def test_built_matcher_finds_a_known_shift(shifted_pair, layout, shift):
    inf = build_inference("semiglobal", "256x512")
    left, right = shifted_pair(256, 512, shift)
    future = inf.submit(left, right)
    assert future.done()
    disp = inf.postprocess(future.result(), layout(256, 512, pad_x=16, pad_y=16))
    assert disp.dtype == np.float32 and disp.shape == (224, 480) and disp.flags["C_CONTIGUOUS"]
    textured = disp[4:-4, 128 - 16 + 4:-4]  # canvas columns from 128 on can be matched
    assert np.mean(np.abs(textured - shift) < 0.5) >= 0.95


def test_control_change_reaches_the_next_computation(shifted_pair, layout):
    inf = SemiglobalInference((128, 256))
    inf.control_set("num_disparities", 16)
    left, right = shifted_pair(128, 256, 20)
    def hits():
        disp = inf.postprocess(inf.submit(left, right).result(), layout(128, 256))
        return np.mean(np.abs(disp[8:-8, 48:-8] - 20) < 0.5)
    assert hits() < 0.5  # 20 px is outside 16 disparities
    before = inf._matcher
    assert inf.control_set("num_disparities", 32) == 32
    assert inf._matcher is not before and inf._matcher.params["numDisparities"] == 32
    assert hits() >= 0.95


@pytest.mark.parametrize("value, stored", [(1.0, 1), ("3", 3), (0, 0)])
def test_mode_reaches_the_matcher_as_an_integer(value, stored):
    inf = SemiglobalInference((256, 512))
    applied = inf.control_set("mode", value)
    assert applied == stored and type(applied) is int
    assert inf._matcher.params["mode"] == stored


def test_mode_held_in_another_form_still_reaches_the_matcher_as_an_integer():
    inf = SemiglobalInference((256, 512))
    inf._store_control_raw("mode", 1.0)
    inf._rebuild_matcher()
    assert inf._matcher.params["mode"] == 1
    with pytest.raises(ValueError):
        inf.control_set("mode", 7)
    assert inf.mode == 1.0


def test_failed_rebuild_keeps_the_control_and_the_matcher():
    inf = SemiglobalInference((256, 512))
    inf.control_set("num_disparities", 384)
    before = inf._matcher
    with pytest.raises(ValueError, match="needs an image wider than 512 pixels"):
        inf.control_set("min_disparity", 128)  # 128 + 384 columns in a 512-wide canvas
    assert inf.min_disparity == 0 and inf._matcher is before
    assert inf.controls_to_dict()["min_disparity"] == 0


def test_construction_refuses_a_canvas_too_narrow_for_the_defaults():
    with pytest.raises(ValueError, match="needs an image wider than 128 pixels"):
        SemiglobalInference((64, 128))


def test_a_subclass_matcher_is_built_from_the_subclass_defaults():
    class Narrow(SemiglobalInference):
        num_disparities = IntControl("number", default=32, label="Num disparities", min=16, max=64, step=16,
                                     unit="px")

    inf = Narrow((64, 128))  # 128 columns are too few for the base's 128 disparities, enough for 32
    assert inf.num_disparities == 32 and inf._matcher.params["numDisparities"] == 32


_ABORT_SCRIPT = textwrap.dedent("""
    import numpy as np
    from nyro_camera_sdk.inference import build_inference
    inf = build_inference("semiglobal", "256x512")
    refused = 0
    canvas = np.random.default_rng(0).integers(0, 256, (256, 512, 3), dtype=np.uint8)
    # In range for the controls, but leaving no column to match in 512: OpenCV
    # 4.6's three-way mode rejects the first and ends the process inside
    # compute with the third (a range wider than the canvas).
    steps = [("num_disparities", 512, False), ("min_disparity", 128, True), ("num_disparities", 512, False),
             ("num_disparities", 384, False), ("min_disparity", -128, True), ("num_disparities", 512, False)]
    for name, value, accepted in steps:
        try:
            inf.control_set(name, value)
            assert accepted, (name, value)
        except ValueError:
            assert not accepted, (name, value)
            refused += 1
        inf.submit(canvas, canvas).result()
    # Canvases narrower than the configured range are refused at compute.
    narrow = np.zeros((256, 100, 3), np.uint8)
    try:
        inf.submit(narrow, narrow).result()
    except ValueError:
        refused += 1
    print("refused", refused)
""")


def test_configurations_that_would_abort_the_process_are_refused():
    proc = subprocess.run([sys.executable, "-c", _ABORT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["refused", "5"]
