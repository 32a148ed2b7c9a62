"""Per-frame cost of the built-in filters and of the post-processor's own overhead.

Run on demand: PYTHONPATH=python python3 bench/bench_postprocess.py
"""
import numpy as np

import harness

from nyro_camera_sdk.calibration import CanvasLayout
from nyro_camera_sdk.filters import default_filter_chain
from nyro_camera_sdk.pipeline.metrics import MetricsCollector
from nyro_camera_sdk.pipeline.postprocessor import Postprocessor


def best_of(fn):
    return harness.best_us(fn, 30)


def main():
    rng = np.random.default_rng(1)
    h, w = 720, 1280
    disparity = (rng.random((h, w), dtype=np.float32) * 64).astype(np.float32)
    depth = (rng.random((h, w), dtype=np.float32) * 10).astype(np.float32)
    for f in default_filter_chain():
        f.control_set("enabled", True)
        x = disparity if f.OPERATES_ON == "disparity" else depth
        print(f"{f.SLUG:12s} {w}x{h}: {best_of(lambda: f.apply(x)):9.0f} us")

    layout = CanvasLayout(1.0, w, h, 0, 0, h, w)

    class Cal:
        canvas_layout = layout

        def disparity_to_depth(self, d):
            return d

        def depth_to_point_cloud(self, z):
            return z

    class Inf:
        OUTPUTS_DEPTH = False

        def postprocess(self, raw, canvas_layout):
            return raw

    cal = Cal()
    gates = {"raw": False, "rectified": False, "disparity": True, "depth": True, "cloud": True}
    pp = Postprocessor(lambda: cal, Inf(), default_filter_chain(), gates)
    print(f"process, filters off, Python fakes: {best_of(lambda: pp.process(disparity, None, None, None, None, 0, 0)):6.0f} us")

    m = MetricsCollector()

    def feed():
        for _ in range(1000):
            m.on_camera_frame()
            m.add_latency("decode", 123)

    print(f"1000 x (on_camera_frame + add_latency): {best_of(feed):6.0f} us")
    for _ in range(256):
        m.add_latency("inference", int(rng.integers(1, 10000)))
    print(f"metrics() after new samples: {best_of(lambda: (m.add_latency('inference', 5), m.metrics())):6.0f} us")


if __name__ == "__main__":
    main()
