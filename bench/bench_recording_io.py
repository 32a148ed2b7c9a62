"""Recording and replay benchmarks: the recorder's cost per frame, and replay open time (with the
replay's own benchmark, bench_replay_open.py, for its synthetic recordings and open timing).

    PYTHONPATH=python python3 bench/bench_recording_io.py [--reps N]
"""
import argparse
import os
import pathlib
import tempfile
import time

import harness  # noqa: F401  (puts examples/ on the path)
from harness import Row, at_least, at_most, median

import stereo_scene as scene
from nyro_camera_sdk.pipeline.recorder import MkvRecorder
from nyro_camera_sdk.sources.types import RawFrame

_FPS = 30
_AHEAD = 16


def _frames(payloads, n):
    step = 1_000_000 // _FPS
    return [RawFrame(payload=payloads[i % len(payloads)], pts_us=i * step, sequence=i + 1) for i in range(n)]


def _record(path, frames, width, height, fourcc="MJPG", slug=None):
    t0 = time.monotonic_ns()
    rec = MkvRecorder(str(path), width, height, "linux_monotonic", {}, lambda: t0, dict,
                      slug or f"{width // 2}x{height}@{_FPS}/MJPG/stereo", source_fourcc=fourcc)
    rec.start()
    for i, f in enumerate(frames):
        deadline = time.monotonic() + 30.0
        while i - rec.status().frames_written >= _AHEAD:
            if time.monotonic() > deadline or not rec.is_running:
                raise RuntimeError(f"the recorder stopped writing at frame {i}")
            time.sleep(0.002)
        rec.feed(f)
    result = rec.stop()
    if result.frames != len(frames) or result.dropped:
        raise RuntimeError(f"recording incomplete: {result}")
    return result


def recorder_cpu_per_frame(frames, tmp):
    """Process CPU seconds per frame of recording the frames, and of writing their bytes to a file."""
    path = pathlib.Path(tmp) / "rec.mkv"
    c0 = time.process_time()
    _record(path, frames, 2 * scene.EYE_W, scene.EYE_H)
    rec = (time.process_time() - c0) / len(frames)
    path.unlink()
    plain = pathlib.Path(tmp) / "plain.bin"
    c0 = time.process_time()
    with open(plain, "wb") as f:
        for fr in frames:
            f.write(fr.payload)
    write = (time.process_time() - c0) / len(frames)
    plain.unlink()
    return rec, write


def _synthetic(minutes):
    """The replay benchmark's synthetic recording of the given length, kept in the cache root."""
    from nyro_camera_sdk.cache_dir import get_cache_dir
    import bench_replay_open
    size = (320, 180)
    path = pathlib.Path(get_cache_dir()) / "bench" / f"synthetic_{minutes}min_{size[0]}x{size[1]}.mkv"
    if not path.is_file():
        path.parent.mkdir(parents=True, exist_ok=True)
        tmp = path.with_name(path.name + ".part.mkv")
        bench_replay_open.synthetic(tmp, minutes, size)
        os.replace(tmp, path)
    return path


def open_time(path):
    import bench_replay_open
    return bench_replay_open.time_open(str(path), 1)[0]


def run(reps=5):
    rows = []
    payloads = harness.sample_payloads()
    frames = _frames(payloads, 150)
    with tempfile.TemporaryDirectory() as tmp:
        rec, write = zip(*[recorder_cpu_per_frame(frames, tmp) for _ in range(reps)])
    rec, write = median(rec), median(write)
    share = rec * _FPS * 100
    goal, met, short = at_most(share, 5.0, "% of a core")
    rows.append(Row("recording 2560x720 MJPEG at 30 fps: CPU per frame, vs writing the same bytes",
                    f"{rec * 1e6:.0f} us ({share:.2f} % of a core)", f"{write * 1e6:.0f} us",
                    write / rec if rec else float("inf"), goal, met, short,
                    note="ratio = plain write / recorder; goal on the share of a core"))

    short_path, long_path = _synthetic(1), _synthetic(10)
    t_short, t_long = [], []
    for _ in range(reps):
        t_short.append(open_time(short_path))
        t_long.append(open_time(long_path))
    ts, tl = median(t_short), median(t_long)
    goal, met, short = at_least(ts / tl, 0.8)
    g2, m2, s2 = at_most(tl, 0.2, "s")
    rows.append(Row("replay open time, 10-minute recording, vs 1-minute", f"{tl * 1000:.0f} ms",
                    f"{ts * 1000:.0f} ms", ts / tl, f"{goal} (close to 1), 10 min {g2}", met and m2,
                    "; ".join(x for x in (short, s2) if x), note=f"{os.path.getsize(long_path) >> 20} MB file"))
    return rows


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--reps", type=int, default=5)
    for row in run(ap.parse_args().reps):
        print(row)
