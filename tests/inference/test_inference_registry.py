"""Registry, variant records and the inference bases (classical and neural contracts)."""

import numpy as np
import pytest

from nyro_camera_sdk._controls import FloatControl, IntControl
from nyro_camera_sdk.engines.base import EventFuture, InferenceEngine, InferenceFuture
from nyro_camera_sdk.inference import (
    ClassicStereoInferenceBase,
    DepthInferenceBase,
    InferenceVariant,
    ModelFile,
    NeuralMonoInferenceBase,
    NeuralStereoInferenceBase,
    build_inference,
    register_inference,
)
from nyro_camera_sdk.inference.registry import _registry


# --- records ---------------------------------------------------------------------------

def test_model_file_is_an_immutable_keyword_record():
    f = ModelFile(slug="net_256", filename="model.onnx")
    assert (f.slug, f.filename, f.archive_member) == ("net_256", "model.onnx", None)
    assert f == ModelFile(slug="net_256", filename="model.onnx", archive_member=None)
    assert hash(f) == hash(ModelFile(slug="net_256", filename="model.onnx"))
    assert f.__replace__(archive_member="net_256.onnx").archive_member == "net_256.onnx"
    with pytest.raises(AttributeError):
        f.slug = "other"
    with pytest.raises(TypeError):
        ModelFile("net_256", "model.onnx")


def test_inference_variant_record():
    files = [ModelFile(slug="a", filename="model.onnx"), ModelFile(slug="a_data", filename="model.onnx_data")]
    v = InferenceVariant(slug="518x518", label="518×518 (default)", files_to_download=files,
                         configurations={"input_size": (518, 518)})
    assert v.files_to_download == tuple(files) and v.inference_kwargs == {}
    assert v == InferenceVariant(slug="518x518", label="518×518 (default)", files_to_download=tuple(files),
                                 configurations={"input_size": (518, 518)})
    k = InferenceVariant(slug="256x512", label="x", inference_kwargs={"canvas_size": (256, 512)})
    assert k.files_to_download == () and k.configurations == {}
    assert repr(k).startswith("InferenceVariant(slug='256x512', label='x', files_to_download=()")
    with pytest.raises(AttributeError):
        k.slug = "y"
    with pytest.raises(TypeError):
        InferenceVariant(slug="s", label="l", files_to_download=["model.onnx"])
    with pytest.raises(TypeError):
        InferenceVariant(slug="s", label="l", inference_kwargs=[("canvas_size", (1, 2))])


# --- registry ----------------------------------------------------------------------------

def test_unknown_slug_and_variant_name_what_is_known():
    with pytest.raises(ValueError, match=r"^unknown inference 'nope'; available: \[.*'semiglobal'.*\]$"):
        build_inference("nope", "256x512")
    with pytest.raises(ValueError) as e:
        build_inference("semiglobal", "1x1")
    assert str(e.value) == ("unknown variant '1x1' of inference 'semiglobal'; "
                            "available: ['256x512', '360x640', '480x720']")


def test_register_inference_decorates_classes_only():
    with pytest.raises(TypeError, match="decorates a class"):
        register_inference("not-a-class")(lambda: None)
    with pytest.raises(ValueError):
        register_inference("")
    assert "not-a-class" not in _registry


def test_builtin_inferences_are_registered_by_slug():
    from nyro_camera_sdk.inference.inferences import (
        AlignPassthroughInference,
        SemiglobalInference,
        WindowMatchInference,
    )
    for slug, cls in [("semiglobal", SemiglobalInference), ("window-match", WindowMatchInference),
                      ("align-passthrough", AlignPassthroughInference)]:
        assert _registry[slug] is cls and cls.SLUG == slug
        assert isinstance(build_inference(slug, "360x640"), cls)


# --- a Python classical inference -------------------------------------------------------------

