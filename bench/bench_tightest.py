"""The cost of bounds chosen by "tightest" against one bounded calibration.

Two problems, each timed in the same run, best of --repeat:

- respondents: n = 1e6 (--n), K = 5 margins of 3, 4, 5, 6 and 8 categories
  (2,880 possible cells), lognormal initial weights, targets from weights
  drawn around the initial ones; `tallowmere.calibrate`.
- many cells: --cells distinct cells (default 200,000) of K = 5 margins of
  10, 12, 15, 20 and 25 categories with counts and weight sums;
  `tallowmere.calibrate_cells`.

For each problem and each request (max_weight="tightest", bounds="tightest")
the columns are: the time of the tightest call (the search, then the
calibration at the bound found widened by 1 %), the time of one calibration
with those same widened bounds given as numbers (the baseline), their ratio,
and the search alone (the module's linear programme on the groups, without
the grouping). The method is auto (--method; raking stalls on the
respondents' box at n = 1e6, as it does there with any bounds such as (0.7, 1.5)).

    python bench/bench_tightest.py --build-dir build/dev [--n 1e6] [--cells 2e5] [--repeat 3]
"""

import argparse
import os
import sys
import time
import warnings


def problem_respondents(n, seed=37):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(seed)
    counts = [3, 4, 5, 6, 8]
    frame = pd.DataFrame({f"m{k}": pd.Categorical(rng.integers(0, c, n)) for k, c in enumerate(counts)})
    d = rng.lognormal(0.0, 0.5, n)
    w = d * np.exp(rng.normal(0.0, 0.3, n) + 0.2 * (frame["m0"].cat.codes.to_numpy() == 0))
    targets = {}
    for k, c in enumerate(counts):
        codes = frame[f"m{k}"].cat.codes.to_numpy()
        s = np.bincount(codes, weights=w, minlength=c)
        targets[f"m{k}"] = {int(j): float(s[j] / s.sum()) for j in range(c)}
    return frame, d, targets


def problem_cells(M, seed=38):
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(seed)
    counts = [10, 12, 15, 20, 25]
    codes = np.column_stack([rng.integers(0, c, 3 * M) for c in counts])
    key = np.ravel_multi_index(codes.T, counts)
    _, first = np.unique(key, return_index=True)
    first = np.sort(first[:M])
    codes = codes[first]
    n = rng.integers(1, 20, codes.shape[0])
    w = n * rng.lognormal(0.0, 0.4, codes.shape[0])
    cells = pd.DataFrame({f"m{k}": codes[:, k] for k in range(len(counts))})
    cells["n"], cells["w"] = n, w
    x = w * np.exp(rng.normal(0.0, 0.3, codes.shape[0]))
    targets = {}
    for k, c in enumerate(counts):
        s = np.bincount(codes[:, k], weights=x, minlength=c)
        targets[f"m{k}"] = {int(j): float(s[j] / s.sum()) for j in range(c)}
    return cells, targets


def best(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default="build/dev")
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--cells", type=float, default=2e5)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--method", default="auto")
    args = ap.parse_args()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path[:0] = [os.path.join(root, args.build_dir), os.path.join(root, "python")]
    import numpy as np
    import tallowmere
    from tallowmere import _tightest
    warnings.simplefilter("ignore", tallowmere.CalibrationWarning)

    rows = []
    frame, d, targets = problem_respondents(int(args.n))
    cells, cell_targets = problem_cells(int(args.cells))
    cases = [("respondents", f"n = {int(args.n):,}, K = 5", lambda **kw: tallowmere.calibrate(
                  frame, targets, weights=d, method=args.method, **kw)),
             ("many cells", f"{len(cells):,} cells, K = 5", lambda **kw: tallowmere.calibrate_cells(
                  cells, cell_targets, method=args.method, **kw))]
    for name, size, run in cases:
        for request in (dict(max_weight="tightest"), dict(bounds="tightest")):
            t_tight, result = best(lambda: run(**request), args.repeat)
            assert result.status == 0, result.warnings
            lo, hi = result.tightest.bounds
            t_bounded, plain = best(lambda: run(bounds=(lo, hi)), args.repeat)
            assert plain.status == 0
            # The search alone on the groups the call built.
            if name == "respondents":
                codes = [frame[c].cat.codes.to_numpy().astype(np.int32) for c in targets]
                scale = np.ones(len(frame))
            else:
                codes = [cells[c].to_numpy().astype(np.int32) for c in cell_targets]
                scale = cells["n"].to_numpy(float)
            shares = [np.array(list(t.values())) for t in (targets if name == "respondents" else cell_targets).values()]
            gc, _, sums = _tightest.groups_of(codes, scale)
            a = sums / scale.sum()
            side = 1 if "max_weight" in request else 3
            native = tallowmere._native.load()
            t_search, _ = best(lambda: native._tightest_bound(side, gc, [len(s) for s in shares], shares, a, [],
                                                              np.array([])), args.repeat)
            what = "max_weight" if side == 1 else "bounds"
            rows.append((name, size, sums.size, what, result.tightest.iterations, t_tight, t_bounded,
                         t_tight / t_bounded, t_search))
    print(f"method {args.method}, best of {args.repeat}; load average {os.getloadavg()[0]:.1f} on "
          f"{os.cpu_count()} cores")
    print("| problem | size | groups | \"tightest\" | IP iterations | tightest call s | bounded call s | "
          "ratio | search alone s |")
    print("|:--|:--|--:|:--|--:|--:|--:|--:|--:|")
    for r in rows:
        print(f"| {r[0]} | {r[1]} | {r[2]:,} | {r[3]} | {r[4]} | {r[5]:.3f} | {r[6]:.3f} | {r[7]:.2f}x | "
              f"{r[8]:.3f} |")


if __name__ == "__main__":
    main()
