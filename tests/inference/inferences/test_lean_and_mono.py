"""lean_match, geomono-lite and omni-mono-lite: variant tables, blobs, squeezed outputs, focal ratio and affine."""
import math

import numpy as np
import pytest

from neural_refs import IMAGENET_MEAN, IMAGENET_SCALE, ref_blob
from nyro_camera_sdk.inference import ModelFile, NeuralMonoInferenceBase, NeuralStereoInferenceBase, build_inference
from nyro_camera_sdk.inference.inferences import CascadeMatchCoarseInference, GeomonoLiteInference, LeanMatchInference, OmniMonoLiteInference
from nyro_camera_sdk.inference.inferences import geomono_lite, lean_match, omni_mono_lite
from nyro_camera_sdk.inference.registry import _registry


def _lean_message(raw, squeezed):
    return f"model output shape {raw} does not yield a 2D map after squeeze (got {squeezed})"


def _geomono_message(raw, squeezed):
    return f"geomono-lite expects a 2D depth map after squeeze; got shape {raw} \u2192 {squeezed}"


SQUEEZING = [(LeanMatchInference, (256, 512), _lean_message),
             (OmniMonoLiteInference, (518, 518), _lean_message),
             (GeomonoLiteInference, (504, 504), _geomono_message)]


# --- variant tables ----------------------------------------------------------------------------------

