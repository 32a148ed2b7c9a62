"""The default pipeline, RangeChain with ("lean_match", "s-sceneflow-opt-256x512"), against a bare ONNX Runtime
loop on the same stand-in network.

With two inferences in flight the worker decodes, rectifies and prepares the next frame while the engine runs
the current one, so once the network is the slower of the two the pipeline's rate comes close to the bare
loop's. The stand-ins are convolution stacks at 256x512 with the model's input and output names and shapes:
a light one, cheaper than the worker's own share of a frame, and a heavier one that sets the pace.

Run on demand: PYTHONPATH=python python3 bench/bench_lean_match_pipeline.py [frames]
"""
import os
import pathlib
import sys
import tempfile
import threading
import time

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "native"))
import _nyro_testhooks as hooks  # noqa: E402  (the JPEG encoder of the test build)

from nyro_camera_sdk import get_cache_dir, set_cache_dir  # noqa: E402
from nyro_camera_sdk.calibration import Calibration  # noqa: E402
from nyro_camera_sdk.pipeline.range_chain import RangeChain  # noqa: E402
from nyro_camera_sdk.sources import DeviceProfile, FrameSource, RawFrame  # noqa: E402

H, W = 256, 512
EYE_W, EYE_H = 640, 360


def stand_in(path, width=16, layers=4):
    """left, right (1, 3, 256, 512) -> disparity (1, 1, 256, 512) through a few 3x3 convolutions."""
    rng = np.random.default_rng(0)
    inits, nodes = [], [helper.make_node("Concat", ["left", "right"], ["x0"], axis=1)]
    prev, cin = "x0", 6
    for i in range(layers):
        cout = 1 if i == layers - 1 else width
        inits.append(numpy_helper.from_array((rng.standard_normal((cout, cin, 3, 3)) * 0.1).astype(np.float32),
                                             f"w{i}"))
        out = "disparity" if i == layers - 1 else f"x{i + 1}"
        nodes.append(helper.make_node("Conv", [prev, f"w{i}"], [out if i == layers - 1 else f"c{i}"],
                                      pads=[1, 1, 1, 1]))
        if i < layers - 1:
            nodes.append(helper.make_node("Relu", [f"c{i}"], [out]))
        prev, cin = out, cout
    vi = lambda n, d: helper.make_tensor_value_info(n, TensorProto.FLOAT, d)  # noqa: E731
    g = helper.make_graph(nodes, "lean-stand-in", [vi("left", [1, 3, H, W]), vi("right", [1, 3, H, W])],
                          [vi("disparity", [1, 1, H, W])], initializer=inits)
    model = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 9
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def _camera(index, role, tx=0.0):
    p = lambda v: {"val": float(v), "state": 0}  # noqa: E731
    params = {"f": p(400.0), "ar": p(1.0), "cx": p(EYE_W / 2), "cy": p(EYE_H / 2)}
    params.update({k: p(0.0) for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")})
    model = {"ptr_wrapper": {"data": {"parameters": params, "CameraModelCRT": {"CameraModelBase": {
        "imageSize": {"width": EYE_W, "height": EYE_H}}}}, "valid": 1}}
    if index == 0:
        model["polymorphic_name"] = "LENSMODEL_OPENCV8"
    return {"camera_index": index, "model": model, "role": role, "transform": {
        "rotation": {"rx": 0.0, "ry": 0.0, "rz": 0.0}, "translation": {"x": tx, "y": 0.0, "z": 0.0}}}


class EndlessSource(FrameSource):
    """One side-by-side JPEG frame, served as fast as it is asked for."""

    def __init__(self):
        super().__init__()
        # A smooth texture, as a camera sees: noise would make a JPEG several times larger and slower to decode.
        ys, xs = np.mgrid[0:EYE_H, 0:2 * EYE_W].astype(np.float32)
        grey = 128 + 60 * np.sin(xs * 0.07) * np.cos(ys * 0.05) + 30 * np.sin((xs + ys) * 0.013)
        frame = np.repeat(np.clip(grey, 0, 255).astype(np.uint8)[..., None], 3, axis=2)
        self.payload = hooks.encode_jpeg(np.ascontiguousarray(frame), 90)
        self.cal = Calibration.from_dict({"canvas_fit_mode": "fit-with-padding-middle", "rectify_alpha": 0.0,
                                          "cameras": [_camera(0, "left"), _camera(1, "right", -0.06)]})
        self.seq = 0
        self.lock = threading.Lock()

    @property
    def active_calibration(self):
        return self.cal

    def open(self):
        return DeviceProfile(os_id="bench", camera_name="bench", width=2 * EYE_W, height=EYE_H, fps=1000.0)

    def close(self):
        pass

    def grab(self, timeout=1.0):
        with self.lock:
            self.seq += 1
            return RawFrame(payload=self.payload, pts_us=1000 * self.seq, sequence=self.seq)


def bare_loop(path, frames):
    sess = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    feed = {"left": np.zeros((1, 3, H, W), np.float32), "right": np.zeros((1, 3, H, W), np.float32)}
    sess.run(None, feed)
    t0 = time.perf_counter()
    for _ in range(frames):
        sess.run(None, feed)
    return frames / (time.perf_counter() - t0)


def pipeline(frames, depth):
    rc = RangeChain(EndlessSource(), inference=("lean_match", "s-sceneflow-opt-256x512"), pipeline_depth=depth,
                    output_drop_policy="block")
    with rc:
        for _ in range(5):  # settle
            rc.get(timeout=30.0)
        t0 = time.perf_counter()
        for _ in range(frames):
            packet = rc.get(timeout=30.0)
            assert packet is not None and packet.depth is not None
        rate = frames / (time.perf_counter() - t0)
        m = rc.metrics
    stages = (f"decode {m.decode_p50_us / 1000:.1f}, rectify {m.rectify_p50_us / 1000:.1f}, inference "
              f"{m.inference_p50_us / 1000:.1f}, postprocess {m.postprocess_p50_us / 1000:.1f}, loop "
              f"{m.worker_loop_p50_us / 1000:.1f} ms (p50)")
    return rate, stages


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    previous = get_cache_dir()
    for width, layers in [(16, 4), (32, 5)]:
        print(f"stand-in: {layers} convolutions, {width} channels")
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "lean_match_s_sceneflow_general_opt_256_512" / "model.onnx"
            stand_in(path, width, layers)
            set_cache_dir(tmp)
            try:
                rates = {depth: pipeline(frames, depth) for depth in (1, 2)}
                # the loop before and after the pipeline runs, the faster counting: a shared machine drifts
                bare = max(bare_loop(path, frames), bare_loop(path, frames))
                print(f"  bare InferenceSession.run loop    {bare:7.1f} frames/s")
                for depth, (rate, stages) in rates.items():
                    print(f"  RangeChain, pipeline_depth={depth}      {rate:7.1f} frames/s   "
                          f"{rate / bare:5.2f} of the bare loop   {stages}")
            finally:
                set_cache_dir(previous)
    print(f"({os.cpu_count()} cores)")


if __name__ == "__main__":
    main()
