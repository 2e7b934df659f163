"""The threads setting: time of newton_kl, greg and logit at n = 1e7 (the
synthetic K = 5 problem, 2400 cells) and on a many-cell problem (K = 3 margins
of 60 categories, most respondents in a cell of their own), and of replicate
weights (R = 80) at n = 1e5, at threads 1 / 2 / 4 / 8 / all, each as a ratio
to threads = 1 in the same run, best of --repeat interleaved rounds, with the
SHA-256 of the weights at every count (they must agree); and the
respondents' distance solver (numeric totals) at --many-n.

    python3 bench/bench_threads.py --build build/dev [--n 1e7] [--repeat 5]
"""

import hashlib
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import parser, use_build  # noqa: E402


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes()).hexdigest()[:16]


def many_cells(n, seed=12):
    rng = np.random.default_rng(seed)
    cats = [60, 60, 60]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = rng.lognormal(0.0, 0.4, n) * (1.0 + 0.1 * (codes[0] % 3))
    targets = []
    for c, C in zip(codes, cats):
        share = np.bincount(c, weights=w, minlength=C) / w.sum()
        tilt = np.linspace(0.9, 1.1, C)
        targets.append(share * tilt / np.dot(share, tilt))
    return w, codes, cats, targets


def main():
    ap = parser(n=1e7, repeat=5, doc=__doc__)
    ap.add_argument("--many-n", type=float, default=1e6)
    ap.add_argument("--replicate-n", type=float, default=1e5)
    ap.add_argument("--replicates", type=int, default=80)
    args = ap.parse_args()
    use_build(args.build_dir)
    import _tallowmere as tlm
    from synthetic import make_problem

    every = len(os.sched_getaffinity(0))
    counts = [1, 2, 4, 8, every]
    methods = {"newton_kl": (11, {}), "greg": (6, {}), "logit": (10, {"min_weight": 1e-3, "max_weight": 1e3})}
    tight = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-10}
    print(f"cores the process may use: {every}; load average before: {os.getloadavg()}")
    print("| problem | method | " + " | ".join(f"{t} thr (s)" for t in counts) + " | "
          + " | ".join(f"{t} / 1" for t in counts[1:]) + " | weights SHA-256 (all counts) |")
    print("|---|---|" + "---:|" * (2 * len(counts) - 1) + "---|")
    n = int(args.n)
    w, codes, cats, targets, _ = make_problem(n, "unbounded")
    cases = [(f"K = 5, n = {n:.0e}", n, w, codes, cats, targets)]
    m = int(args.many_n)
    cases.append((f"K = 3 x 60 categories, n = {m:.0e}", m, *many_cells(m)))
    for label, size, w, codes, cats, targets in cases:
        for name, (algorithm, extra) in methods.items():
            best = {t: float("inf") for t in counts}
            hashes = set()
            for _ in range(args.repeat):
                for t in counts:
                    params = dict(tight, algorithm=algorithm, threads=t, **extra)
                    t0 = time.perf_counter()
                    status, out, _ = tlm.calibrate(size, len(cats), w, codes, cats, targets, params)
                    best[t] = min(best[t], time.perf_counter() - t0)
                    hashes.add((status, sha(out)))
                    del out
            same = "equal" if len(hashes) == 1 else f"DIFFER {hashes}"
            status = next(iter(hashes))[0]
            print(f"| {label} | {name} (status {status}) | " + " | ".join(f"{best[t]:.3f}" for t in counts)
                  + " | " + " | ".join(f"{best[t] / best[1]:.2f}" for t in counts[1:])
                  + f" | {same} {next(iter(hashes))[1]} |", flush=True)

    # Numeric totals: the respondents' distance solver, whose Newton sums run
    # over every respondent.
    from synthetic import make_numeric_problem
    nn = int(args.many_n)
    w, codes, cats, targets, xs, totals, N, _ = make_numeric_problem(nn, 2, False)
    means = [T / N for T in totals]
    for name, algorithm in (("greg", 6), ("raking", 3)):
        best = {t: float("inf") for t in counts}
        hashes = set()
        for _ in range(args.repeat):
            for t in counts:
                params = dict(tight, algorithm=algorithm, threads=t)
                t0 = time.perf_counter()
                status, out, _ = tlm.calibrate(nn, len(cats), w, codes, cats, targets, params, numeric=xs,
                                               numeric_means=means)
                best[t] = min(best[t], time.perf_counter() - t0)
                hashes.add((status, sha(out)))
        same = "equal" if len(hashes) == 1 else f"DIFFER {hashes}"
        status = next(iter(hashes))[0]
        print(f"| K = 5 + 2 numeric totals, n = {nn:.0e} | {name} (status {status}) | "
              + " | ".join(f"{best[t]:.3f}" for t in counts) + " | "
              + " | ".join(f"{best[t] / best[1]:.2f}" for t in counts[1:]) + f" | {same} {next(iter(hashes))[1]} |",
              flush=True)

    import tallowmere
    import pandas as pd
    rn, R = int(args.replicate_n), args.replicates
    rng = np.random.default_rng(1)
    rcats = [3, 4, 5, 6, 8]
    frame = pd.DataFrame({f"m{k}": rng.integers(0, C, rn) for k, C in enumerate(rcats)})
    frame["d"] = rng.lognormal(0, 0.4, rn) * 10
    reps = pd.DataFrame({f"rep_{r}": frame["d"] * rng.poisson(1.0, rn) for r in range(R)})
    frame = frame.join(reps)
    rtargets = {f"m{k}": {j: 1.0 / C for j in range(C)} for k, C in enumerate(rcats)}
    for label, bounds in (("cells path", None), ("respondents path, bounds (0.3, 3)", (0.3, 3.0))):
        best = {t: float("inf") for t in counts}
        hashes = set()
        for _ in range(args.repeat):
            for t in counts:
                t0 = time.perf_counter()
                res = tallowmere.calibrate(frame, rtargets, weights="d", method="raking", bounds=bounds,
                                           replicates=list(reps.columns), threads=t)
                best[t] = min(best[t], time.perf_counter() - t0)
                hashes.add(sha(res.replicate_weights.to_numpy()))
        same = "equal" if len(hashes) == 1 else f"DIFFER {hashes}"
        print(f"| replicates R = {R}, n = {rn:.0e}, {label} | raking | "
              + " | ".join(f"{best[t]:.3f}" for t in counts) + " | "
              + " | ".join(f"{best[t] / best[1]:.2f}" for t in counts[1:]) + f" | {same} {next(iter(hashes))} |",
              flush=True)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
