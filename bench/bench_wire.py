"""Wire conversion time against the number of keys (it should grow linearly).

Run on demand: PYTHONPATH=python python3 bench/bench_wire.py

Loads a calibration wire dictionary carrying an extra dictionary of n keys, for doubling n,
and prints the time per key; a flat column means linear work.
"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "calibration"))

from calib_helpers import stereo_dict  # noqa: E402
from nyro_camera_sdk.calibration import Calibration  # noqa: E402


def main():
    print(f"{'keys':>8s} {'load ms':>9s} {'ns per key':>11s}")
    for n in (10_000, 20_000, 40_000, 80_000, 160_000):
        d = stereo_dict()
        d["extra"] = {f"k{i}": float(i) for i in range(n)}
        best = float("inf")
        for _ in range(3):
            t0 = time.perf_counter()
            Calibration.from_dict(d)
            best = min(best, time.perf_counter() - t0)
        print(f"{n:8d} {best * 1e3:9.1f} {best / n * 1e9:11.0f}")


if __name__ == "__main__":
    main()
