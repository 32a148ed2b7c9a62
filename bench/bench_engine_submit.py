"""Engine submit through GraphRunner against a bare onnxruntime InferenceSession.run loop.

The graph is a generated stereo-shaped network of about the cost of a fast variant: two
1x3x256x512 inputs, concatenated, then a stack of 3x3 convolutions down to one disparity map.

    PYTHONPATH=python python3 bench/bench_engine_submit.py [--reps N]
"""
import argparse
import gc
import pathlib
import tempfile
import time

import numpy as np

import harness  # noqa: F401
from harness import compare, median

_H, _W = 256, 512
_N = 20  # inferences per repetition


def stereo_graph(path, channels=(16, 32, 32, 16), seed=5):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    rng = np.random.default_rng(seed)
    nodes = [helper.make_node("Concat", ["left", "right"], ["x0"], axis=1)]
    inits, prev, c_in = [], "x0", 6
    for i, c in enumerate(channels + (1,)):
        w = numpy_helper.from_array((rng.standard_normal((c, c_in, 3, 3)) * 0.1).astype(np.float32), f"w{i}")
        b = numpy_helper.from_array(np.zeros(c, np.float32), f"b{i}")
        inits += [w, b]
        nodes.append(helper.make_node("Conv", [prev, f"w{i}", f"b{i}"], [f"c{i}"], pads=[1, 1, 1, 1]))
        prev = f"c{i}"
        if i < len(channels):
            nodes.append(helper.make_node("Relu", [prev], [f"r{i}"]))
            prev = f"r{i}"
        c_in = c
    nodes.append(helper.make_node("Identity", [prev], ["disparity"]))
    inputs = [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 3, _H, _W]) for n in ("left", "right")]
    output = helper.make_tensor_value_info("disparity", TensorProto.FLOAT, [1, 1, _H, _W])
    model = helper.make_model(helper.make_graph(nodes, "stereo", inputs, [output], inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return path


def bare_rate(path, blobs):
    import onnxruntime as ort
    opts = ort.SessionOptions()
    opts.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL  # as the engine sets it
    sess = ort.InferenceSession(str(path), sess_options=opts, providers=["CPUExecutionProvider"])
    feed = {"left": blobs[0], "right": blobs[1]}
    sess.run(None, feed)
    t0 = time.perf_counter()
    for _ in range(_N):
        sess.run(None, feed)
    return _N / (time.perf_counter() - t0)


def runner_rate(path, blobs, depth):
    from nyro_camera_sdk.engines.graph_runner import GraphRunner
    g = GraphRunner(str(path), ep="cpu", num_threads=depth)
    try:
        g.submit(*blobs).result()
        t0 = time.perf_counter()
        inflight = []
        for _ in range(_N):
            inflight.append(g.submit(*blobs))
            if len(inflight) >= depth:
                inflight.pop(0).result()
        for f in inflight:
            f.result()
        return _N / (time.perf_counter() - t0)
    finally:
        g.shutdown()


def run(reps=5):
    rng = np.random.default_rng(1)
    blobs = [rng.random((1, 3, _H, _W), dtype=np.float32) for _ in range(2)]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        path = stereo_graph(pathlib.Path(tmp) / "stereo.onnx")
        for depth, goal in ((1, 0.95), (2, None)):
            ours, bare = [], []
            for i in range(reps):  # alternate the order, and let each session's threads go before the next
                pair = (lambda: ours.append(runner_rate(path, blobs, depth)), lambda: bare.append(bare_rate(path, blobs)))
                for fn in pair if i % 2 == 0 else pair[::-1]:
                    fn()
                    gc.collect()
            r = median(ours) / median(bare)
            rows.append(compare(f"engine submit, GraphRunner depth {depth}, vs bare InferenceSession.run loop",
                                f"{median(ours):.1f} /s", f"{median(bare):.1f} /s", r, goal,
                                note="" if goal else "goal: more than at depth 1"))
    if rows[1].ratio <= rows[0].ratio:
        rows[1].met, rows[1].shortfall = False, "not above depth 1"
    else:
        rows[1].met = True
    rows[1].goal = "> depth 1"
    return rows


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--reps", type=int, default=5)
    for row in run(ap.parse_args().reps):
        print(row)
