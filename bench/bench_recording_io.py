"""Recording and replay rows of the table, measured with the recording's and the replay's own
benchmarks (bench_recording.py, bench_replay_open.py): the recorder's CPU share, and replay open
time against recording length.

    PYTHONPATH=python python3 bench/bench_recording_io.py [--reps N]
"""
import os
import pathlib
import tempfile

import harness  # (puts examples/ on the path)
from harness import Row, at_least, at_most, median


_FPS = 30


def recording_share(reps):
    """The recording benchmark's (bench_recording.py) measure: process CPU as a share of a core while
    frames come at 30 fps, for MkvRecorder and for a plain file write of the same bytes, the pacing
    loop's own share subtracted; best of the rounds, since other work on the machine only adds."""
    import bench_recording as br
    seconds, rounds = 3.0, max(2, reps // 2)
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        frames = br.make_frames(d)
        base = min(br.idle(frames, seconds)[0] / seconds for _ in range(2))
        rec, write = float("inf"), float("inf")
        for _ in range(rounds):
            cpu, wall = br.plain_write(frames, seconds, d / "plain.bin")
            write = min(write, cpu / wall - base)
            cpu, wall = br.record(frames, seconds, d / "rec.mkv")
            rec = min(rec, cpu / wall - base)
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
    rec, write = recording_share(reps)
    goal, met, short = at_most(100 * rec, 5.0, "% of a core")
    rows.append(Row("recording 2560x720 MJPEG at 30 fps: CPU, vs writing the same bytes to a file",
                    f"{100 * rec:.2f} % of a core ({rec / _FPS * 1e6:.0f} us a frame)",
                    f"{100 * write:.2f} % of a core", write / rec if rec > 0 else float("inf"), goal, met, short,
                    note="ratio = plain write / recorder; the goal is on the share of a core"))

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
    harness.main_with_reps(run, __doc__)
