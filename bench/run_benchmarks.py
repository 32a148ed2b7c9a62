"""All benchmarks in one table: each figure a ratio measured side by side in one run.

    PYTHONPATH=python python3 bench/run_benchmarks.py [--reps N] [--only GROUP ...] [--markdown FILE]

Groups: pipeline (throughput, the opencv-python baseline, decode, latency, the GIL), recording
(recorder cost, replay open time), engine (GraphRunner against bare onnxruntime), live (the live
feed's hand-over latency). Every other
bench/bench_*.py is run afterwards in its own interpreter and its output shown under the table.
Run on demand, on an otherwise quiet machine: nothing here is a pass/fail step of the tests.
"""
import argparse
import datetime
import os
import platform
import sys
import traceback

import harness

# Other programs whose measurements a group above takes into its rows.
GATHERED = {"bench_replay_open.py", "bench_live_feed.py", "bench_recording.py"}

GROUPS = {
    "pipeline": "bench_pipeline",
    "recording": "bench_recording_io",
    "engine": "bench_engine_rows",
    "live": "bench_live_rows",
}


def _fmt_ratio(r):
    return f"{r:.2f}x" if r == r and r != float("inf") else str(r)


def table(rows):
    head = "| benchmark | ours | baseline | ratio | goal | verdict | note |\n|---|---|---|---|---|---|---|\n"
    lines = []
    for r in rows:
        verdict = "-" if r.met is None else ("met" if r.met else f"missed: {r.shortfall}")
        lines.append(f"| {r.name} | {r.ours} | {r.baseline} | {_fmt_ratio(r.ratio)} | {r.goal or '-'} | "
                     f"{verdict} | {r.note} |")
    return head + "\n".join(lines) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=5, help="repetitions per figure (median; default %(default)s)")
    ap.add_argument("--only", nargs="+", choices=sorted(GROUPS), help="run these groups only")
    ap.add_argument("--markdown", metavar="FILE", help="also write the table to FILE")
    ap.add_argument("--no-others", action="store_true", help="skip the other bench/bench_*.py programs")
    args = ap.parse_args(argv)

    rows, failures = [], []
    for group in args.only or GROUPS:
        print(f"running {group} ...", file=sys.stderr, flush=True)
        try:
            rows += __import__(GROUPS[group]).run(args.reps)
        except Exception:
            failures.append((group, traceback.format_exc()))
            print(f"{group} failed:\n{failures[-1][1]}", file=sys.stderr)

    others = []
    if not args.no_others and not args.only:
        own = {f"{m}.py" for m in GROUPS.values()}
        for path in sorted(harness.BENCH_DIR.glob("bench_*.py")):
            if path.name in own or path.name in GATHERED:
                continue
            print(f"running {path.name} ...", file=sys.stderr, flush=True)
            try:
                others.append((path.name, harness.run_python([path], timeout=1800).rstrip()))
            except Exception as e:
                failures.append((path.name, str(e)))

    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cores = harness.cpu_count()
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    text = (f"Benchmarks of {when} on {platform.machine()} with {cores} cores available "
            f"({os.cpu_count()} in the machine, load average {load} at the end), "
            f"Python {platform.python_version()}, median of {args.reps} repetitions.\n\n" + table(rows))
    for name, output in others:
        text += f"\n{name}:\n\n```\n{output}\n```\n"
    for name, err in failures:
        text += f"\n{name} did not run to the end:\n\n```\n{err.strip().splitlines()[-1]}\n```\n"
    print(text)
    if args.markdown:
        with open(args.markdown, "w", encoding="utf-8") as f:
            f.write(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
