"""Shared pieces of the benchmarks: rows of the results table, medians, timing loops, the sample's frames."""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

BENCH_DIR = pathlib.Path(__file__).resolve().parent
REPO = BENCH_DIR.parent
sys.path.insert(0, str(REPO / "examples"))


@dataclass
class Row:
    """One line of the table: a figure measured side by side with its baseline, in one run.

    `ratio` is ours against the baseline as the row's name states it; `goal` says what is asked,
    `met` whether it is (None: no goal), `shortfall` by how much it is missed.
    """
    name: str
    ours: str
    baseline: str
    ratio: float
    goal: str = ""
    met: bool = None
    shortfall: str = ""
    note: str = ""


def at_least(ratio, goal):
    """(goal text, met, shortfall) for a ratio that should be `goal` or more."""
    met = ratio >= goal
    return f">= {goal:g}x", met, "" if met else f"{100 * (goal - ratio) / goal:.0f} % short"


def at_most(value, limit, unit):
    met = value <= limit
    return f"<= {limit:g} {unit}", met, "" if met else f"{100 * (value - limit) / limit:.0f} % over"


def compare(name, ours, baseline, ratio, goal=None, note=""):
    """A row whose ratio should be `goal` or more (no goal: reported only)."""
    verdict = at_least(ratio, goal) if goal is not None else ("", None, "")
    return Row(name, ours, baseline, ratio, *verdict, note=note)


def median(values):
    return statistics.median(values)


def repeat(fn, reps):
    """Run fn() reps times and return the list of its results."""
    return [fn() for _ in range(reps)]


def best_us(fn, n, warm=False):
    """The fastest of n timed calls of fn(), in microseconds (after one untimed call when `warm`)."""
    if warm:
        fn()
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best * 1e6


def spin_rate(seconds):
    """Iterations per second of a pure-Python loop run for `seconds`."""
    n, end = 0, time.perf_counter() + seconds
    while True:
        for _ in range(2000):
            n += 1
        if time.perf_counter() >= end:
            return n / seconds


def python_thread_rate(seconds):
    """spin_rate in a thread of its own, as a Python thread beside the pipeline's threads runs."""
    out = []
    t = threading.Thread(target=lambda: out.append(spin_rate(seconds)))
    t.start()
    t.join()
    return out[0]


def rate_beside(chain, seconds, busy=True):
    """A busy Python thread's rate beside `chain` running flat out (drained by another thread), and the
    chain's worker loop p50 meanwhile. Starts the chain and stops it. With busy=False the same run
    without the busy thread: its rate is None, and the loop p50 is the one to compare against."""
    chain.start()
    stop = threading.Event()
    drain = threading.Thread(target=lambda: [chain.get(timeout=0.5) for _ in iter(stop.is_set, True)])
    drain.start()
    try:
        time.sleep(0.5)
        rate = None
        if busy:
            rate = python_thread_rate(seconds)
        else:
            time.sleep(seconds)
        loop_p50 = chain.metrics.worker_loop_p50_us
    finally:
        stop.set()
        drain.join()
        chain.stop()
    return rate, loop_p50


def main_with_reps(run, doc):
    """Command line of a program that gives rows of the table: `--reps N`, then each row printed."""
    ap = argparse.ArgumentParser(description=doc)
    ap.add_argument("--reps", type=int, default=5)
    for row in run(ap.parse_args().reps):
        print(row)


def sample_path():
    import sample_recording
    path = sample_recording.default_sample_path()
    if not path.is_file():
        print(f"recording the sample into {path} ...", file=sys.stderr)
        sample_recording.ensure_sample(path)
    return path


def sample_payloads(path=None):
    """The JPEG payloads of the sample recording, in order, read through the replay source."""
    from nyro_camera_sdk.sources.replay_feed import ReplayFeed
    feed = ReplayFeed(str(path or sample_path()), replay_mode="every_frame")
    feed.open()
    try:
        out = []
        while True:
            raw = feed.grab(timeout=1.0)
            if raw is None:
                return out
            out.append(raw.payload)
    finally:
        feed.close()


def run_python(args, timeout=900, env=None):
    """Run a Python helper of the benchmarks in a fresh interpreter; returns its stdout."""
    e = dict(os.environ)
    e.update(env or {})
    proc = subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=timeout, env=e)
    if proc.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc.stdout


def cpu_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count()


def now():
    return time.perf_counter()
