"""max_deff against one bounded calibration on the same problem.

Two problems of n respondents (default 1e6) with lognormal initial weights
that depend on two margins and targets tilted away from the sample shares:
K = 5 margins of 3 to 7 categories (2,520 cells), and a
many-cell case, K = 10 margins of 3 to 12 categories (cells close to n).
For each method (greg, raking by default) the baseline is one calibration
with bounds (0.3, 3) on the mean weight, enforced; against it, in the same
run and process:

- max_deff at 1 + 0.75 (deff - 1) of the unbounded fit, no bounds;
- with the bounds (0.3, 3), the ceiling 1 + 0.75 (deff - 1) of the bounded fit.

Each timing is the best of --repeat runs of the compiled module's calibrate
(the package's conversions left out); the ratio is max_deff's time over the
bounded calibration's. The design effect reached, the multiplier and the
status are printed with it.

    python bench/bench_max_deff.py --build-dir build/dev --n 1e6 --repeat 3
"""

import argparse
import os
import sys
import time

METHODS = {"raking": 3, "greg": 6, "newton_kl": 11, "logit": 10}


def make_problem(n, cats, seed=20270103):
    import numpy as np

    rng = np.random.default_rng(seed)
    codes = [rng.integers(0, c, n).astype(np.int32) for c in cats]
    d = rng.lognormal(0.0, 0.6, n) * (1 + 0.4 * (codes[0] == 0)) * (1 + 0.3 * (codes[1] == 1))
    shares = []
    for c, x in zip(cats, codes):
        tilt = 1 + 0.3 * np.linspace(-1, 1, c)
        s = np.bincount(x, minlength=c) / n * tilt
        shares.append(list(s / s.sum()))
    return codes, d, shares


def kish(w):
    return len(w) * float(w @ w) / float(w.sum()) ** 2


def timed(module, n, codes, counts, shares, d, params, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = module.calibrate(n, len(codes), d, codes, counts, shares, params)
        best = min(best, time.perf_counter() - t)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default="build/dev")
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--methods", default="greg,raking")
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.build_dir))
    import numpy as np
    import _tallowmere as module

    n = int(args.n)
    cases = {"K=5": [3, 4, 5, 6, 7], "K=10 many cells": [3 + (5 * k) % 10 for k in range(10)]}
    print(f"n = {n:,}, best of {args.repeat}; load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print("| case | cells | method | bounded (s) | max_deff (s) | ratio | max_deff + bounds (s) | ratio "
          "| deff free | ceiling | reached | multiplier | deff bounded | ceiling | reached | multiplier | status |")
    print("|---|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for name, cats in cases.items():
        codes, d, shares = make_problem(n, cats)
        cells = len(np.unique(np.column_stack(codes), axis=0))
        for method in args.methods.split(","):
            base = {"algorithm": METHODS[method], "tol_abs": 1e-8}
            bounded = dict(base, min_weight=0.3, max_weight=3.0, bounds_mode=1)
            free = dict(base, min_weight=0.0, max_weight=float("inf"))
            if method == "logit":
                free = dict(free, max_weight=20.0)
            _, (s0, w0, _) = timed(module, n, codes, cats, shares, d, free, 1)
            ceiling = 1 + 0.75 * (kish(w0) - 1)
            t_b, (sb, wb, _) = timed(module, n, codes, cats, shares, d, bounded, args.repeat)
            ceiling_b = 1 + 0.75 * (kish(wb) - 1)
            t_m, (sm, wm, rm) = timed(module, n, codes, cats, shares, d, dict(free, max_deff=ceiling),
                                      args.repeat)
            t_mb, (smb, _, rmb) = timed(module, n, codes, cats, shares, d, dict(bounded, max_deff=ceiling_b),
                                        args.repeat)
            print(f"| {name} | {cells:,} | {method} | {t_b:.3f} | {t_m:.3f} | {t_m / t_b:.1f} | {t_mb:.3f} "
                  f"| {t_mb / t_b:.1f} | {kish(w0):.4f} | {ceiling:.4f} | {rm['deff_reached']:.10f} "
                  f"| {rm['deff_multiplier']:.4g} | {kish(wb):.4f} | {ceiling_b:.4f} | {rmb['deff_reached']:.10f} "
                  f"| {rmb['deff_multiplier']:.4g} | {sb}/{sm}/{smb} |")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
