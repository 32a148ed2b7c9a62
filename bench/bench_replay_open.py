"""Open time of a replay against recording length.

Makes a 1-minute and a 10-minute synthetic recording (30 fps MJPEG, a
camera-state snapshot per second, a calibration update per 10 s) and times
ReplayFeed construction plus open, which reads the tags, both metadata tracks
and the frame index.

Run on demand: PYTHONPATH=python python3 bench/bench_replay_open.py [--size 320x180] [--keep DIR]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "sources"))

from replay_media import make_recording  # noqa: E402
from nyro_camera_sdk.sources.replay_feed import ReplayFeed  # noqa: E402

import logging  # noqa: E402

# The synthetic recordings carry no calibration: keep that notice out of the figures.
logging.getLogger("nyro_camera_sdk.replay_feed").setLevel(logging.CRITICAL)


def synthetic(path, minutes, size):
    seconds = int(minutes * 60)
    state = [(s * 1000, {"exposure": 300 + s % 7, "gain": 1.0}) for s in range(seconds)]
    cal = [(s * 1000, {"canvas_fit_mode": "fit-with-padding-middle", "rev": s}) for s in range(0, seconds, 10)]
    return make_recording(path, n=seconds * 30, step_ms=33, size=size, state=state, cal=cal,
                          profile={"sku": "", "serial_number": "B-1"})


def time_open(path, runs, **kw):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f = ReplayFeed(path, "every_frame", **kw)
        f.open()
        times.append(time.perf_counter() - t0)
        n = len(f._frame_pts)
        f.close()
    return statistics.median(times), n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", default="320x180")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--keep", help="folder for the recordings (kept between runs)")
    args = ap.parse_args()
    size = tuple(int(v) for v in args.size.split("x"))
    folder = pathlib.Path(args.keep) if args.keep else pathlib.Path(tempfile.mkdtemp(prefix="nyro_bench_"))
    folder.mkdir(parents=True, exist_ok=True)
    files = {}
    for minutes in (1, 10):
        p = folder / f"synthetic_{minutes}min_{args.size}.mkv"
        if not p.exists():
            synthetic(p, minutes, size)
        files[minutes] = p
    print(f"frames {args.size} MJPEG, 30 fps; median of {args.runs} opens")
    results = {}
    for label, kw in (("with frame index", {}), ("without frame index", {"build_frame_index": False})):
        row = {}
        for minutes, p in files.items():
            t, n = time_open(p, args.runs, **kw)
            row[minutes] = t
            print(f"  {label:20s} {minutes:2d} min ({p.stat().st_size / 1e6:6.1f} MB, {n:5d} frames indexed): "
                  f"{t * 1000:7.1f} ms")
        results[label] = row
        print(f"  {label:20s} ratio 10 min / 1 min: {row[10] / row[1]:.2f}")


if __name__ == "__main__":
    main()
