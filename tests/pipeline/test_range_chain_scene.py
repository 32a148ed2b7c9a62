"""A rendered stereo scene of known depth through the whole pipeline, and long-run behaviour.

The long-run checks run in subprocesses with time-outs: they could hang or crash, and they read
their own resident memory.
"""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from interrupting import interrupt_while_waiting

from scene import EYE_H, EYE_W, FAR_M, NEAR_M, ListSource, hooks, render_pair, rig_calibration

from nyro_camera_sdk.pipeline.range_chain import RangeChain

HERE = pathlib.Path(__file__).resolve().parent
PKG = HERE.parent.parent / "python"


def scene_frames(n, extra_cols=0):
    left, right = render_pair()
    frame = np.concatenate([left, right] + ([right[:, -extra_cols:]] if extra_cols else []), axis=1)
    payload = hooks.encode_jpeg(np.ascontiguousarray(frame), 95)
    return ListSource([payload] * n, frame.shape[1], EYE_H, rig_calibration())


@pytest.mark.parametrize("extra_cols", [0, 1], ids=["even width", "odd width"])
def test_depth_of_the_scene_is_within_5_percent(extra_cols):
    src = scene_frames(3, extra_cols)
    rc = RangeChain(src, inference=("semiglobal", "256x512"), enable_raw=True, max_output_queue=0)
    pkts = []
    for p in rc:
        pkts.append(p)
        if len(pkts) == 3:
            break
    assert not rc.is_running and src.closed == 1
    assert [p.frame_number for p in pkts] == [0, 1, 2]
    assert pkts[0].left.shape == (EYE_H, EYE_W, 3) and pkts[0].right.shape == (EYE_H, EYE_W + extra_cols, 3)
    depth = pkts[-1].depth
    h, w = depth.shape
    # Known pixels: the middles of the two planes, clear of the matcher's invalid band and the edge.
    for patch, truth in ((depth[h // 4: 3 * h // 4, int(w * 0.30): int(w * 0.45)], NEAR_M),
                         (depth[h // 4: 3 * h // 4, int(w * 0.65): int(w * 0.95)], FAR_M)):
        err = np.abs(patch - truth) / truth
        assert np.mean(err < 0.05) > 0.9, (truth, np.median(patch))
    m = rc.metrics
    assert m.decode_p50_us > 0 and m.rectify_p50_us > 0 and m.inference_p50_us > 0


def run_script(body, timeout=240, env_extra=None, prelude=""):
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, %r)
        sys.path.insert(0, %r)
    """ % (str(PKG), str(HERE))) + textwrap.dedent(prelude) + textwrap.dedent(body)
    env = dict(os.environ, **(env_extra or {}))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
    return proc.stdout


# Resident memory says nothing under the address sanitizer, whose quarantine keeps freed blocks.
rss_is_meaningful = pytest.mark.skipif(os.environ.get("NYRO_SANITIZED") == "address",
                                       reason="the sanitizer's quarantine holds freed memory")


RSS = """
def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
"""


@rss_is_meaningful
def test_memory_stays_flat_over_10000_frames():
    out = run_script(prelude=RSS, body="""
        import itertools, threading
        import numpy as np
        from scene import SMALL_W, SMALL_H, ListSource, rig_calibration, small_payload
        from nyro_camera_sdk.sources import RawFrame
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        class Endless(ListSource):
            def grab(self, timeout=1.0):
                self.seq += 1
                return RawFrame(payload=self.payload, pts_us=self.seq, sequence=self.seq)

        src = Endless([], 2 * SMALL_W, SMALL_H, rig_calibration(w=SMALL_W, h=SMALL_H))
        src.payload = small_payload(2 * SMALL_W, SMALL_H)
        from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
        # Native parts throughout: source decode, calibration, matcher, filters and gates in the core.
        rc = RangeChain(src, inference=SemiglobalInference(canvas_size=(48, 160)), enable_disparity=True,
                        enable_cloud=True, enable_raw=True, enable_rectified=True)
        n, marks = 0, {}
        for p in rc:
            n += 1
            if n in (2000, 10000):
                marks[n] = rss_kb()
            if rc._frame_number >= 10000 and n >= 2000:
                break
        assert rc._frame_number >= 10000
        growth = marks.get(10000, rss_kb()) - marks[2000]
        print("growth_kb", growth)
        assert growth < 8000, growth
    """, timeout=600)
    assert "growth_kb" in out


@rss_is_meaningful
def test_200_start_stop_cycles_leave_nothing_behind():
    run_script(prelude=RSS, body="""
        import gc, threading
        from scene import SMALL_W, SMALL_H, small_source
        from fakes import FakeInference
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        # A busy Python thread beside the cycles.
        stop = threading.Event()
        def spin():
            x = 0
            while not stop.is_set():
                x += 1
        busy = threading.Thread(target=spin, daemon=True)
        busy.start()
        before = None
        for i in range(200):
            rc = RangeChain(small_source(3), inference=FakeInference())
            rc.start()
            rc.get(timeout=2.0)
            rc.stop()
            del rc
            if i == 20:
                gc.collect()
                before = rss_kb()
        stop.set()
        busy.join()
        gc.collect()
        left = [t.name for t in threading.enumerate() if t.name.startswith("nyro-pipeline")]
        assert not left, left
        growth = rss_kb() - before
        print("growth_kb", growth)
        assert growth < 6000, growth
    """, timeout=600)


def test_get_without_time_out_is_interrupted_by_ctrl_c():
    code = textwrap.dedent("""
        import signal, sys, time
        signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started with Ctrl-C ignored
        sys.path.insert(0, %r); sys.path.insert(0, %r)
        from scene import small_source
        from fakes import FakeInference
        from nyro_camera_sdk.pipeline.range_chain import RangeChain
        rc = RangeChain(small_source(0), inference=FakeInference())
        rc.start()
        print("waiting", flush=True)
        try:
            rc.get()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        rc.stop()
    """ % (str(PKG), str(HERE)))
    status, out, err = interrupt_while_waiting(code, 0.3, timeout=30)
    assert status == 0, err
    assert "interrupted" in out


def test_a_late_worker_meets_released_parts_without_crashing():
    out = run_script("""
        import time, logging
        from scene import SMALL_W, SMALL_H, ListSource, rig_calibration, small_payload
        from nyro_camera_sdk.pipeline import range_chain
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        class Stuck(ListSource):
            hold = False
            def grab(self, timeout=1.0):
                if self.hold:
                    time.sleep(1.0)
                    if self.closed:
                        raise RuntimeError("source closed")
                return super().grab(timeout)

        range_chain._WORKER_STOP_GRACE_S = 0.2
        src = Stuck([small_payload(2 * SMALL_W, SMALL_H)] * 50, 2 * SMALL_W, SMALL_H,
                    rig_calibration(w=SMALL_W, h=SMALL_H))
        rc = RangeChain(src, inference=("semiglobal", "256x512"))
        rc.start()
        rc.get(timeout=5)
        src.hold = True
        time.sleep(0.2)
        rc.stop()
        del rc  # the pipeline object goes while its worker is still out
        time.sleep(1.5)
        print("alive")
    """)
    assert "alive" in out


def test_native_parts_run_without_the_gil():
    """While a Python thread keeps the GIL for long stretches, a pipeline of core parts keeps going."""
    out = run_script("""
        import sys, time
        import _nyro_testhooks as hooks
        from scene import SMALL_W, SMALL_H, rig_calibration, small_payload
        from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        src = hooks.LoopSource(small_payload(2 * SMALL_W, SMALL_H), 2 * SMALL_W, SMALL_H,
                               rig_calibration(w=SMALL_W, h=SMALL_H), fps=200.0)
        rc = RangeChain(src, inference=SemiglobalInference(canvas_size=(48, 160)), enable_disparity=True,
                        enable_cloud=True, enable_rectified=True, enable_raw=True, max_output_queue=0)
        rc.start()
        while rc._frame_number < 5:
            time.sleep(0.01)
        # From here the main thread gives the GIL up only every 0.5 s: a worker that needed it
        # per frame would manage a few frames in these 2 s, one that does not keeps its pace.
        sys.setswitchinterval(0.5)
        before = rc._frame_number
        end = time.perf_counter() + 2.0
        x = 0
        while time.perf_counter() < end:
            x += 1
        after = rc._frame_number
        sys.setswitchinterval(0.005)
        rc.stop()
        print("frames", after - before)
        assert after - before >= 40, after - before
    """, prelude="import sys; sys.path.insert(0, %r)\n" % str(HERE.parent / "native"))
    assert "frames" in out


GIL_COUNTER = HERE.parent / "native" / "libnyro_gil_count_shim.so"


@pytest.mark.parametrize("source", ["core", "python"], ids=["core parts", "Python source"])
def test_gil_taken_by_the_worker_per_frame(source):
    """The worker's GIL acquisitions, counted by a preloaded library: none per frame when every part
    is in the core; with a Python source at least one a frame (the count can see them)."""
    # After whatever is preloaded already (a sanitizer runtime must stay first).
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD", ""), str(GIL_COUNTER)) if p)
    out = run_script("""
        import ctypes, threading, time
        import _nyro_testhooks as hooks
        from scene import SMALL_W, SMALL_H, ListSource, rig_calibration, small_payload
        from nyro_camera_sdk.inference.inferences.semiglobal import SemiglobalInference
        from nyro_camera_sdk.pipeline.range_chain import RangeChain

        counter = ctypes.CDLL(COUNTER)
        counter.nyro_gil_count.restype = ctypes.c_long
        counter.nyro_gil_count_watch.argtypes = [ctypes.c_long]
        payload, cal = small_payload(2 * SMALL_W, SMALL_H), rig_calibration(w=SMALL_W, h=SMALL_H)
        if SOURCE == "core":
            src = hooks.LoopSource(payload, 2 * SMALL_W, SMALL_H, cal, fps=200.0)
        else:
            src = ListSource([payload] * 1000, 2 * SMALL_W, SMALL_H, cal)
        rc = RangeChain(src, inference=SemiglobalInference(canvas_size=(48, 160)), enable_disparity=True,
                        enable_cloud=True, enable_rectified=True, enable_raw=True, max_output_queue=0)
        rc.start()
        while rc._frame_number < 5:
            time.sleep(0.01)
        worker = next(t for t in threading.enumerate() if t.name == "nyro-pipeline-worker")
        counter.nyro_gil_count_watch(worker.native_id)
        first = rc._frame_number
        while rc._frame_number < first + 30:
            time.sleep(0.01)
        calls, frames = counter.nyro_gil_count(), rc._frame_number - first
        rc.stop()
        print("calls", calls, "frames", frames)
    """, env_extra={"LD_PRELOAD": preload},
        prelude="import sys; sys.path.insert(0, %r)\nCOUNTER, SOURCE = %r, %r\n"
                % (str(HERE.parent / "native"), str(GIL_COUNTER), source))
    words = out.split()
    calls, frames = int(words[words.index("calls") + 1]), int(words[words.index("frames") + 1])
    assert frames >= 30
    if source == "core":
        assert calls == 0, f"{calls} GIL acquisitions over {frames} frames"
    else:
        assert calls >= frames, (calls, frames)
