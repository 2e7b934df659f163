"""Estimates with standard errors after calibration against R survey, in the
same run: result.mean(y) and result.mean(y, by=) against svymean and svyby
on the same calibrated design.

For n respondents in 20 strata of PSUs of about 50 respondents (fpc the
stratum's PSUs over a sampling fraction of 5 %), raked on three margins (4,
5 and 6 categories): the time of result.mean(y) and of result.mean(y,
by="dom") over 10 domains, and inside R the time of svymean(~y, cal) and
svyby(~y, ~dom, cal, svymean) on calibrate(svydesign(...), ~m0+m1+m2, pop,
calfun = "raking"), the ratio R / tallowmere, and how far apart the
estimates and standard errors are (largest relative difference).

    python3 bench/bench_estimates.py --build build/dev --n 100000 1000000
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np


def best_of(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def problem(n, seed=1):
    import pandas as pd
    rng = np.random.default_rng(seed)
    H, size = 20, 50
    P = max(2 * H, n // size)
    psu = np.sort(rng.integers(0, P, n))
    stratum_of_psu = np.arange(P) % H
    frame = pd.DataFrame({"h": stratum_of_psu[psu], "psu": psu})
    frame["fpc"] = frame.groupby("h")["psu"].transform("nunique") / 0.05
    cats = [4, 5, 6]
    effect = rng.normal(0, 1, P)
    for k, C in enumerate(cats):
        frame[f"m{k}"] = rng.integers(0, C, n)
    frame["d"] = np.exp(rng.normal(0, 0.3, P))[psu] * 20
    frame["dom"] = rng.integers(0, 10, n)
    frame["y"] = 50 + 3 * frame["m0"] - 2 * frame["m2"] + 4 * effect[psu] + rng.normal(0, 5, n)
    targets = {f"m{k}": {j: (j + 1) / (C * (C + 1) / 2) for j in range(C)} for k, C in enumerate(cats)}
    return frame, targets


R_SCRIPT = """
suppressMessages(library(survey))
x <- read.csv("{data}")
for (m in c("m0", "m1", "m2")) x[[m]] <- factor(x[[m]])
des <- svydesign(ids = ~psu, strata = ~h, fpc = ~fpc, weights = ~d, data = x)
pop <- c({pop})
cal <- calibrate(des, ~m0 + m1 + m2, pop, calfun = "raking", epsilon = 1e-12, maxit = 200)
best <- function(f, k) min(sapply(seq_len(k), function(i) system.time(f())[["elapsed"]]))
t_mean <- best(function() svymean(~y, cal), {repeat})
t_by <- best(function() svyby(~y, ~dom, cal, svymean), {repeat})
e <- svymean(~y, cal)
b <- svyby(~y, ~dom, cal, svymean)
cat(t_mean, t_by, coef(e), SE(e), "\\n")
cat(coef(b), "\\n")
cat(SE(b), "\\n")
"""


def r_run(frame, targets, repeat, workdir):
    data = os.path.join(workdir, "data.csv")
    frame.to_csv(data, index=False)
    N = float(frame["d"].sum())
    pop = [f"`(Intercept)`={N!r}"]
    for m, shares in targets.items():
        pop += [f"{m}{j}={N * s!r}" for j, s in list(shares.items())[1:]]
    path = os.path.join(workdir, "bench.R")
    with open(path, "w") as f:
        f.write(R_SCRIPT.format(data=data, pop=", ".join(pop), repeat=repeat))
    done = subprocess.run(["Rscript", path], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"<!-- R failed: {done.stderr.strip()[-300:]} -->")
        return None
    lines = done.stdout.strip().splitlines()
    first = [float(v) for v in lines[0].split()]
    return dict(t_mean=first[0], t_by=first[1], mean=first[2], se=first[3],
                by_mean=np.array([float(v) for v in lines[1].split()]),
                by_se=np.array([float(v) for v in lines[2].split()]))


def rel(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b)) / np.abs(np.asarray(b))))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--n", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-r", action="store_true", help="leave out R survey")
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import tallowmere

    warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
    print("| n | PSUs | estimate | tallowmere (s) | R survey (s) | R / tallowmere | estimates rel. diff | SE rel. diff |")
    print("|---|---|---|---|---|---|---|---|")
    for n in args.n:
        frame, targets = problem(n)
        res = tallowmere.calibrate(frame, targets, weights="d", method="raking", strata="h", psu="psu", fpc="fpc",
                                   tol_abs=1e-12)
        t_mean, one = best_of(lambda: res.mean("y"), args.repeat)
        t_by, table = best_of(lambda: res.mean("y", by="dom"), args.repeat)
        r = None
        if not args.no_r:
            with tempfile.TemporaryDirectory() as tmp:
                r = r_run(frame, targets, args.repeat, tmp)
        P = int(frame["psu"].nunique())
        for label, t, r_t, est, se, r_est, r_se in (
                ("mean(y)", t_mean, r and r["t_mean"], one.estimate, one.se, r and r["mean"], r and r["se"]),
                ("mean(y, by=dom), 10 domains", t_by, r and r["t_by"], table["mean"].to_numpy(),
                 table["se"].to_numpy(), r and r["by_mean"], r and r["by_se"])):
            if r is None:
                print(f"| {n:,} | {P:,} | {label} | {t:.3f} | n/a | n/a | n/a | n/a |", flush=True)
            else:
                print(f"| {n:,} | {P:,} | {label} | {t:.3f} | {r_t:.3f} | {r_t / t:.1f} | {rel(est, r_est):.1e} | "
                      f"{rel(se, r_se):.1e} |", flush=True)


if __name__ == "__main__":
    main()
