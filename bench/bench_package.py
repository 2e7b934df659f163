"""The tallowmere package against the raw module and the peers that take a
data frame, at n = 1e6 respondents with string-valued category columns.

    python bench/bench_package.py [--build-dir build/dev] [--n 1e6] [--peers]

Rows, each the median of --repeats runs after one untimed run:
  raw module        _tallowmere.calibrate on int32 codes made beforehand
  package, categorical   tallowmere.calibrate(frame, targets, weights="w"),
                    margin columns of pandas categorical dtype with string
                    categories, from the frame to the weights Series
  package, strings  the same with plain string columns (pandas' str dtype)
  package, pyarrow strings  the same strings in a pyarrow Table (through
                    narwhals), as a ratio to the pandas strings row
  weightipy, balance  (with --peers, each in its own environment made by
                    bench/setup_peers.sh) from their frames with the same
                    categorical columns, to their weights
The ratios are against the raw module (package overhead) and the package's
time (peers), all measured in this run.
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(HERE, "peers")]

from frames import share_error, survey_frame  # noqa: E402

PEER_PYTHON = {"weightipy": os.path.join(HERE, ".venv", "bin", "python"),
               "balance": os.path.join(HERE, ".venv-balance", "bin", "python")}


def timed(fns, repeats):
    """Median seconds of each callable; the callables take turns, so that a
    change in the machine's load falls on all of them alike."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, t in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def run_peer(tool, n, repeats):
    py = PEER_PYTHON[tool]
    if not os.path.exists(py):
        return None, "not installed (bash bench/setup_peers.sh)"
    proc = subprocess.run([py, "-W", "ignore", os.path.join(HERE, "peers", "run_frames.py"), "--tool", tool,
                           "--n", str(n), "--repeats", str(repeats)], capture_output=True, text=True)
    if proc.returncode != 0:
        return None, (proc.stderr.strip().splitlines() or ["failed"])[-1]
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="")
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--repeats", type=int, default=9)
    ap.add_argument("--methods", default="raking,auto")
    ap.add_argument("--peers", action="store_true")
    args = ap.parse_args()
    if args.build_dir:
        sys.path[:0] = [os.path.abspath(args.build_dir), os.path.join(ROOT, "python")]
    import _tallowmere
    import tallowmere

    n = int(args.n)
    frame, names, targets = survey_frame(n)
    strings, _, _ = survey_frame(n, as_strings=True)
    import pyarrow as pa
    arrow = pa.Table.from_pandas(strings, preserve_index=False)
    codes = [frame[m].cat.codes.to_numpy().astype(np.int32) for m in names]
    counts = [len(targets[m]) for m in names]
    shares = [np.array(list(targets[m].values())) for m in names]
    w = frame["w"].to_numpy()

    rows = []
    for method in args.methods.split(","):
        params = {"algorithm": int(tallowmere.Method.from_name(method)), "max_weight": math.inf}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            raw, cat, txt, arw = timed([
                lambda: _tallowmere.calibrate(n, len(codes), w, codes, counts, shares, params),
                lambda: tallowmere.calibrate(frame, targets, weights="w", method=method),
                lambda: tallowmere.calibrate(strings, targets, weights="w", method=method),
                lambda: tallowmere.calibrate(arrow, targets, weights="w", method=method)], args.repeats)
            result = tallowmere.calibrate(frame, targets, weights="w", method=method)
        err = share_error(result.weights.to_numpy(), frame, names, targets)
        rows.append((f"tallowmere raw module ({method})", raw, err))
        rows.append((f"tallowmere.calibrate, categorical ({method})", cat, err))
        rows.append((f"tallowmere.calibrate, strings ({method})", txt, err))
        rows.append((f"tallowmere.calibrate, pyarrow strings ({method})", arw, err))
    peers = []
    if args.peers:
        for tool in ("weightipy", "balance"):
            rec, why = run_peer(tool, n, max(1, min(args.repeats, 3)))
            if rec is None:
                print(f"{tool}: {why}", file=sys.stderr)
                continue
            rows.append((f"{tool} {rec['version']} (categorical frame)", rec["seconds"], rec["max_share_error"]))
            peers.append(rec["seconds"])

    print(f"n = {n:,}, K = {len(names)} margins ({', '.join(str(c) for c in counts)} categories), "
          f"median of {args.repeats}")
    print(f"| {'what':<48} | {'seconds':>8} | {'max share error':>15} |")
    print(f"|{'-' * 50}|{'-' * 10}:|{'-' * 16}:|")
    for what, sec, err in rows:
        e = "" if math.isnan(err) else f"{err:.1e}"
        print(f"| {what:<48} | {sec:8.4f} | {e:>15} |")
    by = {what: sec for what, sec, _ in rows}
    for method in args.methods.split(","):
        raw = by[f"tallowmere raw module ({method})"]
        cat = by[f"tallowmere.calibrate, categorical ({method})"]
        txt = by[f"tallowmere.calibrate, strings ({method})"]
        arw = by[f"tallowmere.calibrate, pyarrow strings ({method})"]
        line = (f"{method}: package/raw {cat / raw:.2f}x (categorical), {txt / raw:.2f}x (strings); "
                f"pyarrow strings / pandas strings {arw / txt:.2f}x")
        if peers:
            line += f"; fastest peer / package {min(peers) / cat:.1f}x (categorical), {min(peers) / txt:.1f}x (strings)"
        print(line)


if __name__ == "__main__":
    main()
