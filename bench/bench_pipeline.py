"""Pipeline benchmarks on the sample recording: throughput, decode, latency, and the GIL.

Each figure is a ratio of two measurements taken side by side in one run, the median of
several repetitions. Called by bench/run_benchmarks.py; runs alone too:

    PYTHONPATH=python python3 bench/bench_pipeline.py [--reps N]
"""
import ctypes
import ctypes.util
import tempfile
import time

import numpy as np

import harness  # noqa: F401  (puts examples/ on the path)
from harness import compare, median

import stereo_scene as scene
from nyro_camera_sdk.calibration import Calibration
from nyro_camera_sdk.sources.base import FrameSource
from nyro_camera_sdk.sources.types import DeviceProfile, RawFrame

MAIN_JOB = ("360x640", 64)  # the main job's canvas and disparity range
FAST = ("256x512", None)    # the fast variant with the matcher's own controls


def _inference(variant, num_disp):
    from nyro_camera_sdk.inference import build_inference
    inf = build_inference("semiglobal", variant)
    if num_disp:
        inf.control_set("num_disparities", num_disp)
    return inf


def pipeline_run(variant, num_disp, frames=scene.N_FRAMES):
    """Frames per second of the pipeline over the sample (the first frame is not timed), and its metrics."""
    from nyro_camera_sdk.pipeline.range_chain import RangeChain
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed
    src = ReplayFeed(str(harness.sample_path()), replay_mode="every_frame")
    chain = RangeChain(src, inference=_inference(variant, num_disp), output_drop_policy="block", max_output_queue=8)
    chain.start()
    try:
        n, t0 = 0, None
        while n < frames:
            if chain.get(timeout=10.0) is None:
                raise RuntimeError(f"the pipeline stalled after {n} frames")
            if n == 0:
                t0 = time.perf_counter()
            n += 1
        fps = (n - 1) / (time.perf_counter() - t0)
        return fps, chain.metrics
    finally:
        chain.stop()


def _canvases(variant, num_disp, payloads):
    from nyro_camera_sdk.sources.base import decode_to_bgr
    inf = _inference(variant, num_disp)
    h, w = inf.input_size
    cal = Calibration.from_dict(scene.rig_calibration())
    cal.compute_canvas_remap(w, h)
    pairs = []
    for p in payloads:
        img = decode_to_bgr(p)
        pairs.append(cal.canvas_remap_copy(img[:, :scene.EYE_W], img[:, scene.EYE_W:]))
    P = cal.P_left_canvas
    inf.set_intrinsics(fx=float(P[0][0]), fy=float(P[1][1]), cx=float(P[0][2]), cy=float(P[1][2]))
    inf.warmup()
    return inf, pairs


def bare_compute_fps(inf, pairs):
    t0 = time.perf_counter()
    for l, r in pairs:
        inf.submit(l, r).result()
    return len(pairs) / (time.perf_counter() - t0)


class _TurboJpeg:
    """Bare libjpeg-turbo decodes through its C API (ctypes), BGR output like the pipeline's."""

    def __init__(self):
        name = ctypes.util.find_library("turbojpeg") or "libturbojpeg.so.0"
        self.lib = ctypes.CDLL(name)
        self.lib.tjInitDecompress.restype = ctypes.c_void_p
        self.lib.tjDecompressHeader3.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong] + \
            [ctypes.POINTER(ctypes.c_int)] * 4
        self.lib.tjDecompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p,
                                           ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.lib.tjDestroy.argtypes = [ctypes.c_void_p]
        self.handle = self.lib.tjInitDecompress()

    def decode_us(self, payload):
        w, h, ss, cs = (ctypes.c_int() for _ in range(4))
        t0 = time.perf_counter_ns()
        if self.lib.tjDecompressHeader3(self.handle, payload, len(payload), w, h, ss, cs):
            raise RuntimeError("not a JPEG")
        out = np.empty((h.value, w.value, 3), np.uint8)
        if self.lib.tjDecompress2(self.handle, payload, len(payload), out.ctypes.data, w.value, 0, h.value, 0, 0):
            raise RuntimeError("decode failed")
        return (time.perf_counter_ns() - t0) // 1000

    def close(self):
        self.lib.tjDestroy(self.handle)


def opencv_python_run(frames_file, variant, num_disp):
    h, w = (int(x) for x in variant.split("x"))
    out = harness.run_python([harness.BENCH_DIR / "opencv_baseline.py", frames_file, w, h, num_disp or 128])
    vals = dict(line.split() for line in out.splitlines() if line.strip())
    return float(vals["fps"]), int(vals["decode_p50_us"])


