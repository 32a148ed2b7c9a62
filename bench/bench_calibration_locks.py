"""Single-threaded cost of the calibration's per-object lock.

Times the calibration's per-frame operations in this tree's build and in a baseline build of
the package without the lock (any other checkout, built with scripts/build.sh), alternating
between the two in one run so that both see the same machine load:

    PYTHONPATH=python python3 bench/bench_calibration_locks.py --baseline /path/to/other/python

Prints, per operation, the best time per call of each build and their ratio (locked / baseline).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys

_HERE = pathlib.Path(__file__).resolve().parent
_TREE = _HERE.parent

_WORKER = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import numpy as np
from calib_helpers import stereo_dict
from nyro_camera_sdk.calibration import Calibration

cal = Calibration.from_dict(stereo_dict())
cal.compute_canvas_remap(512, 256)
rng = np.random.default_rng(1)
lay = cal.canvas_layout
disp = rng.uniform(1.0, 40.0, (lay.valid_h, lay.valid_w)).astype(np.float32)
depth = cal.disparity_to_depth(disp)
eye = rng.integers(0, 255, (720, 1280, 3), dtype=np.uint8)

ops = {
    "disparity_to_depth": lambda: cal.disparity_to_depth(disp),
    "depth_to_point_cloud": lambda: cal.depth_to_point_cloud(depth),
    "canvas_remap (stereo 720p)": lambda: cal.canvas_remap(eye, eye),
    "getter (baseline_m)": lambda: cal.baseline_m,
}

def best_us(fn, calls, repeats=7):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - t0) / calls)
    return best * 1e6

calls = {"getter (baseline_m)": 20000, "canvas_remap (stereo 720p)": 30}
print(json.dumps({name: best_us(fn, calls.get(name, 200)) for name, fn in ops.items()}))
"""


def run(package_root):
    out = subprocess.run([sys.executable, "-c", _WORKER, str(package_root), str(_TREE / "tests" / "calibration")],
                         capture_output=True, text=True, check=True, env={**os.environ, "PYTHONPATH": ""})
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--baseline", required=True, help="python/ directory of a build without the lock")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    mine, base = {}, {}
    for _ in range(args.rounds):  # alternate, keep each build's best
        for store, root in ((mine, _TREE / "python"), (base, pathlib.Path(args.baseline))):
            for k, v in run(root).items():
                store[k] = min(store.get(k, float("inf")), v)
    print(f"{'operation':28s} {'locked us':>10s} {'baseline us':>12s} {'ratio':>7s}")
    for k in mine:
        print(f"{k:28s} {mine[k]:10.2f} {base[k]:12.2f} {mine[k] / base[k]:7.3f}")


if __name__ == "__main__":
    main()
