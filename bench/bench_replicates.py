"""Replicate weights calibrated in one call against a loop of single calls
and R survey's calibrate() on the replicate design, in the same run.

For n respondents on K = 5 margins with R bootstrap-like replicate columns
(the initial weights times Poisson(1) draws): the time of
calibrate(replicates=) at 1, 4 and all threads, of a loop of single
calibrate(weights=column) calls, and of R's calibrate(svrepdesign(...),
~m0+...+m4, pop, calfun="raking") (only where asked, --r, as it is slow at
large n); per replicate against the bare pass that reads one replicate
column and writes one weight per respondent (bench/floor_pass.cpp, built as
libfloor_pass.so beside the module).

    python3 bench/bench_replicates.py --build build/dev --n 100000 1000000 --replicates 100 500 [--r]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def problem(n, R, seed=1):
    import pandas as pd
    rng = np.random.default_rng(seed)
    cats = [3, 4, 5, 6, 8]
    frame = pd.DataFrame({f"m{k}": rng.integers(0, C, n) for k, C in enumerate(cats)})
    d = rng.lognormal(0, 0.4, n) * 10
    frame["d"] = d
    reps = pd.DataFrame({f"rep_{r}": d * rng.poisson(1.0, n) for r in range(R)})
    targets = {f"m{k}": {j: 1.0 / C for j in range(C)} for k, C in enumerate(cats)}
    return frame, reps, targets, cats


def r_seconds(frame, reps, targets, workdir):
    """R's calibrate on the replicate design (combined weights), timed inside R."""
    data = os.path.join(workdir, "data.csv")
    frame.join(reps).to_csv(data, index=False)
    N = float(frame["d"].sum())
    pop = ["`(Intercept)`=%r" % N]
    for m, shares in targets.items():
        pop += [f"{m}{j}={N * s!r}" for j, s in list(shares.items())[1:]]
    script = f"""
suppressMessages(library(survey))
x <- read.csv("{data}")
for (m in c({", ".join(repr(m) for m in targets)})) x[[m]] <- factor(x[[m]])
reps <- grep("^rep_", names(x))
des <- svrepdesign(data = x, weights = ~d, repweights = as.matrix(x[, reps]), type = "bootstrap",
                   combined.weights = TRUE)
pop <- c({", ".join(pop)})
t <- system.time(cal <- calibrate(des, ~{"+".join(targets)}, pop, calfun = "raking", compress = FALSE))[["elapsed"]]
cat(t)
"""
    path = os.path.join(workdir, "bench.R")
    with open(path, "w") as f:
        f.write(script)
    done = subprocess.run(["Rscript", path], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"<!-- R failed: {done.stderr.strip()[-300:]} -->")
        return float("nan")
    return float(done.stdout.strip().split()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--n", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--replicates", type=int, nargs="+", default=[100, 500])
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--loop-limit", type=int, default=100, help="replicates the loop of single calls runs "
                    "(its time scaled to all of them)")
    ap.add_argument("--r", action="store_true", help="time R survey too (slow)")
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import tallowmere
    from bench_calibrate import cxx_floor, load_floor_pass

    warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
    floor_fn = load_floor_pass(args.build)
    threads = [1, 4, os.cpu_count() or 1]
    print("| n | R | threads | one call (s) | per replicate (ms) | x floor pass | loop of single calls (s) | R survey (s) |")
    print("|---|---|---|---|---|---|---|---|")
    for n in args.n:
        for R in args.replicates:
            frame, reps, targets, cats = problem(n, R)
            codes = [frame[f"m{k}"].to_numpy(np.int32) for k in range(len(cats))]
            column = np.ascontiguousarray(reps.iloc[:, 0].to_numpy())
            floor = best_of(cxx_floor(floor_fn, column, codes, cats), 3) if floor_fn else float("nan")
            data = frame.join(reps)
            names = list(reps.columns)
            L = min(R, args.loop_limit)
            loop = best_of(lambda: [tallowmere.calibrate(data, targets, weights=c, method="raking",
                                                         total=float(frame["d"].sum())) for c in names[:L]],
                           1) * R / L
            rtime = float("nan")
            if args.r:
                with tempfile.TemporaryDirectory() as tmp:
                    rtime = r_seconds(frame, reps, targets, tmp)
            for t in threads:
                one = best_of(lambda: tallowmere.calibrate(data, targets, weights="d", method="raking",
                                                           replicates=names, threads=t), args.repeat)
                per = one / R
                print(f"| {n:,} | {R} | {t} | {one:.3f} | {per * 1e3:.2f} | {per / floor:.1f} | {loop:.2f} | "
                      f"{rtime:.2f} |", flush=True)
            print(f"<!-- floor pass of one replicate column: {floor * 1e3:.2f} ms -->")


if __name__ == "__main__":
    main()