class PacedSource(FrameSource):
    """A live-like Python source: the sample's frames at 30 fps, stamped when they become available."""

    def __init__(self, payloads, fps=30.0):
        super().__init__()
        self._payloads, self._period_ns = payloads, int(1e9 / fps)
        self._cal = Calibration.from_dict(scene.rig_calibration())
        self._t0 = None
        self._n = 0

    def open(self):
        self._t0 = time.monotonic_ns()
        return DeviceProfile(os_id="paced", camera_name="paced", camera_serial="", width=2 * scene.EYE_W,
                             height=scene.EYE_H, fps=30.0, is_live=True, clock_domain="linux_monotonic", sku=None)

    def close(self):
        pass

    def grab(self, timeout=1.0):
        due = self._t0 + self._n * self._period_ns
        now = time.monotonic_ns()
        if due - now > timeout * 1e9:
            time.sleep(timeout)
            return None
        if due > now:
            time.sleep((due - now) / 1e9)
        else:  # late: skip to the newest frame, as a camera's mailbox does
            self._n = (now - self._t0) // self._period_ns
            due = self._t0 + self._n * self._period_ns
        self._n += 1
        payload = self._payloads[self._n % len(self._payloads)]
        return RawFrame(payload=payload, pts_us=(due - self._t0) // 1000, sequence=self._n)

    @property
    def base_calibration(self):
        return self._cal

    @property
    def active_calibration(self):
        return self._cal

    @property
    def t0_monotonic_ns(self):
        return self._t0


def latency_run(payloads, variant, num_disp, frames=60):
    """Median capture-to-packet latency (us) of a 30 fps source, and the median stage sum (us)."""
    from nyro_camera_sdk.pipeline.range_chain import RangeChain
    chain = RangeChain(PacedSource(payloads), inference=_inference(variant, num_disp), max_output_queue=4)
    chain.start()
    try:
        lat = []
        while len(lat) < frames + 5:
            pk = chain.get(timeout=10.0)
            if pk is None:
                raise RuntimeError("the paced pipeline stalled")
            lat.append((time.monotonic_ns() - chain.pts_to_monotonic_ns(pk.pts_us)) // 1000)
        m = chain.metrics
    finally:
        chain.stop()
    stages = m.decode_p50_us + m.rectify_p50_us + m.inference_p50_us + m.postprocess_p50_us
    return median(lat[5:]), stages


def gil_run(variant, num_disp, busy=True, seconds=2.0):
    """The pipeline running flat out, with a busy Python thread beside it or without: the thread's
    rate (None without it) and the pipeline's worker loop p50. Both cases use the same source,
    drop policy and consumer, so the busy thread is the only difference."""
    from nyro_camera_sdk.pipeline.range_chain import RangeChain
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed
    feed = ReplayFeed(str(harness.sample_path()), replay_mode="every_frame", loop=True)
    chain = RangeChain(feed, inference=_inference(variant, num_disp), output_drop_policy="drop_oldest")
    return harness.rate_beside(chain, seconds, busy)


def run(reps=5):
    payloads = harness.sample_payloads()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        frames_file = f"{tmp}/frames.npz"
        np.savez(frames_file, payloads=np.array(payloads, dtype=object).astype(bytes))

        # Throughput on the fast canvas against bare matching of the same canvases.
        inf, pairs = _canvases(*FAST, payloads)
        ours, bare = [], []
        for _ in range(reps):
            ours.append(pipeline_run(*FAST)[0])
            bare.append(bare_compute_fps(inf, pairs))
        inf.shutdown()
        rows.append(compare("pipeline throughput, semiglobal 256x512, vs bare compute",
                            f"{median(ours):.1f} fps", f"{median(bare):.1f} fps", median(ours) / median(bare), 0.9))

        # The main job's configuration against the same work done by a plain opencv-python program,
        # and the pipeline's decode against bare TurboJPEG decodes of the same payloads. Each
        # repetition measures the three next to each other, so a change in the machine's load
        # between them weighs on all alike.
        tj = _TurboJpeg()
        ours, cv, ours_dec, cv_dec, bare_dec = [], [], [], [], []
        try:
            for _ in range(reps):
                fps, m = pipeline_run(*MAIN_JOB)
                ours.append(fps)
                ours_dec.append(m.decode_p50_us)
                bare_dec.append(median([tj.decode_us(p) for p in payloads]))
                f, d = opencv_python_run(frames_file, *MAIN_JOB)
                cv.append(f)
                cv_dec.append(d)
        finally:
            tj.close()
        rows.append(compare("pipeline, semiglobal 360x640, vs sequential opencv-python",
                            f"{median(ours):.1f} fps", f"{median(cv):.1f} fps", median(ours) / median(cv), 1.2))
        rows.append(compare("decode 2560x720 JPEG in the pipeline, vs bare TurboJPEG",
                            f"{median(ours_dec):.0f} us", f"{median(bare_dec):.0f} us",
                            median(bare_dec) / median(ours_dec), 0.9,
                            note=f"opencv-python imdecode: {median(cv_dec):.0f} us"))

    # Capture-to-packet latency of a paced 30 fps source against the sum of its stages.
    lat, stages = zip(*[latency_run(payloads, *MAIN_JOB) for _ in range(max(2, reps // 2))])
    lat, stages = median(lat), median(stages)
    rows.append(compare("capture-to-packet latency, 30 fps paced source, vs sum of stage p50s",
                        f"{lat / 1000:.1f} ms", f"{stages / 1000:.1f} ms", stages / lat,
                        note=f"{(lat - stages) / 1000:.1f} ms beyond decode + rectify + inference + postprocess"))

    # A pure-Python thread beside the pipeline running flat out, against the thread alone; and the
    # pipeline's worker loop beside that thread, against the same run without it.
    alone, beside, loop_alone, loop_beside = [], [], [], []
    for _ in range(reps):
        alone.append(harness.python_thread_rate(2.0))
        r, lp = gil_run(*MAIN_JOB, busy=True)
        beside.append(r)
        loop_beside.append(lp)
        loop_alone.append(gil_run(*MAIN_JOB, busy=False)[1])
    rows.append(compare("pure-Python thread speed beside the running pipeline, vs alone",
                        f"{median(beside) / 1e6:.2f} M it/s", f"{median(alone) / 1e6:.2f} M it/s",
                        median(beside) / median(alone), 0.9))
    rows.append(compare("pipeline worker loop p50 beside a busy Python thread, vs alone",
                        f"{median(loop_beside) / 1000:.1f} ms", f"{median(loop_alone) / 1000:.1f} ms",
                        median(loop_alone) / median(loop_beside), 0.83,
                        note="ratio alone / beside: latency within 1.2x of alone"))
    return rows


if __name__ == "__main__":
    harness.main_with_reps(run, __doc__)
