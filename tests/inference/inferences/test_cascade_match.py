"""The two cascade-match inferences: variant tables, blobs, output checks and crops."""
import numpy as np
import pytest

from neural_refs import ref_blob, ref_half
from nyro_camera_sdk.inference import ModelFile, NeuralStereoInferenceBase, build_inference
from nyro_camera_sdk.inference.inferences import cascade_match_coarse as coarse_mod
from nyro_camera_sdk.inference.inferences import cascade_match_full as full_mod
from nyro_camera_sdk.inference.inferences import CascadeMatchCoarseInference, CascadeMatchFullInference
from nyro_camera_sdk.inference.registry import _registry

L, B, H = "weight:light", "weight:balanced", "weight:heavy"

# slug, speed, accuracy, tags before "year:2022", published_fps, wizard
FULL_ROWS = [
    ("iter2-240x320", 4, 4, ["live", "low-latency", L], {}, True),
    ("iter2-320x480", 4, 4, ["advanced", L], {}, False),
    ("iter2-360x640", 3, 4, ["advanced", B], {}, False),
    ("iter2-480x640", 3, 4, ["advanced", B], {}, False),
    ("iter2-720x1280", 3, 4, ["advanced", H], {}, False),
    ("iter5-240x320", 3, 4, ["advanced", B], {"cpu": 8}, True),
    ("iter5-320x480", 3, 4, ["advanced", B], {}, False),
    ("iter5-360x640", 3, 4, ["balanced", "default-family", B], {}, True),
    ("iter5-480x640", 2, 4, ["advanced", B], {"nvidia": 11}, False),
    ("iter5-720x1280", 2, 4, ["advanced", H], {}, False),
    ("iter10-240x320", 2, 5, ["advanced", B, H], {}, False),
    ("iter10-320x480", 2, 5, ["advanced", B, H], {}, False),
    ("iter10-360x640", 2, 5, ["advanced", B, H], {}, False),
    ("iter10-480x640", 2, 5, ["high-accuracy", "capture", B, H], {}, True),
    ("iter10-720x1280", 1, 5, ["advanced", H], {}, False),
    ("iter20-240x320", 1, 5, ["advanced", H], {}, False),
    ("iter20-320x480", 1, 5, ["advanced", H], {}, False),
    ("iter20-360x640", 1, 5, ["advanced", H], {}, False),
    ("iter20-480x640", 1, 5, ["advanced", H], {}, False),
    ("iter20-720x1280", 1, 5, ["high-accuracy", "capture", "max", H], {}, True),
]
FULL_SUMMARIES = {
    "iter2-240x320": "Smallest CREStereo rung \u2014 runs on plain CPU. Lower latency, less detail.",
    "iter5-240x320": "Balanced speed and accuracy.",
    "iter5-360x640": "Strong accuracy at usable speed \u2014 good real-time middle ground.",
    "iter10-480x640": "Near-best CREStereo accuracy. For careful capture, not live preview.",
    "iter20-720x1280": "Highest CREStereo accuracy. Slow even on a high-end GPU.",
}

# slug, speed, accuracy, min class, recommended class, first tag, weight tag
COARSE_ROWS = [
    ("iter2-160x240", 4, 3, "cpu", "igpu", "live", L),
    ("iter2-180x320", 3, 3, "igpu", "igpu", "advanced", L),
    ("iter2-360x640", 3, 3, "igpu", "igpu", "advanced", B),
    ("iter2-480x640", 3, 3, "nvidia", "nvidia", "advanced", B),
    ("iter2-720x1280", 3, 3, "nvidia", "nvidia", "advanced", B),
    ("iter5-160x240", 3, 4, "igpu", "igpu", "advanced", B),
    ("iter5-180x320", 3, 4, "igpu", "igpu", "advanced", B),
    ("iter5-360x640", 2, 4, "igpu", "igpu", "advanced", B),
    ("iter5-480x640", 2, 4, "nvidia", "nvidia", "advanced", B),
    ("iter5-720x1280", 2, 4, "nvidia", "nvidia", "advanced", B),
    ("iter10-180x320", 1, 4, "igpu", "igpu", "advanced", B),
    ("iter10-240x320", 1, 4, "igpu", "igpu", "advanced", B),
    ("iter10-360x640", 1, 4, "igpu", "igpu", "advanced", B),
    ("iter10-480x640", 1, 4, "nvidia", "nvidia", "advanced", H),
    ("iter10-720x1280", 1, 4, "nvidia", "nvidia", "advanced", H),
]