class WindowSad:
    """A small winner-take-all matcher in NumPy: sum of absolute differences over a 5x5 window."""

    def __init__(self, num):
        self.num = num
        self.calls = 0

    def compute(self, left, right):
        self.calls += 1
        l, r = left.astype(np.int32), right.astype(np.int32)
        h, w = l.shape
        best = np.full((h, w), np.iinfo(np.int32).max)
        disp = np.full((h, w), -16, np.int16)
        k = np.ones(5)
        for d in range(self.num):
            cost = np.full((h, w), np.iinfo(np.int32).max // 2)
            diff = np.abs(l[:, d:] - r[:, :w - d]).astype(np.float64)
            diff = np.apply_along_axis(lambda v: np.convolve(v, k, "same"), 1, diff)
            diff = np.apply_along_axis(lambda v: np.convolve(v, k, "same"), 0, diff)
            cost[:, d:] = diff.astype(np.int32)
            better = cost < best
            best[better] = cost[better]
            disp[better] = d * 16
        return disp


@register_inference("python-sad")
class PythonSadInference(ClassicStereoInferenceBase):
    LABEL = "Python SAD"
    num_disparities = IntControl("number", default=16, label="Num disparities", min=1, max=64, step=1)

    @classmethod
    def variants(cls):
        return (InferenceVariant(slug="64x128", label="64×128", inference_kwargs={"canvas_size": (64, 128)},
                                 configurations={"input_size": (64, 128), "selector_meta": {}}),)

    def __init__(self, canvas_size):
        super().__init__(canvas_size)
        self.rebuilds = 0
        self._rebuild_matcher()

    def _rebuild_matcher(self):
        if self.num_disparities == 13:
            raise ValueError("13 disparities refused")
        self.rebuilds += 1
        self._matcher = WindowSad(self.num_disparities)

    @property
    def label(self):
        return f"Python SAD ({self._canvas_h}x{self._canvas_w})"


def test_python_classical_subclass_is_built_and_runs(shifted_pair, layout):
    inf = build_inference("python-sad", "64x128")
    assert type(inf) is PythonSadInference and inf.SLUG == "python-sad"
    assert (inf.label, inf.input_size, inf.NEURAL, inf.OUTPUTS_DEPTH) == ("Python SAD (64x128)", (64, 128),
                                                                         False, False)
    assert inf.controls_to_dict() == {"num_disparities": 16}
    left, right = shifted_pair(64, 128, 6)
    future = inf.submit(left, right)
    assert isinstance(future, InferenceFuture) and future.done()
    disp = inf.postprocess(future.result(), layout(64, 128, pad_x=4, pad_y=8))
    assert disp.dtype == np.float32 and disp.shape == (48, 120) and disp.flags["C_CONTIGUOUS"]
    inner = disp[4:-4, 20:-4]  # away from the columns with no match and the window borders
    assert np.mean(np.abs(inner - 6) < 0.5) >= 0.95


def test_python_classical_control_change_rebuilds_and_a_refused_rebuild_changes_nothing():
    inf = PythonSadInference((64, 128))
    first = inf._matcher
    assert inf.control_set("num_disparities", 20) == 20
    assert inf.rebuilds == 2 and inf._matcher is not first and inf._matcher.num == 20
    current = inf._matcher
    with pytest.raises(ValueError, match="13 disparities refused"):
        inf.control_set("num_disparities", 13)
    assert inf.num_disparities == 20 and inf._matcher is current


def test_classical_errors_come_back_in_the_future():
    inf = PythonSadInference((64, 128))
    canvas = np.zeros((64, 128, 3), np.uint8)
    with pytest.raises(ValueError, match="right canvas is missing"):
        inf.submit(canvas, None).result()
    inf._matcher = None

    class Broken:
        def compute(self, left, right):
            raise KeyError("from the matcher")

    inf._matcher = Broken()
    with pytest.raises(KeyError, match="from the matcher"):
        inf.submit(canvas, canvas).result()
    with pytest.raises(TypeError):
        inf._matcher = object()


def test_classical_postprocess_refuses_what_is_not_a_map(layout):
    inf = PythonSadInference((64, 128))
    with pytest.raises(RuntimeError):
        inf.postprocess(np.zeros((2, 64, 128), np.int16), layout(64, 128))
    with pytest.raises(RuntimeError):
        inf.postprocess("raw", layout(64, 128))
    out = inf.postprocess(np.full((1, 64, 128), 40, np.int16), layout(64, 128))
    assert out.shape == (64, 128) and np.all(out == 2.5)


# --- neural bases --------------------------------------------------------------------------------

class RecordingEngine(InferenceEngine):
    def __init__(self):
        super().__init__("in-memory")
        self.blobs = None

    def submit(self, *blobs):
        self.blobs = blobs
        f = EventFuture()
        f.set_result(blobs[0] * 2)
        return f


@register_inference("python-neural")
class PythonNeuralInference(NeuralStereoInferenceBase):
    LABEL = "Python neural"

    @classmethod
    def variants(cls):
        return (InferenceVariant(slug="32x64", label="32×64",
                                 files_to_download=(ModelFile(slug="python_neural_32x64", filename="model.onnx"),),
                                 configurations={"input_size": (32, 64), "selector_meta": {}}),)

    def _init_extra_state(self):
        self.extra = getattr(self, "extra", 0) + 1

    def preprocess(self, canvas_l, canvas_r):
        return (canvas_l.astype(np.float32)[None], canvas_r.astype(np.float32)[None])


def test_neural_inference_without_its_model_fails_at_warmup_naming_the_file(cache):
    inf = build_inference("python-neural", "32x64")
    assert inf.extra == 1  # set up once, before any preprocess
    assert (inf.input_size, inf.NEURAL, inf.OUTPUTS_DEPTH, inf.label) == ((32, 64), True, False, "Python neural")
    expected = cache / "python_neural_32x64" / "model.onnx"
    with pytest.raises(RuntimeError, match="model file not found: " + str(expected)):
        inf.warmup()
    with pytest.raises(RuntimeError, match="warmup"):
        inf.submit(np.zeros((32, 64, 3), np.uint8), np.zeros((32, 64, 3), np.uint8))


def test_neural_submit_hands_the_preprocessed_blobs_to_the_engine():
    inf = PythonNeuralInference((32, 64))
    engine = RecordingEngine()
    inf._engine = engine
    inf.warmup()  # an engine in place: nothing to load
    left = np.full((32, 64, 3), 3, np.uint8)
    right = np.full((32, 64, 3), 5, np.uint8)
    future = inf.submit(left, right)
    assert [b.shape for b in engine.blobs] == [(1, 32, 64, 3), (1, 32, 64, 3)]
    assert engine.blobs[0][0, 0, 0, 0] == 3 and engine.blobs[1][0, 0, 0, 0] == 5
    assert np.all(future.result() == 6)
    inf.shutdown()
    assert inf._engine is None
    inf.shutdown()


class MonoDepth(NeuralMonoInferenceBase):
    LABEL = "Mono"
    INPUT_SIZE = (504, 504)
    OUTPUT_NAME = "predicted_depth"

    def _init_extra_state(self):
        super()._init_extra_state()
        self.ready = True


def test_mono_base_depth_affine_and_class_attributes():
    inf = MonoDepth((256, 512))
    assert inf.ready and inf.OUTPUTS_DEPTH is True and inf.input_size == (504, 504)
    assert [c.name for c in inf.controls()] == ["depth_scale", "depth_offset"]
    assert isinstance(MonoDepth.depth_scale, FloatControl)
    depth = np.array([[1.0, 2.5], [0.0, 4.0]], np.float32)
    assert np.array_equal(inf._apply_depth_affine(depth), depth)
    inf.control_set("depth_scale", 0.5)
    inf.control_set("depth_offset", 0.25)
    out = inf._apply_depth_affine(depth)
    assert out.dtype == np.float32
    assert np.array_equal(out, depth * np.float32(0.5) + np.float32(0.25))


def test_base_defaults():
    class Bare(DepthInferenceBase):
        pass

    b = Bare()
    assert (b.SLUG, b.label, b.NEURAL, b.OUTPUTS_DEPTH) == (None, "Bare", False, False)
    assert Bare.variants() == ()
    with pytest.raises(NotImplementedError):
        b.input_size
    b.warmup()
    b.set_intrinsics(fx=500.0, fy=500.0, cx=256.0, cy=128.0)
    b.shutdown()
