"""Throughput of the engines against the bare runtimes on the same blobs.

A generated stereo network of the cost of the fast 256x512 variants (two 1x3x256x512 inputs, a
small convolutional encoder-decoder, one 1x1x256x512 output) runs through
  - a bare `InferenceSession.run` loop, and GraphRunner's submit/result at depth 1 and 2;
  - a bare OpenVINO `InferRequest.infer` loop, and AccelRunner's submit/result at depth 1 and 2.
Depth d keeps d inferences outstanding and takes results in submission order, as the pipeline
does. The bare loops use the engines' own session and compiled model. Each configuration runs in
short chunks alternating with its baseline (see `compare`).

Run on demand: PYTHONPATH=python python3 bench/bench_engines.py [--chunks N] [--chunk FRAMES]
"""
import argparse
import collections
import os
import statistics
import sys
import tempfile
import time

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

H, W = 256, 512


def stereo_model(path):
    rng = np.random.default_rng(0)

    def conv(name, cin, cout, k, stride, x, y):
        w = numpy_helper.from_array((rng.standard_normal((cout, cin, k, k)) * 0.1).astype(np.float32), name + "_w")
        b = numpy_helper.from_array(np.zeros(cout, np.float32), name + "_b")
        node = helper.make_node("Conv", [x, name + "_w", name + "_b"], [y], kernel_shape=[k, k],
                                strides=[stride, stride], pads=[k // 2] * 4)
        return node, [w, b]

    nodes, inits = [helper.make_node("Concat", ["left", "right"], ["cat"], axis=1)], []
    layers = [("c1", 6, 32, 3, 2), ("c2", 32, 48, 3, 2), ("c3", 48, 64, 3, 1), ("c4", 64, 64, 3, 1),
              ("c5", 64, 48, 3, 1)]
    prev = "cat"
    for name, cin, cout, k, s in layers:
        n, i = conv(name, cin, cout, k, s, prev, name)
        nodes += [n, helper.make_node("Relu", [name], [name + "_r"])]
        inits += i
        prev = name + "_r"
    scales = numpy_helper.from_array(np.array([1, 1, 4, 4], np.float32), "scales")
    inits.append(scales)
    nodes.append(helper.make_node("Resize", [prev, "", "scales"], ["up"], mode="linear"))
    n, i = conv("head", 48, 1, 3, 1, "up", "disparity")
    nodes.append(n)
    inits += i
    vi = lambda name, c: helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, c, H, W])
    g = helper.make_graph(nodes, "stereo", [vi("left", 3), vi("right", 3)], [vi("disparity", 1)], initializer=inits)
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
    m.ir_version = 9
    onnx.save(m, path)


def seconds(run, frames):
    t0 = time.perf_counter()
    run(frames)
    return time.perf_counter() - t0


def engine_loop(engine, blobs, depth):
    def run(frames):
        pending = collections.deque()
        for _ in range(frames):
            pending.append(engine.submit(*blobs))
            if len(pending) >= depth:
                pending.popleft().result()
        while pending:
            pending.popleft().result()
    return run


def alternating(bare, engines, chunks, chunk):
    """Runs the baseline and each engine loop in alternating chunks of `chunk` frames, so a change
    of machine load hits all of them alike: the seconds of each chunk, the baseline's and each engine's."""
    bare_s, engine_s = [], {k: [] for k in engines}
    for _ in range(chunks):
        bare_s.append(seconds(bare, chunk))
        for k, run in engines.items():
            engine_s[k].append(seconds(run, chunk))
    return bare_s, engine_s


def chunk_ratio(bare_s, engine_s):
    """The median over chunks of bare time / engine time (above 1: the engine is faster)."""
    return statistics.median([tb / te for tb, te in zip(bare_s, engine_s)])


def compare(name, bare, engine, blobs, chunks, chunk):
    """The engine at depths 1 and 2 against the bare loop, after a few warm-up frames of each; shuts the
    engine down."""
    for _ in range(3):
        bare(1)
        engine.submit(*blobs).result()
    bare_s, engine_s = alternating(bare, {"depth 1": engine_loop(engine, blobs, 1),
                                          "depth 2": engine_loop(engine, blobs, 2)}, chunks, chunk)
    engine.shutdown()
    frames = chunks * chunk
    print(f"{name}: bare {frames / sum(bare_s):.1f} fps")
    for k, ts in engine_s.items():
        print(f"  {k:8s} {frames / sum(ts):7.1f} fps   ratio {chunk_ratio(bare_s, ts):.3f}x "
              f"(totals {sum(bare_s) / sum(ts):.3f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--chunks", type=int, default=30)
    ap.add_argument("--chunk", type=int, default=10)
    args = ap.parse_args()

    from nyro_camera_sdk.engines.accel_runner import AccelRunner
    from nyro_camera_sdk.engines.graph_runner import GraphRunner

    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "stereo.onnx")
    stereo_model(path)
    rng = np.random.default_rng(1)
    blobs = [rng.standard_normal((1, 3, H, W), dtype=np.float32) for _ in range(2)]
    print(f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}; stereo graph 2 x 1x3x{H}x{W} -> 1x1x{H}x{W}")

    # The bare loops run on the engines' own session and compiled model: the same runtime
    # objects, so only the engines' hand-over differs.
    g = GraphRunner(path)
    sess = g._session
    feed = {"left": blobs[0], "right": blobs[1]}

    def bare_ort(frames):
        for _ in range(frames):
            sess.run(["disparity"], feed)

    compare("ONNX Runtime", bare_ort, g, blobs, args.chunks, args.chunk)

    a = AccelRunner(path, do_models_cache=False)
    req = a._compiled.create_infer_request()

    def bare_ov(frames):
        for _ in range(frames):
            req.infer(feed)
            np.array(req.get_tensor("disparity").data, copy=True)

    compare("OpenVINO", bare_ov, a, blobs, args.chunks, args.chunk)


if __name__ == "__main__":
    sys.exit(main())