def _key(slug):
    it, size = slug.split("-")
    h, w = size.split("x")
    return int(it[4:]), (int(h), int(w))


# --- variant tables ------------------------------------------------------------------------------

def test_full_variants_follow_their_rules_row_by_row(meta_keys):
    variants = CascadeMatchFullInference.variants()
    assert [v.slug for v in variants] == [r[0] for r in FULL_ROWS]
    assert full_mod._VARIANTS == tuple(_key(r[0]) for r in FULL_ROWS)
    assert full_mod._WIZARD_KEYS == frozenset(_key(r[0]) for r in FULL_ROWS if r[5])
    for v, (slug, speed, acc, tags, fps, wizard) in zip(variants, FULL_ROWS):
        n, (h, w) = _key(slug)
        assert v.label == f"iter {n} / {h}\u00d7{w}"
        name = f"cascade_match_full_iter{n}_{h}x{w}"
        assert v.files_to_download == (ModelFile(slug=name, filename="model.onnx", archive_member=name + ".onnx"),)
        assert v.inference_kwargs == {}
        assert list(v.configurations) == ["iter", "input_size", "selector_meta"]
        assert v.configurations["iter"] == n and v.configurations["input_size"] == (h, w)
        m = v.configurations["selector_meta"]
        assert list(m) == meta_keys, slug
        assert (m["speed_tier"], m["accuracy_tier"], m["tags"], m["published_fps"], m["wizard_visible"]) == \
            (speed, acc, tags + ["year:2022"], fps, wizard), slug
        assert m["summary"] == FULL_SUMMARIES.get(slug, "Cascade Match full rung for fine-grained control.")
        assert (m["task"], m["min_engine_class"], m["recommended_engine_class"], m["size_mb"], m["params_m"],
                m["neural"], m["license"]) == ("stereo", "cpu", "nvidia", 28.0, 7.0, True, "Apache-2.0")
        assert m["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)"
        assert m["license_url"].startswith("https://")


def test_coarse_variants_follow_their_rules_row_by_row(meta_keys):
    variants = CascadeMatchCoarseInference.variants()
    assert [v.slug for v in variants] == [r[0] for r in COARSE_ROWS]
    assert coarse_mod._VARIANTS == tuple(_key(r[0]) for r in COARSE_ROWS)
    assert coarse_mod._WIZARD_KEY == (2, (160, 240))
    for v, (slug, speed, acc, lo, rec, first, weight) in zip(variants, COARSE_ROWS):
        n, (h, w) = _key(slug)
        assert v.label == f"iter {n} / {h}\u00d7{w}"
        name = f"cascade_match_coarse_iter{n}_{h}x{w}"
        assert v.files_to_download == (ModelFile(slug=name, filename="model.onnx", archive_member=name + ".onnx"),)
        assert list(v.configurations) == ["iter", "input_size", "selector_meta"]
        assert (v.configurations["iter"], v.configurations["input_size"]) == (n, (h, w))
        m = v.configurations["selector_meta"]
        assert list(m) == meta_keys, slug
        assert (m["speed_tier"], m["accuracy_tier"], m["min_engine_class"], m["recommended_engine_class"],
                m["tags"]) == (speed, acc, lo, rec, [first, weight, "year:2022"]), slug
        wizard = slug == "iter2-160x240"
        assert m["wizard_visible"] is wizard
        assert m["summary"] == ("Neural stereo with sharper edges than LeanMatch." if wizard else
                                "CREStereo single-pass variant \u2014 finer control over the speed/accuracy curve.")
        assert (m["size_mb"], m["params_m"], m["published_fps"], m["neural"]) == (26.0, 7.0, {}, True)
        assert m["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)"


@pytest.mark.parametrize("meta, args, expected", [
    # a key outside the table takes the rules and the defaults
    (full_mod._cascade_match_full_meta, (3, 100, 100),
     dict(speed_tier=3, accuracy_tier=4, tags=["advanced", B, "year:2022"], published_fps={}, wizard_visible=False,
          summary="Cascade Match full rung for fine-grained control.")),
    (full_mod._cascade_match_full_meta, (30, 10, 10), dict(speed_tier=1, accuracy_tier=5, tags=["advanced", H, "year:2022"])),
    (coarse_mod._cascade_match_coarse_meta, (3, 100, 100),
     dict(speed_tier=1, accuracy_tier=4, min_engine_class="igpu", tags=["advanced", B, "year:2022"])),
    (coarse_mod._cascade_match_coarse_meta, (1, 100, 100),
     dict(speed_tier=1, accuracy_tier=3, min_engine_class="cpu", tags=["advanced", L, "year:2022"])),
])
def test_meta_rules_take_any_integers(meta, args, expected):
    m = meta(*args)
    assert {k: m[k] for k in expected} == expected


@pytest.mark.parametrize("cls", [CascadeMatchFullInference, CascadeMatchCoarseInference])
def test_each_variants_call_builds_new_records(cls):
    first, second = cls.variants(), cls.variants()
    assert first == second
    first[0].configurations["selector_meta"]["tags"].append("changed")
    first[0].configurations["iter"] = 99
    assert second[0].configurations["selector_meta"]["tags"][-1] == "year:2022"
    assert cls.variants() == second


def test_classes_are_registered_with_their_attributes():
    for slug, cls, label in [("cascade-match-full", CascadeMatchFullInference, "Cascade Match Full"),
                             ("cascade-match-coarse", CascadeMatchCoarseInference, "Cascade Match Coarse")]:
        assert _registry[slug] is cls and cls.SLUG == slug
        assert issubclass(cls, NeuralStereoInferenceBase)
        assert (cls.LABEL, cls.ARCHITECTURE_FAMILY, cls.NEURAL, cls.OUTPUTS_DEPTH) == (label, "CREStereo", True, False)
    inf = build_inference("cascade-match-full", "iter5-360x640")
    assert (inf.input_size, inf.label) == ((360, 640), "Cascade Match Full")


# --- blobs ----------------------------------------------------------------------------------------

def test_full_blobs_are_half_then_full_size_raw_rgb(rng):
    inf = CascadeMatchFullInference((240, 320))
    assert inf._half_canvas is None
    left = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    init_l, init_r, next_l, next_r = inf.preprocess(left, right)
    assert [b.shape for b in (init_l, init_r, next_l, next_r)] == [(1, 3, 120, 160)] * 2 + [(1, 3, 240, 320)] * 2
    assert all(b.dtype == np.float32 and b.flags["C_CONTIGUOUS"] for b in (init_l, init_r, next_l, next_r))
    np.testing.assert_array_equal(next_l, ref_blob(left))
    np.testing.assert_array_equal(next_r, ref_blob(right))
    np.testing.assert_array_equal(init_l, ref_blob(ref_half(left)))
    np.testing.assert_array_equal(init_r, ref_blob(ref_half(right)))
    assert inf._half_canvas == (240, 320)


def test_full_half_size_follows_the_canvas(rng):
    inf = CascadeMatchFullInference((240, 320))
    odd = rng.integers(0, 256, (241, 321, 3), dtype=np.uint8)
    shapes = [b.shape for b in inf.preprocess(odd, odd)]
    assert shapes == [(1, 3, 120, 160)] * 2 + [(1, 3, 241, 321)] * 2 and inf._half_canvas == (241, 321)
    even = rng.integers(0, 256, (100, 60, 3), dtype=np.uint8)
    assert inf.preprocess(even, even)[0].shape == (1, 3, 50, 30) and inf._half_canvas == (100, 60)


def test_full_canvas_without_a_half_size_keeps_the_previous_one(rng):
    inf = CascadeMatchFullInference((240, 320))
    c = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    inf.preprocess(c, c)
    thin = np.zeros((240, 1, 3), np.uint8)
    with pytest.raises(ValueError, match="no half-size blob"):
        inf.preprocess(thin, thin)
    assert inf._half_canvas == (240, 320)
    assert inf.preprocess(c, c)[0].shape == (1, 3, 120, 160)


def test_coarse_blobs_are_the_two_canvases_as_raw_rgb(rng):
    inf = CascadeMatchCoarseInference((160, 240))
    left = rng.integers(0, 256, (160, 240, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (160, 240, 3), dtype=np.uint8)
    blobs = inf.preprocess(left, right)
    assert len(blobs) == 2
    np.testing.assert_array_equal(blobs[0], ref_blob(left))
    np.testing.assert_array_equal(blobs[1], ref_blob(right))
    # no resize: the canvas's own size
    assert inf.preprocess(left[:100, :200], right[:100, :200])[0].shape == (1, 3, 100, 200)


@pytest.mark.parametrize("cls", [CascadeMatchFullInference, CascadeMatchCoarseInference])
@pytest.mark.parametrize("left, right, match", [
    (np.zeros((64, 64, 3), np.uint8), None, "right canvas is missing"),
    (np.zeros((64, 64), np.uint8), np.zeros((64, 64), np.uint8), "left canvas must be an H x W x 3 8-bit"),
    (np.zeros((64, 64, 3), np.uint8), np.zeros((64, 64, 3), np.float32), "right canvas must be an H x W x 3 8-bit"),
    (np.zeros((64, 64, 3), np.uint8), np.zeros((64, 32, 3), np.uint8), "differ in size"),
])
def test_bad_canvases_are_refused(cls, left, right, match):
    with pytest.raises(ValueError, match=match):
        cls((64, 64)).preprocess(left, right)


# --- outputs ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, prefix", [
    (CascadeMatchFullInference, "cascade-match-full"),
    (CascadeMatchCoarseInference, "cascade-match-coarse"),
])
@pytest.mark.parametrize("shape, text", [
    ((1, 1, 240, 320), "(1, 1, 240, 320)"),
    ((2, 2, 240, 320), "(2, 2, 240, 320)"),
    ((1, 3, 240, 320), "(1, 3, 240, 320)"),
    ((2, 240, 320), "(2, 240, 320)"),
    ((1, 2, 240, 320, 1), "(1, 2, 240, 320, 1)"),
    ((5,), "(5,)"),
    ((), "()"),
])
def test_wrong_output_shapes_name_the_shape(cls, prefix, shape, text, layout):
    inf = cls((240, 320))
    with pytest.raises(RuntimeError) as e:
        inf.postprocess(np.zeros(shape, np.float32), layout(240, 320))
    assert str(e.value) == f"{prefix} expects raw output shape (1, 2, H, W); got {text}"


@pytest.mark.parametrize("cls", [CascadeMatchFullInference, CascadeMatchCoarseInference])
def test_channel_zero_cropped_to_the_valid_region(cls, rng, layout, canvas_layout_for):
    inf = cls((240, 320))
    raw = rng.standard_normal((1, 2, 240, 320)).astype(np.float32)
    whole = inf.postprocess(raw, layout(240, 320))
    assert whole.dtype == np.float32 and np.array_equal(whole, raw[0, 0])
    assert np.shares_memory(whole, raw)  # float32 and full width: neither converted nor copied
    rows = inf.postprocess(raw, layout(240, 320, pad_y=30))
    assert rows.shape == (180, 320) and np.array_equal(rows, raw[0, 0, 30:210])
    real = canvas_layout_for((240, 320))
    assert real.pad_y > 0 and real.valid_w == 320
    cut = inf.postprocess(raw, real)
    assert np.array_equal(cut, raw[0, 0, real.pad_y:real.pad_y + real.valid_h])
    cols = inf.postprocess(raw, layout(240, 320, pad_x=16))
    assert cols.flags["C_CONTIGUOUS"] and np.array_equal(cols, raw[0, 0, :, 16:304])
    small = inf.postprocess(raw[:, :, :100, :100], layout(240, 320))  # cut at the plane's edge
    assert small.shape == (100, 100) and np.array_equal(small, raw[0, 0, :100, :100])
    beyond = inf.postprocess(raw, layout(240, 320, pad_y=300, valid_h=10))
    assert beyond.shape == (0, 320) and beyond.dtype == np.float32


@pytest.mark.parametrize("dtype", [np.float16, np.float64, np.int32])
def test_other_element_types_come_back_as_float32(dtype, layout):
    raw = (np.arange(2 * 24 * 32).reshape(1, 2, 24, 32) % 50).astype(dtype)
    out = CascadeMatchCoarseInference((24, 32)).postprocess(raw, layout(24, 32, pad_y=2))
    assert out.dtype == np.float32 and np.array_equal(out, raw[0, 0, 2:22].astype(np.float32))
