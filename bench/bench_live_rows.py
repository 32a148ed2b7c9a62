"""Live capture rows of the table, measured by the live feed's own benchmark (bench_live_feed.py).

    PYTHONPATH=python python3 bench/bench_live_rows.py [--reps N]
"""

import harness
from harness import Row, at_most, median

_INTERVAL_MS = 1000 / 30


def run(reps=5):
    import bench_live_feed
    handover, p99, gaps, beyond = [], [], [], []
    for _ in range(max(2, reps // 2)):
        cb = bench_live_feed.run(2560, 720, True)
        pts = bench_live_feed.run(2560, 720, False)
        handover.append(cb["p50_us"])
        p99.append(cb["p99_us"])
        gaps.append(cb["gap_ms"])
        beyond.append(pts["p50_us"])
    h_ms = median(handover) / 1000
    goal, met, short = at_most(h_ms, 1.0, "ms")
    return [Row("live feed 2560x720 YUYV at 30 fps: packet arrival to grab() return (p50), vs the frame interval",
                f"{h_ms:.2f} ms (p99 {median(p99) / 1000:.2f} ms)", f"{_INTERVAL_MS:.1f} ms",
                _INTERVAL_MS / median(gaps), goal, met, short,
                note=f"ratio = interval / mean gap between grabs; {median(beyond) / 1000:.2f} ms beyond the "
                     "best case by time stamps")]


if __name__ == "__main__":
    harness.main_with_reps(run, __doc__)
