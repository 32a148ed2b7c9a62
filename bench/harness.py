"""Shared pieces of the benchmarks: rows of the results table, medians, the sample's frames."""
import os
import pathlib
import statistics
import subprocess
import sys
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
