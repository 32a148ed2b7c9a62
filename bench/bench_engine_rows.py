"""Engine rows of the table, measured with the engines' own benchmark (bench_engines.py): submit
and result through GraphRunner against a bare loop on the same ONNX Runtime session, in
alternating chunks so that a change of machine load hits both alike.

    PYTHONPATH=python python3 bench/bench_engine_rows.py [--reps N]
"""
import os
import statistics
import tempfile

import numpy as np

import harness
from harness import compare

_CHUNK = 10


def run(reps=5):
    import bench_engines as be
    from nyro_camera_sdk.engines.graph_runner import GraphRunner

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "stereo.onnx")
        be.stereo_model(path)
        rng = np.random.default_rng(1)
        blobs = [rng.standard_normal((1, 3, be.H, be.W), dtype=np.float32) for _ in range(2)]
        g = GraphRunner(path)
        try:
            sess, feed = g._session, {"left": blobs[0], "right": blobs[1]}

            def bare(frames):
                for _ in range(frames):
                    sess.run(["disparity"], feed)

            loops = {d: be.engine_loop(g, blobs, d) for d in (1, 2)}
            bare(2)
            loops[1](2)
            bare_s, ours_s = be.alternating(bare, loops, 3 * reps, _CHUNK)
        finally:
            g.shutdown()
    fps = lambda ts: _CHUNK / statistics.median(ts)  # noqa: E731
    r1, r2 = be.chunk_ratio(bare_s, ours_s[1]), be.chunk_ratio(bare_s, ours_s[2])
    rows = [compare("engine submit, GraphRunner depth 1, vs bare InferenceSession.run loop",
                    f"{fps(ours_s[1]):.1f} /s", f"{fps(bare_s):.1f} /s", r1, 0.95),
            compare("engine submit, GraphRunner depth 2, vs bare InferenceSession.run loop",
                    f"{fps(ours_s[2]):.1f} /s", f"{fps(bare_s):.1f} /s", r2)]
    rows[1].goal, rows[1].met = "> depth 1", r2 > r1
    rows[1].shortfall = "" if r2 > r1 else "not above depth 1"
    return rows


if __name__ == "__main__":
    harness.main_with_reps(run, __doc__)