def test_lean_match_variants(meta_keys):
    variants = LeanMatchInference.variants()
    assert [v.slug for v in variants] == ["s-sceneflow-opt-256x512", "s-sceneflow-opt-576x960",
                                          "s-sceneflow-origin-256x512"]
    assert [v.label for v in variants] == ["S / SceneFlow / 256\u00d7512 (opt)", "S / SceneFlow / 576\u00d7960 (opt)",
                                           "S / SceneFlow / 256\u00d7512 (origin)"]
    assert [v.files_to_download for v in variants] == [
        (ModelFile(slug="lean_match_s_sceneflow_general_opt_256_512", filename="model.onnx"),),
        (ModelFile(slug="lean_match_s_sceneflow_opt_576x960", filename="model.onnx"),),
        (ModelFile(slug="lean_match_s_sceneflow_origin_256x512", filename="model.onnx"),)]
    expected = [
        ("opt", (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, "SceneFlow EPE 0.73 px",
         "Fast neural stereo, runs even on your CPU.",
         ["live", "low-latency", "default", "weight:light", "year:2024", "preset:fast"], True),
        ("opt", (576, 960), 3, 4, "igpu", "nvidia", {}, "SceneFlow EPE 0.73 px (same weights, higher input)",
         "Same fast model at higher resolution \u2014 sharper depth, needs a GPU.",
         ["high-res", "weight:light", "year:2024"], True),
        ("origin", (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, "SceneFlow EPE 0.73 px",
         "Same weights as the optimized export \u2014 kept for compatibility.", ["compat", "weight:light", "year:2024"],
         False),
    ]
    for i, (v, row) in enumerate(zip(variants, expected)):
        build, size, speed, acc, lo, rec, fps, metric, summary, tags, wizard = row
        c = v.configurations
        assert list(c) == ["size", "dataset", "build", "input_size", "selector_meta"]
        assert (c["size"], c["dataset"], c["build"], c["input_size"]) == ("s", "sceneflow", build, size)
        m = c["selector_meta"]
        assert list(m) == meta_keys + (["min_ram_mb"] if i == 0 else [])
        assert (m["speed_tier"], m["accuracy_tier"], m["min_engine_class"], m["recommended_engine_class"],
                m["published_fps"], m["accuracy_metric"], m["summary"], m["tags"], m["wizard_visible"]) == \
            (speed, acc, lo, rec, fps, metric, summary, tags, wizard)
        assert (m["task"], m["size_mb"], m["params_m"], m["neural"], m["license"]) == \
            ("stereo", 14.0, 3.44, True, "non-commercial")
    assert variants[0].configurations["selector_meta"]["min_ram_mb"] == 50


def test_mono_variants(meta_keys):
    (g,) = GeomonoLiteInference.variants()
    assert (g.slug, g.label) == ("vit-small-504x504", "ViT-Small / 504\u00d7504")
    assert g.files_to_download == (ModelFile(slug="geomono_lite_504x504", filename="model.onnx"),)
    assert list(g.configurations) == ["backbone", "input_size", "selector_meta"]
    assert g.configurations["backbone"] == "vit-small" and g.configurations["input_size"] == (504, 504)
    m = g.configurations["selector_meta"]
    assert list(m) == meta_keys
    assert {k: m[k] for k in meta_keys if k != "license_url"} == {
        "task": "mono", "speed_tier": 2, "accuracy_tier": 5, "min_engine_class": "igpu",
        "recommended_engine_class": "nvidia", "size_mb": 165.0, "params_m": 40.0, "published_fps": {},
        "accuracy_metric": "NYUv2 AbsRel \u2248 0.042 / \u03b41 \u2248 0.980",
        "summary": "Mono depth from a single eye. Best mono choice for measurement, AR, robotics "
                   "(uses real camera focal length).",
        "tags": ["mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"],
        "neural": True, "wizard_visible": True, "license": "CC0"}

    (o,) = OmniMonoLiteInference.variants()
    assert (o.slug, o.label) == ("518x518", "518\u00d7518 (default)")
    assert o.files_to_download == (ModelFile(slug="omni_mono_lite_518x518_onnx", filename="model.onnx"),
                                   ModelFile(slug="omni_mono_lite_518x518_onnx_data", filename="model.onnx_data"))
    assert list(o.configurations) == ["size", "input_size", "selector_meta"]
    assert o.configurations["size"] == "small" and o.configurations["input_size"] == (518, 518)
    m = o.configurations["selector_meta"]
    assert list(m) == meta_keys
    assert {k: m[k] for k in meta_keys if k != "license_url"} == {
        "task": "mono", "speed_tier": 2, "accuracy_tier": 4, "min_engine_class": "igpu",
        "recommended_engine_class": "nvidia", "size_mb": 99.2, "params_m": 24.8, "published_fps": {"nvidia": 30},
        "accuracy_metric": "NYUv2 AbsRel 0.053 / \u03b41 0.973",
        "summary": "Mono depth from a single eye. Strong for visualization; calibrate scale for measurement use.",
        "tags": ["mono", "visualization", "single-eye", "weight:balanced", "year:2024"],
        "neural": True, "wizard_visible": True, "license": "Apache-2.0"}


@pytest.mark.parametrize("cls", [LeanMatchInference, GeomonoLiteInference, OmniMonoLiteInference])
def test_variants_calls_share_nothing_mutable(cls):
    first, second = cls.variants(), cls.variants()
    assert first == second
    first[0].configurations["selector_meta"]["published_fps"]["x"] = 1
    first[0].configurations["selector_meta"]["tags"].clear()
    assert cls.variants() == second and second[0].configurations["selector_meta"]["tags"]


def test_classes_constants_and_registration():
    for slug, cls, base in [("lean_match", LeanMatchInference, NeuralStereoInferenceBase),
                            ("geomono-lite", GeomonoLiteInference, NeuralMonoInferenceBase),
                            ("omni-mono-lite", OmniMonoLiteInference, NeuralMonoInferenceBase)]:
        assert _registry[slug] is cls and cls.SLUG == slug and issubclass(cls, base) and cls.NEURAL
    assert (LeanMatchInference.LABEL, LeanMatchInference.OUTPUTS_DEPTH) == ("LeanMatch", False)
    assert (GeomonoLiteInference.LABEL, GeomonoLiteInference.INPUT_SIZE, GeomonoLiteInference.OUTPUT_NAME) == \
        ("Geomono Lite", (504, 504), "predicted_depth")
    assert (OmniMonoLiteInference.LABEL, OmniMonoLiteInference.OUTPUTS_DEPTH) == ("Omni Mono Lite", True)
    imagenet = (123.675, 116.28, 103.53, 0.0), (1 / 58.395, 1 / 57.12, 1 / 57.375, 0.0)
    assert (lean_match._BLOB_MEAN, lean_match._BLOB_SCALE) == imagenet
    assert (omni_mono_lite._BLOB_MEAN, omni_mono_lite._BLOB_SCALE) == imagenet
    assert (geomono_lite._BLOB_MEAN, geomono_lite._BLOB_SCALE) == ((0.0,) * 4, (1.0, 1.0, 1.0, 0.0))
    assert build_inference("lean_match", "s-sceneflow-opt-576x960").input_size == (576, 960)
    assert build_inference("geomono-lite", "vit-small-504x504").input_size == (504, 504)
    assert build_inference("omni-mono-lite", "518x518").input_size == (518, 518)


# --- blobs ----------------------------------------------------------------------------------------------

def test_lean_match_blobs_are_imagenet_normalised_rgb(rng):
    inf = LeanMatchInference((256, 512))
    left = rng.integers(0, 256, (256, 512, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (256, 512, 3), dtype=np.uint8)
    bl, br = inf.preprocess(left, right)
    np.testing.assert_array_equal(bl, ref_blob(left, IMAGENET_MEAN, IMAGENET_SCALE))
    np.testing.assert_array_equal(br, ref_blob(right, IMAGENET_MEAN, IMAGENET_SCALE))
    blue_and_black = np.zeros((100, 200, 3), np.uint8)  # no resize: 100 x 200 stays
    blue_and_black[0, 0] = (255, 0, 0)
    b = inf.preprocess(blue_and_black, blue_and_black)[0]
    assert b.shape == (1, 3, 100, 200)
    np.testing.assert_allclose(b[0, :, 0, 0], [-2.1179, -2.0357, 2.6400], atol=1e-4)
    np.testing.assert_allclose(b[0, :, 1, 1], [-2.1179, -2.0357, -1.8044], atol=1e-4)


@pytest.mark.parametrize("cls, mean, scale", [
    (OmniMonoLiteInference, IMAGENET_MEAN, IMAGENET_SCALE),
    (GeomonoLiteInference, (0.0, 0.0, 0.0), (1.0, 1.0, 1.0)),
])
@pytest.mark.parametrize("right", [None, "ignored", np.zeros((4, 4), np.float64)])
def test_mono_blob_is_the_left_canvas_alone(cls, mean, scale, right, rng):
    size = cls.variants()[0].configurations["input_size"]
    left = rng.integers(0, 256, size + (3,), dtype=np.uint8)
    blobs = cls(size).preprocess(left, right)
    assert len(blobs) == 1 and blobs[0].shape == (1, 3) + size and blobs[0].dtype == np.float32
    np.testing.assert_array_equal(blobs[0], ref_blob(left, mean, scale))


def test_mono_blob_values_of_pure_colours():
    red = np.zeros((518, 518, 3), np.uint8)
    red[..., 2] = 255
    np.testing.assert_allclose(OmniMonoLiteInference((518, 518)).preprocess(red, None)[0][0, :, 5, 5],
                               [2.2489, -2.0357, -1.8044], atol=1e-4)
    g = GeomonoLiteInference((504, 504)).preprocess(red[:504, :504], None)[0]
    assert np.all(g[0, 0] == 255.0) and np.all(g[0, 1:] == 0.0)


def test_blob_buffers_are_reused_only_once_released(rng):
    inf = LeanMatchInference((64, 96))
    a, b = (rng.integers(0, 256, (64, 96, 3), dtype=np.uint8) for _ in range(2))
    first = inf.preprocess(a, a)
    address = first[0].ctypes.data
    held = inf.preprocess(b, b)  # the first pair is still held: new buffers
    assert held[0].ctypes.data != address
    np.testing.assert_array_equal(first[0], ref_blob(a, IMAGENET_MEAN, IMAGENET_SCALE))
    del first
    again = inf.preprocess(b, b)
    assert again[0].ctypes.data == address  # released: written in place
    np.testing.assert_array_equal(held[0], again[0])


# --- outputs ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, size, message", SQUEEZING)
@pytest.mark.parametrize("shape, squeezed", [
    (lambda h, w: (1, 2, h, w), lambda h, w: (2, h, w)),
    (lambda h, w: (1, 1, 1, w), lambda h, w: (w,)),  # a map one row high is refused
    (lambda h, w: (h, w, 2), lambda h, w: (h, w, 2)),
    (lambda h, w: (1,), lambda h, w: ()),
    (lambda h, w: (), lambda h, w: ()),
])
def test_outputs_that_are_no_2d_map_name_both_shapes(cls, size, message, shape, squeezed, layout):
    with pytest.raises(RuntimeError) as e:
        cls(size).postprocess(np.zeros(shape(*size), np.float32), layout(*size))
    # Python writes a shape as these messages do: "(2, 256, 512)", "(512,)", "()"
    assert str(e.value) == message(str(shape(*size)), str(squeezed(*size)))


@pytest.mark.parametrize("cls, size, message", SQUEEZING)
@pytest.mark.parametrize("lead", [(), (1,), (1, 1)])
def test_unit_axes_are_dropped_and_the_valid_region_cut(cls, size, message, lead, rng, layout):
    h, w = size
    raw = rng.random(lead + size, dtype=np.float32)
    inf = cls(size)
    whole = inf.postprocess(raw, layout(h, w))
    assert whole.dtype == np.float32 and whole.flags["C_CONTIGUOUS"] and np.array_equal(whole, raw.reshape(size))
    top = inf.postprocess(raw, layout(h, w, pad_y=32))
    assert np.array_equal(top, raw.reshape(size)[32:h - 32])
    side = inf.postprocess(raw, layout(h, w, pad_x=16))
    assert side.flags["C_CONTIGUOUS"] and np.array_equal(side, raw.reshape(size)[:, 16:w - 16])
    past = inf.postprocess(raw, layout(h, w, pad_y=h - 10, valid_h=50))
    assert past.shape == (10, w)


def test_lean_match_float32_output_is_not_copied(layout, canvas_layout_for):
    raw = np.arange(256 * 512, dtype=np.float32).reshape(1, 1, 256, 512)
    out = LeanMatchInference((256, 512)).postprocess(raw, layout(256, 512, pad_y=32, valid_h=192))
    assert out.shape == (192, 512) and np.shares_memory(out, raw) and np.array_equal(out, raw[0, 0, 32:224])
    real = canvas_layout_for((256, 512))
    assert real.pad_x > 0
    cut = LeanMatchInference((256, 512)).postprocess(raw, real)
    assert cut.flags["C_CONTIGUOUS"]
    assert np.array_equal(cut, raw[0, 0, real.pad_y:real.pad_y + real.valid_h, real.pad_x:real.pad_x + real.valid_w])


@pytest.mark.parametrize("cls, size, message", SQUEEZING)
@pytest.mark.parametrize("dtype", [np.float16, np.float64])
def test_other_float_types_come_back_as_float32(cls, size, message, dtype, layout):
    raw = np.full((1, 1) + size, 2.5, dtype)
    out = cls(size).postprocess(raw, layout(*size))
    assert out.dtype == np.float32 and np.all(out == 2.5)


def test_mono_depth_goes_through_the_runtime_scale_and_offset(layout):
    for cls, size in [(OmniMonoLiteInference, (518, 518)), (GeomonoLiteInference, (504, 504))]:
        inf = cls(size)
        inf.control_set("depth_scale", 2.0)
        inf.control_set("depth_offset", 0.5)
        raw = np.zeros((1, 1) + size, np.float32)
        raw[0, 0, 59] = 1.0
        out = inf.postprocess(raw, layout(*size, pad_y=59, valid_h=400))
        assert out.shape == (400, size[1]) and out.flags["C_CONTIGUOUS"]
        assert np.all(out[0] == 2.5) and np.all(out[1:] == 0.5)


# --- geomono-lite's focal ratio -----------------------------------------------------------------------------

@pytest.mark.parametrize("intrinsics, depth", [
    (None, 2.0),
    ((500.0, 2000.0), 2.0),  # geometric mean 1000: no correction
    ((500.0, 500.0), 1.0),
    ((2000.0, 2000.0), 4.0),
    ((250.0, 1000.0), 1.0),
])
def test_geomono_depth_follows_the_canvas_focal_length(intrinsics, depth, layout):
    inf = GeomonoLiteInference((504, 504))
    if intrinsics:
        inf.set_intrinsics(fx=intrinsics[0], fy=intrinsics[1], cx=252.0, cy=252.0)
    out = inf.postprocess(np.full((1, 504, 504), 2.0, np.float32), layout(504, 504, pad_y=63, valid_h=378))
    assert out.shape == (378, 504) and out.dtype == np.float32
    np.testing.assert_allclose(out, depth, rtol=1e-6)


@pytest.mark.parametrize("bad", [(0.0, 500.0), (-500.0, 500.0), (-500.0, -500.0), (math.nan, 500.0),
                                 (500.0, math.inf), (1e-320, 1e-320)])
def test_geomono_ignores_focal_lengths_that_are_not_finite_and_positive(bad, layout):
    inf = GeomonoLiteInference((504, 504))
    raw = np.full((504, 504), 2.0, np.float32)
    inf.set_intrinsics(*bad, 252.0, 252.0)
    np.testing.assert_allclose(inf.postprocess(raw, layout(504, 504)), 2.0)  # still uncorrected
    inf.set_intrinsics(500.0, 500.0, 252.0, 252.0)
    inf.set_intrinsics(*bad, 252.0, 252.0)
    out = inf.postprocess(raw, layout(504, 504))
    assert np.all(np.isfinite(out)) and np.allclose(out, 1.0)  # the last good focal length stays


def test_geomono_set_intrinsics_arguments():
    inf = GeomonoLiteInference((504, 504))
    inf.set_intrinsics(1000, 1000, 0, 0)
    with pytest.raises(TypeError):
        inf.set_intrinsics(1000.0, 1000.0, 0.0)
    with pytest.raises(TypeError):
        inf.set_intrinsics(1000.0, 1000.0, 0.0, 0.0, skew=0.0)


def test_a_list_of_arrays_reads_as_the_arrays_stacked(rng, layout):
    rows = [rng.random((1, 512), dtype=np.float32) for _ in range(256)]
    out = LeanMatchInference((256, 512)).postprocess(rows, layout(256, 512, pad_y=32))
    np.testing.assert_array_equal(out, np.concatenate(rows)[32:224])
    plane = np.zeros((256, 512), np.float32)
    with pytest.raises(RuntimeError) as e:
        LeanMatchInference((256, 512)).postprocess([plane, plane.astype(np.float16)], layout(256, 512))
    assert str(e.value) == _lean_message("(2, 256, 512)", "(2, 256, 512)")
    flow = np.zeros((2, 240, 320), np.float32)
    with pytest.raises(RuntimeError) as e:
        CascadeMatchCoarseInference((240, 320)).postprocess((flow, flow), layout(240, 320))
    assert str(e.value).endswith("got (2, 2, 240, 320)")
