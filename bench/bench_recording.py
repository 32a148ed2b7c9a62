"""Cost of recording a 30 fps 2560x720 MJPEG stream, as a share of one core, next to
writing the same bytes to a plain file at the same pace.

Run on demand: PYTHONPATH=python python3 bench/bench_recording.py [seconds per run] [rounds]
Needs Debian's ffmpeg (it makes the camera-like JPEG frames).
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.types import RawFrame

FPS = 30
W, H = 2560, 720


def make_frames(folder, n=60):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc2=s={W}x{H}:r={FPS},noise=alls=12:allf=t",
                    "-frames:v", str(n), "-c:v", "mjpeg", "-pix_fmt", "yuvj422p", "-q:v", "4",
                    str(folder / "%03d.jpg")], check=True)
    return [(folder / f"{i + 1:03d}.jpg").read_bytes() for i in range(n)]


def paced(frames, seconds, handle):
    """Hands one frame every 1/FPS s to `handle`; returns (process CPU s, wall s).
    Process CPU time counts every thread, the recorder's writer included."""
    n = int(seconds * FPS)
    t_start = time.monotonic()
    c_start = time.process_time()
    for i in range(n):
        due = t_start + i / FPS
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        handle(i, frames[i % len(frames)])
    return time.process_time() - c_start, time.monotonic() - t_start


def record(frames, seconds, path):
    rec = MkvRecorder(str(path), W, H, "linux_monotonic", {"serial_number": "bench"}, lambda: 0,
                      lambda: {"gain": 1.0}, f"{W // 2}x{H}@30/MJPG/stereo")
    rec.start()
    raws = [RawFrame(payload=f, pts_us=0, sequence=1) for f in frames]

    def handle(i, _):
        r = raws[i % len(raws)]
        rec.feed(RawFrame(payload=r.payload, pts_us=i * 1_000_000 // FPS, sequence=i + 1))

    c_start = time.process_time()
    cpu, wall = paced(frames, seconds, handle)
    result = rec.stop()
    cpu_all = time.process_time() - c_start
    assert result.dropped == 0 and result.frames == int(seconds * FPS), result
    return cpu_all, wall


def plain_write(frames, seconds, path):
    with open(path, "wb", buffering=0) as f:
        cpu, wall = paced(frames, seconds, lambda i, b: f.write(b))
        os.fsync(f.fileno())
    return cpu, wall


def idle(frames, seconds):
    return paced(frames, seconds, lambda i, b: None)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        frames = make_frames(d)
        mb_s = sum(map(len, frames)) / len(frames) * FPS / 1e6
        print(f"{W}x{H} MJPEG at {FPS} fps: {sum(map(len, frames)) / len(frames) / 1e3:.0f} kB a frame, "
              f"{mb_s:.1f} MB/s, best of {rounds} runs of {seconds:.0f} s")
        # Alternate the runs and keep each one's best: other work on the machine only adds.
        base = min(idle(frames, seconds)[0] / seconds for _ in range(2))
        best = {"plain file write": float("inf"), "MkvRecorder": float("inf")}
        for _ in range(rounds):
            cpu, wall = plain_write(frames, seconds, d / "plain.bin")
            best["plain file write"] = min(best["plain file write"], cpu / wall - base)
            cpu, wall = record(frames, seconds, d / "rec.mkv")
            best["MkvRecorder"] = min(best["MkvRecorder"], cpu / wall - base)
        print(f"{'pacing loop alone':18s} {100 * base:6.2f} % of a core (subtracted below)")
        for name, share in best.items():
            print(f"{name:18s} {100 * share:6.2f} % of a core ({share / FPS * 1e6:5.0f} us of CPU a frame)")
        print(f"recording / plain write: {best['MkvRecorder'] / best['plain file write']:.2f}x")


if __name__ == "__main__":
    main()
