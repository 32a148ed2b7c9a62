"""RangeChain with native parts, measured side by side in one run (no recording needed).

A core frame source (built with the tests) serves the rendered scene's JPEG frames without end;
the pipeline runs the semi-global matcher on a 256x512 canvas. Figures:
- throughput against bare StereoSGBM::compute on the same canvases (goal 0.9x);
- decode inside the pipeline against bare TurboJPEG decodes of the same payload (goal 0.9x);
- a pure-Python thread's speed beside the pipeline running flat out, against alone (goal 0.9x);
- the worker loop p50 beside that busy thread, against alone (goal: within 1.2x).

    PYTHONPATH=python python3 bench/bench_range_chain.py [--reps N] [--seconds S]
"""
import argparse
import statistics
import sys
import time

import harness  # (puts examples/ on the path)

sys.path.insert(0, str(harness.REPO / "tests" / "native"))

import stereo_scene as scene  # noqa: E402

from nyro_camera_sdk.calibration import Calibration  # noqa: E402
from nyro_camera_sdk.inference import build_inference  # noqa: E402
from nyro_camera_sdk.pipeline.range_chain import RangeChain  # noqa: E402
from nyro_camera_sdk.sources.base import decode_to_bgr  # noqa: E402


def hooks():
    try:
        import _nyro_testhooks
    except ImportError:
        sys.exit("bench_range_chain needs the test hooks module (bash scripts/build.sh builds it)")
    return _nyro_testhooks


def payload():
    h = hooks()
    return h.encode_jpeg(scene.grey_to_bgr(scene.render_frame(0)), 90)


def make_chain(data, **kw):
    h = hooks()
    src = h.LoopSource(data, 2 * scene.EYE_W, scene.EYE_H, Calibration.from_dict(scene.rig_calibration()))
    return RangeChain(src, inference=build_inference("semiglobal", "256x512"), **kw)


def pipeline_fps(data, seconds):
    rc = make_chain(data, output_drop_policy="block", max_output_queue=8)
    rc.start()
    try:
        for _ in range(5):
            rc.get(timeout=10)
        n, t0 = 0, time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            if rc.get(timeout=10) is None:
                raise RuntimeError("the pipeline stalled")
            n += 1
        return n / (time.perf_counter() - t0), rc.metrics
    finally:
        rc.stop()


def bare_fps(data, n=60):
    inf = build_inference("semiglobal", "256x512")
    h, w = inf.input_size
    cal = Calibration.from_dict(scene.rig_calibration())
    cal.compute_canvas_remap(w, h)
    img = decode_to_bgr(data)
    l, r = cal.canvas_remap_copy(img[:, :scene.EYE_W], img[:, scene.EYE_W:])
    inf.warmup()
    return 1.0 / hooks().bare_sgbm_seconds(inf, l, r, n)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3.0)
    a = ap.parse_args()
    data = payload()
    med = statistics.median
    fps, bare, dec, bare_dec, alone, beside, loop_alone, loop_beside, stages = ([] for _ in range(9))
    for _ in range(a.reps):
        f, m = pipeline_fps(data, a.seconds)
        fps.append(f)
        dec.append(m.decode_p50_us)
        stages.append(m.decode_p50_us + m.rectify_p50_us + m.inference_p50_us + m.postprocess_p50_us)
        bare.append(bare_fps(data))
        bare_dec.append(hooks().bare_turbojpeg_seconds(data, 200) * 1e6)
        alone.append(harness.python_thread_rate(a.seconds))
        r, lp = harness.rate_beside(make_chain(data), a.seconds)
        beside.append(r)
        loop_beside.append(lp)
        # Alone: the same run without the busy thread.
        loop_alone.append(harness.rate_beside(make_chain(data), a.seconds, busy=False)[1])
    rows = [
        ("pipeline throughput, semiglobal 256x512, vs bare StereoSGBM::compute",
         f"{med(fps):.1f} fps", f"{med(bare):.1f} fps", med(fps) / med(bare), 0.9),
        ("pipeline frame time vs the sum of its stage p50s (decode + rectify + inference + postprocess)",
         f"{1e3 / med(fps):.2f} ms", f"{med(stages) / 1000:.2f} ms", med(stages) / 1000 / (1e3 / med(fps)), 0.9),
        (f"decode {2 * scene.EYE_W}x{scene.EYE_H} JPEG in the pipeline (p50), vs bare TurboJPEG",
         f"{med(dec):.0f} us", f"{med(bare_dec):.0f} us", med(bare_dec) / med(dec), 0.9),
        ("pure-Python thread beside the running pipeline, vs alone",
         f"{med(beside) / 1e6:.2f} M it/s", f"{med(alone) / 1e6:.2f} M it/s", med(beside) / med(alone), 0.9),
        ("worker loop p50 beside a busy Python thread, vs alone (alone / beside)",
         f"{med(loop_beside) / 1000:.2f} ms", f"{med(loop_alone) / 1000:.2f} ms",
         med(loop_alone) / med(loop_beside), 1 / 1.2),
    ]
    print("| benchmark | ours | baseline | ratio | goal |\n|---|---|---|---|---|")
    for name, ours, base, ratio, goal in rows:
        print(f"| {name} | {ours} | {base} | {ratio:.2f}x | >= {goal:.2f}x {'met' if ratio >= goal else 'MISSED'} |")


if __name__ == "__main__":
    main()
