"""Latency of a live feed: from a packet's arrival in the pump to grab() returning it.

A paced lavfi test source (real time, 30 frames per second) stands in for the
camera. Two measures, side by side:
- "callback": a fan-out callback stamps each frame on the pump thread right
  after the packet was read (before it goes into the mailbox); a consumer
  blocked in grab() stamps its return. The difference is the hand-over.
- "pts": no callback; each grab() return minus the frame's own time stamp,
  less the smallest such offset seen (the source releases each frame at its
  time stamp), i.e. the delay beyond the best case.
Also shown: the mean interval between grab() returns against the frame interval.

Run on demand: PYTHONPATH=python python3 bench/bench_live_feed.py
"""
import statistics
import sys
import threading
import time

import nyro_camera_sdk.sources.live_feed as lf
from nyro_camera_sdk.cameras import NYRO_ARDEN, CaptureMode, NyroDeviceProfile
from nyro_camera_sdk.platform.linux import LinuxBackend

FRAMES = 150


def feed_for(width, height):
    graph = f"testsrc2=s={width}x{height}:r=30,format=yuyv422,realtime"

    class Paced(LinuxBackend):
        def av_open_args(self, os_id, mode):
            return (graph, "lavfi", {})

        def open_controls(self, os_id, serial=None):
            raise OSError("no camera controls on a test source")

    lf.current_backend = Paced
    prof = NyroDeviceProfile("/dev/video0", "BENCH", NYRO_ARDEN.skus[0], "bench", NYRO_ARDEN, None)
    return lf.LiveFeed(prof, CaptureMode(width, height, 30, "YUYV", False))


def run(width, height, with_callback):
    f = feed_for(width, height)
    arrived = {}
    if with_callback:
        f.add_fanout(lambda raw: arrived.__setitem__(raw.sequence, time.perf_counter_ns()))
    f.open()
    returns = []
    try:
        while len(returns) < FRAMES:
            raw = f.grab(timeout=2.0)
            t = time.perf_counter_ns()
            if raw is None:
                continue
            returns.append((raw.sequence, raw.pts_us, t))
    finally:
        f.close()
    returns = returns[10:]  # past the start-up burst
    if with_callback:
        lat = [(t - arrived[s]) / 1e3 for s, _, t in returns if s in arrived]
    else:
        offs = [t / 1e3 - pts for _, pts, t in returns]
        lat = [o - min(offs) for o in offs]
    gaps = [(b[2] - a[2]) / 1e6 for a, b in zip(returns, returns[1:])]
    lat.sort()
    return {
        "p50_us": statistics.median(lat),
        "p99_us": lat[int(0.99 * (len(lat) - 1))],
        "max_us": lat[-1],
        "gap_ms": statistics.mean(gaps),
    }


def main():
    print(f"python {sys.version.split()[0]}, {FRAMES} frames at 30 fps (frame interval 33.333 ms)")
    print(f"{'frame':>12} {'measure':>9} {'p50 us':>9} {'p99 us':>9} {'max us':>9} {'mean gap ms':>12}")
    for w, h in ((64, 32), (2560, 720)):
        for cb in (True, False):
            r = run(w, h, cb)
            print(f"{w:>5}x{h:<6} {'callback' if cb else 'pts':>9} {r['p50_us']:9.1f} {r['p99_us']:9.1f} "
                  f"{r['max_us']:9.1f} {r['gap_ms']:12.3f}")


if __name__ == "__main__":
    threading.current_thread().name = "bench"
    main()
