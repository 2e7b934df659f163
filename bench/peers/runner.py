"""Timing harness shared by the Python runners.

A runner supplies `prepare(meta, weights, codes, method)`, which puts the data
into the tool's own form (not timed) and returns a callable; calling it runs
the calibration once (timed) and returns a dict with "weights" (one per
observation, in the original order) and, where the tool reports them,
"iterations" and "converged". Fast cases are repeated and the median kept.

    python run_TOOL.py --problem DIR --method NAME --out PREFIX [--max-repeats 5]

writes PREFIX.json (timings, iterations, settings) and PREFIX.f64 (weights),
and creates PREFIX.ready once the data is in the tool's form, just before the
first calibration: compare.py's time cap counts from there.
"""

import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from problem_files import read_problem, write_weights  # noqa: E402

# Repeat a case only while it stays cheap: at most max_repeats timed runs, and
# no new run once the runs so far took REPEAT_BUDGET seconds or the first alone
# took longer than SINGLE_RUN (a case that slow is timed once, by its first run).
REPEAT_BUDGET = 10.0
SINGLE_RUN = 2.0


def time_runs(prepare_once, max_repeats, on_ready=None):
    times, out = [], None
    # A cheap case runs once untimed first, so that page faults of the first
    # large allocations and a clock still ramping up do not enter the median.
    run = prepare_once()
    if on_ready is not None:
        on_ready()
    t0 = time.perf_counter()
    out = run()
    first = time.perf_counter() - t0
    if first > SINGLE_RUN:
        return [first], out
    while True:
        run = prepare_once()
        t0 = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - t0)
        if (len(times) >= max_repeats or sum(times) >= REPEAT_BUDGET
                or times[0] > SINGLE_RUN):
            return times, out


def main(prepare, methods, version, extra=None):
    """methods: name -> human-readable description of the settings used;
    extra(meta, weights, codes, method), when given, runs after the timed runs
    and returns further fields for the record."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--problem", required=True)
    ap.add_argument("--method", required=True, choices=sorted(methods))
    ap.add_argument("--out", required=True)
    ap.add_argument("--max-repeats", type=int, default=5)
    ap.add_argument("--build-dir", default="")
    args = ap.parse_args()
    if args.build_dir:
        sys.path.insert(0, os.path.abspath(args.build_dir))

    meta, weights, codes = read_problem(args.problem)
    times, out = time_runs(lambda: prepare(meta, weights, codes, args.method), args.max_repeats,
                           on_ready=lambda: open(args.out + ".ready", "w").close())
    write_weights(args.out + ".f64", out["weights"])
    record = {
        "seconds": statistics.median(times),
        "runs": times,
        "iterations": out.get("iterations"),
        "converged": out.get("converged"),
        "settings": methods[args.method],
        "version": version() if callable(version) else version,
    }
    for key in ("status", "message", "algorithm_used"):
        if key in out:
            record[key] = out[key]
    if extra is not None:
        record.update(extra(meta, weights, codes, args.method, args.max_repeats))
    with open(args.out + ".json", "w") as f:
        json.dump(record, f)
