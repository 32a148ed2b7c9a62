"""GraphRunner on the installed ONNX Runtime, and on small fake runtimes in a subprocess."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from nyro_camera_sdk.engines.base import EventFuture, InferenceEngine
from nyro_camera_sdk.engines.graph_runner import _HIDDEN_EPS, GraphRunner, _short_ep, list_available_eps


@pytest.mark.parametrize("name, slug", [
    ("CUDAExecutionProvider", "cuda"),
    ("OpenVINOExecutionProvider", "openvino"),
    ("DmlExecutionProvider", "dml"),
    ("TensorRT", "tensorrt"),
    ("ExecutionProviderCUDA", "executionprovidercuda"),  # the suffix goes only at the end
    ("CPUExecutionProviderExecutionProvider", "cpuexecutionprovider"),  # and only once
])
def test_short_ep(name, slug):
    assert _short_ep(name) == slug


def test_providers_listed_without_hidden_ones():
    import onnxruntime as ort
    slugs = [_short_ep(p) for p in ort.get_available_providers()]
    assert list_available_eps() == [s for s in slugs if s not in _HIDDEN_EPS]
    assert "cpu" in list_available_eps() and "azure" not in list_available_eps()
    assert _HIDDEN_EPS == frozenset({"azure"})


def test_two_input_add_matches_numpy(models):
    g = GraphRunner(models.add)
    assert isinstance(g, InferenceEngine)
    assert g.input_shapes == ((1, 3, 518, 518), (1, 3, 518, 518))
    rng = np.random.default_rng(0)
    a = rng.standard_normal((1, 3, 6, 5), dtype=np.float32)
    b = rng.standard_normal((1, 3, 6, 5), dtype=np.float32)
    f = g.submit(a, b)
    assert isinstance(f, EventFuture)
    assert f.wait(30.0)
    np.testing.assert_array_equal(f.result(), a + b)
    g.shutdown()


@pytest.mark.parametrize("output_name, expect", [
    (None, lambda x: x + 1), ("sum", lambda x: x + 1), ("neg", lambda x: -x)])
def test_output_selection(models, output_name, expect):
    g = GraphRunner(models.two, output_name=output_name)
    x = np.arange(48, dtype=np.float32).reshape(1, 3, 4, 4)
    np.testing.assert_array_equal(g.submit(x).result(), expect(x))
    g.shutdown()


def test_float16_output_keeps_its_type(models):
    g = GraphRunner(models.half)
    x = np.linspace(-2, 2, 48, dtype=np.float32).reshape(1, 3, 4, 4)
    out = g.submit(x).result()
    assert out.dtype == np.float16 and out.shape == (1, 3, 4, 4)
    np.testing.assert_array_equal(out, x.astype(np.float16))
    g.shutdown()


@pytest.mark.parametrize("dims, override, expected", [
    (["n", 3, "h", "w"], None, (1, 3, 518, 518)),
    (["n", "c", 240, 320], None, (1, 3, 240, 320)),
    (["n", 1, "h", "w"], None, (1, 1, 518, 518)),
    ([None, 3, None, None], None, (1, 3, 518, 518)),
    (["n", 3, 4], (2, 3, 4), (2, 3, 4)),
    (["n", 3, "h", "w"], (5, 5, 5), (1, 3, 518, 518)),        # rank differs: ignored
    (["n", 3, "h", "w"], (2, 1, 64, 32), (2, 1, 64, 32)),    # replaces the fixed dims too
    ([1, 3, 8, 8], (2, 3, 4, 4), (1, 3, 8, 8)),              # all fixed: ignored
    ([], None, ()),
])
def test_shape_settling(models, dims, override, expected):
    g = GraphRunner(models.identity(dims), input_shape=override)
    assert g.input_shapes == (expected,)
    g.shutdown()


@pytest.mark.parametrize("dims, override, position, shown", [
    (["n", 3, 4], None, 0, "['n', 3, 4]"),
    ([None, 3, 4], (1, 3), 0, "[None, 3, 4]"),
    ([2, "x", 5], None, 1, "[2, 'x', 5]"),
])
def test_unresolved_dynamic_dim(models, dims, override, position, shown):
    with pytest.raises(RuntimeError) as e:
        GraphRunner(models.identity(dims), input_shape=override)
    assert str(e.value) == (f"model input 'x' has unresolved dynamic dim at position {position} of shape {shown}; "
                            "only 4-D NCHW blobs get a fallback (1, 3, 518, 518)")


def test_constructor_errors(models):
    with pytest.raises(RuntimeError) as e:
        GraphRunner(models.two, output_name="nope")
    assert str(e.value) == "requested output 'nope' not in model outputs ['sum', 'neg']"
    import onnxruntime as ort
    slugs = [_short_ep(p) for p in ort.get_available_providers()]
    with pytest.raises(RuntimeError) as e:
        GraphRunner(models.add, ep="CUDA")
    assert str(e.value) == f"EP 'CUDA' not available in this onnxruntime build. Got: {slugs!r}"
    with pytest.raises(Exception) as e:  # the runtime's own error, unchanged
        GraphRunner(models.add + ".missing")
    assert type(e.value).__module__.startswith("onnxruntime")


def test_hidden_provider_can_still_be_chosen(models):
    import onnxruntime as ort
    if "AzureExecutionProvider" not in ort.get_available_providers():
        pytest.skip("this ONNX Runtime has no azure provider")
    g = GraphRunner(models.add, ep="azure")
    a = np.ones((1, 3, 2, 2), np.float32)
    np.testing.assert_array_equal(g.submit(a, a).result(), a * 2)
    g.shutdown()


def test_submit_errors(models):
    g = GraphRunner(models.add)
    a = np.ones((1, 3, 2, 2), np.float32)
    with pytest.raises(ValueError) as e:
        g.submit(a)
    assert str(e.value) == "submit expected 2 blobs (model has inputs ['a', 'b']); got 1"
    f = g.submit(a.astype(np.float64), a)  # the runtime refuses it inside the run
    assert f.wait(30.0) and f.done()
    with pytest.raises(Exception, match="(?i)type"):
        f.result()
    np.testing.assert_array_equal(g.submit(a, a).result(), a * 2)  # and goes on
    g.shutdown()


@pytest.mark.parametrize("num_threads, workers", [(0, 1), (1, 1), (-3, 1), (4, 4)])
def test_pool_size_and_names(models, num_threads, workers):
    before = set(threading.enumerate())
    g = GraphRunner(models.add, num_threads=num_threads)
    new = [t for t in threading.enumerate() if t not in before]
    assert g._pool_size == workers
    assert len(new) == workers and all(t.name.startswith("graph-runner") and t.daemon for t in new)
    g.shutdown()
    for t in new:
        t.join(30.0)
        assert not t.is_alive()


def test_shutdown_drains_queued_runs(models):
    g = GraphRunner(models.slow)
    xs = [np.full((1, 1, 256, 256), i, np.float32) for i in range(8)]
    futures = [g.submit(x) for x in xs]
    g.shutdown()
    assert all(f.done() for f in futures)
    for x, f in zip(xs, futures):
        np.testing.assert_array_equal(f.result(), x)
    assert g._session is None
    g.shutdown()  # again: harmless
    with pytest.raises(ValueError):
        g.submit()  # the count is still checked first
    with pytest.raises(RuntimeError, match="after shutdown"):
        g.submit(xs[0])
    assert g.input_shapes == ((1, 1, 256, 256),)


# --- fake runtimes, in a subprocess -----------------------------------------------------------------

FAKE_ORT = '''
import json, os
_cfg = json.loads(os.environ["FAKE_ORT"])
def get_available_providers():
    return list(_cfg["available"])
class GraphOptimizationLevel:
    ORT_ENABLE_ALL = "all"
class SessionOptions:
    graph_optimization_level = None
class _Arg:
    def __init__(self, name, shape):
        self.name, self.shape = name, shape
class InferenceSession:
    last = None
    def __init__(self, path, sess_options=None, providers=None):
        assert sess_options.graph_optimization_level == "all"
        self.requested = providers
        self.fed = []
        InferenceSession.last = self
    def get_providers(self):
        return list(_cfg.get("used", self.requested))
    def get_inputs(self):
        return [_Arg(n, s) for n, s in _cfg.get("inputs", [["x", [1, 3, 2, 2]]])]
    def get_outputs(self):
        return [_Arg(n, None) for n in _cfg.get("outputs", ["y"])]
    def run(self, names, feed):
        self.fed.append(dict(feed))
        kind = _cfg.get("raise")
        if kind:
            raise {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit,
                   "BaseException": BaseException}[kind]("from run")
        import numpy
        return [numpy.asarray(next(iter(feed.values())))]
'''


def run_with_fake_ort(tmp_path, cfg, body):
    import json
    import os
    (tmp_path / "onnxruntime.py").write_text(FAKE_ORT)
    env = dict(os.environ, FAKE_ORT=json.dumps(cfg) if cfg is not None else "{}")
    env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    prelude = "import sys\nsys.modules['onnxruntime'] = None\n" if cfg is None else ""
    code = prelude + "import numpy as np\nfrom nyro_camera_sdk.engines.graph_runner import GraphRunner, " \
                     "list_available_eps\n" + textwrap.dedent(body) + "\nprint('OK')\n"
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout.strip().endswith("OK"), p.stdout + p.stderr


def test_without_onnxruntime(tmp_path):
    run_with_fake_ort(tmp_path, None, """
        assert list_available_eps() == []
        try:
            GraphRunner("m.onnx")
        except RuntimeError as e:
            assert str(e) == "onnxruntime package not installed", e
        else:
            raise AssertionError("no error")
    """)


def test_silent_fallback_is_refused(tmp_path):
    run_with_fake_ort(tmp_path, {"available": ["CUDAExecutionProvider", "CPUExecutionProvider"],
                                 "used": ["CPUExecutionProvider"]}, """
        import onnxruntime
        try:
            GraphRunner("m.onnx", ep="cuda")
        except RuntimeError as e:
            assert str(e) == ("engine 'cuda' (CUDAExecutionProvider) failed to initialize — ONNX Runtime silently "
                              "fell back to ['CPUExecutionProvider']. The provider is compiled in but its runtime "
                              "libraries could not be loaded (check the ORT log above for the missing DLL, e.g. "
                              "CUDA / cuDNN). Refusing to run inference on CPU under a GPU engine slug."), e
            assert onnxruntime.InferenceSession.last.requested == ["CUDAExecutionProvider"]
        else:
            raise AssertionError("no error")
        assert list_available_eps() == ["cuda", "cpu"]
    """)


def test_cpu_never_checks_the_providers_in_use(tmp_path):
    run_with_fake_ort(tmp_path, {"available": ["CPUExecutionProvider"], "used": ["SomethingElse"]}, """
        g = GraphRunner("m.onnx")
        x = np.ones((1, 3, 2, 2), np.float32)
        assert g.submit(x).result() is not None
        g.shutdown()
    """)


def test_model_without_output(tmp_path):
    run_with_fake_ort(tmp_path, {"available": ["CPUExecutionProvider"], "outputs": []}, """
        try:
            GraphRunner("m.onnx")
        except RuntimeError as e:
            assert str(e) == "model must have ≥1 input and ≥1 output; got 1 in / 0 out", e
        else:
            raise AssertionError("no error")
    """)


def test_blob_is_fed_as_the_callers_object(tmp_path):
    run_with_fake_ort(tmp_path, {"available": ["CPUExecutionProvider"]}, """
        import onnxruntime
        g = GraphRunner("m.onnx")
        x = np.ones((1, 3, 2, 2), np.float32)
        out = g.submit(x).result()
        assert onnxruntime.InferenceSession.last.fed[0]["x"] is x
        g.shutdown()
    """)


@pytest.mark.parametrize("kind", ["KeyboardInterrupt", "SystemExit", "BaseException"])
def test_base_exceptions_in_a_run_complete_the_future(tmp_path, kind):
    run_with_fake_ort(tmp_path, {"available": ["CPUExecutionProvider"], "raise": kind}, f"""
        g = GraphRunner("m.onnx")
        f = g.submit(np.ones((1, 3, 2, 2), np.float32))
        assert f.wait(60.0), "the future stayed pending"
        try:
            f.result()
        except {kind} as e:
            assert str(e) == "from run"
        else:
            raise AssertionError("no error")
        g.shutdown()
    """)


def test_neural_inference_blobs_and_result_are_not_copied(tmp_path):
    """Through the core (a neural inference's submit), the preprocessed arrays reach the runtime as
    the very objects, and the runtime's output array comes back as it is."""
    run_with_fake_ort(tmp_path, {"available": ["CPUExecutionProvider"],
                                 "inputs": [["l", [1, 3, 2, 2]], ["r", [1, 3, 2, 2]]]}, f"""
        import os
        import onnxruntime
        import nyro_camera_sdk as sdk
        from nyro_camera_sdk.inference.base import InferenceVariant, ModelFile, NeuralStereoInferenceBase
        made = []

        class Inf(NeuralStereoInferenceBase):
            def preprocess(self, canvas_l, canvas_r):
                made[:] = [np.ones((1, 3, 2, 2), np.float32), np.zeros((1, 3, 2, 2), np.float32)]
                return tuple(made)

        root = {str(tmp_path / "cache")!r}
        os.makedirs(os.path.join(root, "m"))
        open(os.path.join(root, "m", "model.onnx"), "wb").close()
        sdk.set_cache_dir(root)
        inf = Inf((2, 2), variant=InferenceVariant(slug="v", label="v", configurations={{}},
                                                  files_to_download=(ModelFile(slug="m", filename="model.onnx"),)))
        inf.warmup()
        out = inf.submit(np.zeros((2, 2, 3), np.uint8), np.zeros((2, 2, 3), np.uint8)).result()
        fed = onnxruntime.InferenceSession.last.fed[0]
        assert fed["l"] is made[0] and fed["r"] is made[1]
        assert out is made[0]  # the fake runtime answers with its first input
        inf.shutdown()
    """)
