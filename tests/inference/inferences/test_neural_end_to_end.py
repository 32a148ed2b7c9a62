"""Each neural model end to end on a tiny stand-in graph in the model cache: build_inference, warmup, submit,
result, postprocess, on ONNX Runtime, and on OpenVINO for three of them (stereo with and without the half-size
pass, and the mono model whose graph leaves its size open)."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import model_graphs
from neural_refs import IMAGENET_MEAN, IMAGENET_SCALE, ref_blob, ref_half, stereo_rig
from nyro_camera_sdk.engines.graph_runner import GraphRunner
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.inference import build_inference
from nyro_camera_sdk.pipeline.range_chain import RangeChain
from nyro_camera_sdk.sources import DeviceProfile, FrameSource, RawFrame

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "native"))
import _nyro_testhooks as hooks  # noqa: E402  (the test build's JPEG encoder)


def _install(cache, slug, variant, build):
    """Writes the stand-in graph of a variant where warmup looks for it; returns the inference."""
    inf = build_inference(slug, variant)
    v = next(v for v in type(inf).variants() if v.slug == variant)
    build(cache / v.files_to_download[0].slug / "model.onnx")
    return inf


def _in_child(request, engine):
    """Runs an OpenVINO case in a fresh interpreter with a time-out and reports whether it did: an engine
    shutdown that hangs (seen once, with the OpenVINO objects of earlier tests in the same process) fails the
    case instead of stopping the suite."""
    if engine[0] != "openvino" or os.environ.get("NYRO_CASE_IN_CHILD"):
        return False
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", request.node.nodeid],
                          cwd=request.config.rootpath, env=dict(os.environ, NYRO_CASE_IN_CHILD="1"),
                          capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert " passed" in proc.stdout
    return True


def _run(inf, left, right, layout, engine=("onnxruntime", "cpu")):
    inf.select_engine(*engine)
    inf.warmup()
    try:
        future = inf.submit(left, right)
        return inf.postprocess(future.result(), layout)
    finally:
        inf.shutdown()


ENGINES = [("onnxruntime", "cpu"),
           pytest.param(("openvino", "CPU"), id="openvino",
                        marks=pytest.mark.skipif(os.environ.get("NYRO_SANITIZED") == "address",
                                                 reason="OpenVINO loads its plugins with RTLD_DEEPBIND, which the "
                                                        "address sanitizer's runtime refuses"))]


@pytest.mark.parametrize("engine", ENGINES)
def test_cascade_match_full(request, cache, rng, canvas_layout_for, engine):
    if _in_child(request, engine):
        return
    inf = _install(cache, "cascade-match-full", "iter2-240x320", lambda p: model_graphs.cascade_full(p, 240, 320))
    left = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    layout = canvas_layout_for((240, 320))
    out = _run(inf, left, right, layout, engine)
    red = lambda img: img[..., 2].astype(np.float32)  # noqa: E731
    half = red(ref_half(left)) - red(ref_half(right))
    want = red(left) - red(right) + np.repeat(np.repeat(half, 2, axis=0), 2, axis=1)
    assert out.dtype == np.float32 and out.shape == (layout.valid_h, layout.valid_w)
    np.testing.assert_array_equal(out, want[layout.pad_y:layout.pad_y + layout.valid_h])


@pytest.mark.parametrize("engine", [("onnxruntime", "cpu")])
def test_cascade_match_coarse(cache, rng, layout, engine):
    inf = _install(cache, "cascade-match-coarse", "iter2-160x240", lambda p: model_graphs.cascade_coarse(p, 160, 240))
    left = rng.integers(0, 256, (160, 240, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (160, 240, 3), dtype=np.uint8)
    out = _run(inf, left, right, layout(160, 240, pad_x=8), engine)
    want = left[..., 2].astype(np.float32) - right[..., 2].astype(np.float32)
    np.testing.assert_array_equal(out, want[:, 8:232])


@pytest.mark.parametrize("engine", ENGINES)
def test_lean_match(request, cache, rng, layout, engine):
    if _in_child(request, engine):
        return
    inf = _install(cache, "lean_match", "s-sceneflow-opt-256x512", lambda p: model_graphs.lean_match(p, 256, 512))
    left = rng.integers(0, 256, (256, 512, 3), dtype=np.uint8)
    right = rng.integers(0, 256, (256, 512, 3), dtype=np.uint8)
    out = _run(inf, left, right, layout(256, 512, pad_y=32), engine)
    want = (ref_blob(left, IMAGENET_MEAN, IMAGENET_SCALE) - ref_blob(right, IMAGENET_MEAN, IMAGENET_SCALE))[0, 0]
    assert out.shape == (192, 512)
    np.testing.assert_allclose(out, want[32:224], rtol=0, atol=1e-6)


@pytest.mark.parametrize("engine", ENGINES)
def test_geomono_lite_takes_its_named_output_at_its_fixed_size(request, cache, layout, engine):
    if _in_child(request, engine):
        return
    inf = _install(cache, "geomono-lite", "vit-small-504x504", model_graphs.geomono)
    left = np.zeros((504, 504, 3), np.uint8)
    left[..., 2] = 200  # red 200: 2.0 m at the canonical 1000 px
    left[..., 1] = 90
    assert _run(inf, left, None, layout(504, 504), engine) == pytest.approx(2.0, rel=1e-6)
    inf.set_intrinsics(fx=500.0, fy=500.0, cx=252.0, cy=252.0)
    out = _run(inf, left, None, layout(504, 504, pad_y=63, valid_h=378), engine)
    assert out.shape == (378, 504)
    np.testing.assert_allclose(out, 1.0, rtol=1e-6)


def test_omni_mono_lite_loads_its_external_weights(cache, rng, layout):
    inf = _install(cache, "omni-mono-lite", "518x518", model_graphs.omni_mono)
    assert sorted(p.name for p in (cache / "omni_mono_lite_518x518_onnx").iterdir()) == ["model.onnx", "model.onnx_data"]
    left = rng.integers(0, 256, (518, 518, 3), dtype=np.uint8)
    inf.control_set("depth_scale", 0.5)
    out = _run(inf, left, None, layout(518, 518, pad_y=59, valid_h=400))
    want = 0.5 * (2.0 * ref_blob(left, IMAGENET_MEAN, IMAGENET_SCALE)[0, 0] + 3.0)
    np.testing.assert_allclose(out, want[59:459], rtol=1e-5, atol=1e-5)


def test_an_output_of_one_dimension_is_named_by_its_own_shape(cache, layout):
    inf = _install(cache, "lean_match", "s-sceneflow-opt-256x512", lambda p: model_graphs.row_output(p, 256, 512))
    canvas = np.zeros((256, 512, 3), np.uint8)
    with pytest.raises(RuntimeError) as e:
        _run(inf, canvas, canvas, layout(256, 512))
    assert str(e.value) == "model output shape (512,) does not yield a 2D map after squeeze (got (512,))"


def test_engines_are_rebuilt_only_after_a_shutdown_and_finish_their_frames(cache, rng):
    inf = _install(cache, "lean_match", "s-sceneflow-opt-256x512", lambda p: model_graphs.lean_match(p, 256, 512))
    canvas = rng.integers(0, 256, (256, 512, 3), dtype=np.uint8)
    inf.warmup()
    first = inf._engine
    futures = [inf.submit(canvas, canvas) for _ in range(4)]
    inf.warmup()  # warm already: no second engine
    assert inf._engine is first
    inf.shutdown()  # the frames in flight still complete
    assert inf._engine is None and all(f.done() for f in futures)
    assert all(np.all(f.result() == 0.0) for f in futures)
    inf.warmup()
    second = inf._engine
    assert second is not None and second is not first
    pending = [inf.submit(canvas, canvas) for _ in range(4)]
    inf._engine = GraphRunner(str(cache / "lean_match_s_sceneflow_general_opt_256_512" / "model.onnx"))
    assert all(f.done() for f in pending)  # the replaced engine finished its frames before it went
    assert inf._engine is not second and np.all(inf.submit(canvas, canvas).result() == 0.0)
    inf.shutdown()


class JpegSource(FrameSource):
    """Serves one side-by-side 1280 x 720 JPEG frame `frames` times, then nothing."""

    def __init__(self, frames):
        super().__init__()
        ys, xs = np.mgrid[0:720, 0:2560].astype(np.float32)
        grey = np.clip(128 + 80 * np.sin(xs * 0.05) * np.cos(ys * 0.04), 0, 255).astype(np.uint8)
        self.payload = hooks.encode_jpeg(np.ascontiguousarray(np.repeat(grey[..., None], 3, axis=2)), 90)
        self.left, self.cal = frames, Calibration.from_dict(stereo_rig())

    @property
    def active_calibration(self):
        return self.cal

    def open(self):
        return DeviceProfile(os_id="test", camera_name="stand-in", width=2560, height=720, fps=30.0)

    def close(self):
        pass

    def grab(self, timeout=1.0):
        if self.left == 0:
            return None
        self.left -= 1
        return RawFrame(payload=self.payload, pts_us=33_333 * (4 - self.left), sequence=4 - self.left)


def test_the_default_pipeline_gives_depth_packets_from_lean_match(cache):
    _install(cache, "lean_match", "s-sceneflow-opt-256x512",
             lambda p: model_graphs.constant_disparity(p, 256, 512, 8.0))
    rc = RangeChain(JpegSource(4), enable_disparity=True)  # the default inference
    assert rc.inference_info()["label"] == "LeanMatch"
    packets = []
    for p in rc:
        packets.append(p)
        if len(packets) == 4:
            break
    reference = Calibration.from_dict(stereo_rig())
    reference.compute_canvas_remap(512, 256)
    layout = reference.canvas_layout
    assert [p.frame_number for p in packets] == [0, 1, 2, 3]
    for p in packets:
        assert p.disparity.shape == p.depth.shape == (layout.valid_h, layout.valid_w)
        assert np.all(p.disparity == 8.0)
        assert p.depth.dtype == np.float32 and np.all(p.depth > 0)
        np.testing.assert_allclose(p.depth, reference.disparity_to_depth(p.disparity), rtol=1e-6)
