"""chebyshev against SciPy's HiGHS (its default simplex and its interior point)
on the same minimax linear programme.

For M = 1e2 ... 1e5 cells (more margins and categories give more cells), one
problem whose targets cannot be met inside the weight bounds. chebyshev is
timed on the whole calibrate call (cell table from the n observations, the
ORIS pilot, the interior point, the expansion to weights); HiGHS on the
programme alone, built beforehand over the same cells:

    minimise t  subject to  -t <= T_r(x) - t_r <= t,  min_weight n_c / n <= x_c <= max_weight n_c / n,
                            sum x = 1

in units of the total (x = X / n), which keeps HiGHS's tolerances meaningful.

Both report their optimum: chebyshev's as the largest |T_r - n t_r| / n of the
weights it returns, HiGHS's as its objective.

With --missing f, a share f of each margin's codes is missing and the optimum
is the smallest largest share error among the valid codes, max |T_r / V_k - t_r|:
a ratio, which HiGHS reaches by Dinkelbach's iteration (min s subject to
|T_r - t_r V_k| - theta V_k <= s, theta the share error of the last solution,
until s reaches 0); its time is the sum over the steps.

    python bench/bench_chebyshev_lp.py --build-dir build/dev [--repeats 3] [--missing 0.05]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np
from scipy.optimize import linprog
from scipy.sparse import csr_matrix, hstack, vstack

# (categories per margin, observations): the cells are nearly every combination.
CASES = [
    ((4, 5, 5), 2_000),
    ((10, 10, 10), 20_000),
    ((10, 10, 10, 10), 200_000),
    ((10, 10, 10, 10, 10), 1_000_000),
]
BOUNDS = (0.3, 3.0)


def make_problem(cats, n, seed=5, missing=0.0):
    rng = np.random.default_rng(seed)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = rng.lognormal(0.0, 0.5, n) * np.exp(0.05 * codes[0])
    for c in codes:
        if missing:
            c[rng.random(n) < missing] = -1
    targets = []
    for c, C in zip(codes, cats):
        v = c >= 0
        sample = np.bincount(c[v], weights=w[v], minlength=C) / w[v].sum()
        t = sample * np.linspace(4.0, 0.2, C)
        targets.append(t / t.sum())
    return w, codes, list(cats), targets


def build_lp(w, codes, cats, targets, lo, hi):
    n = len(w)
    key = np.stack(codes, 1)
    cells, inv = np.unique(key, axis=0, return_inverse=True)
    M = len(cells)
    count = np.bincount(inv.ravel(), minlength=M).astype(float)
    rows, cols = [], []
    off = 0
    for k, C in enumerate(cats):
        rows.append(off + cells[:, k])
        cols.append(np.arange(M))
        off += C
    R = off
    A = csr_matrix((np.ones(M * len(cats)), (np.concatenate(rows), np.concatenate(cols))), shape=(R, M))
    share = np.concatenate(targets)
    tcol = csr_matrix(np.full((R, 1), -1.0))
    A_ub = vstack([hstack([A, tcol]), hstack([-A, tcol])]).tocsr()
    b_ub = np.concatenate([share, -share])
    A_eq = csr_matrix(np.r_[np.ones(M), 0.0][None, :])
    bounds = np.column_stack([np.r_[lo * count / n, 0.0], np.r_[hi * count / n, np.inf]])
    c = np.r_[np.zeros(M), 1.0]
    return M, dict(c=c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=[1.0], bounds=bounds, method="highs")


def share_lp(w, codes, cats, targets, lo, hi):
    """Dinkelbach's iteration on the share error over the cells (missing codes)."""
    n = len(w)
    key = np.stack(codes, 1)
    cells, inv = np.unique(key, axis=0, return_inverse=True)
    M = len(cells)
    count = np.bincount(inv.ravel(), minlength=M).astype(float)
    rows, cols, vals, brows, bcols = [], [], [], [], []
    off = 0
    for k, C in enumerate(cats):
        valid = np.flatnonzero(cells[:, k] >= 0)
        for j in range(C):
            rows.append(np.full(len(valid), off + j))
            cols.append(valid)
            vals.append((cells[valid, k] == j) - targets[k][j])
            brows.append(np.full(len(valid), off + j))
            bcols.append(valid)
        off += C
    R = off
    G = csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), shape=(R, M))
    B = csr_matrix((np.ones(sum(len(c) for c in bcols)), (np.concatenate(brows), np.concatenate(bcols))),
                   shape=(R, M))
    tcol = csr_matrix(np.full((R, 1), -1.0))
    A_eq = csr_matrix(np.r_[np.ones(M), 0.0][None, :])
    bounds = np.column_stack([np.r_[lo * count / n, -np.inf], np.r_[hi * count / n, np.inf]])
    theta, steps = 0.0, 0
    while True:
        steps += 1
        A_ub = vstack([hstack([G - theta * B, tcol]), hstack([-G - theta * B, tcol])]).tocsr()
        res = linprog(np.r_[np.zeros(M), 1.0], A_ub=A_ub, b_ub=np.zeros(2 * R), A_eq=A_eq, b_eq=[1.0],
                      bounds=bounds, method="highs")
        if theta > 0 and res.fun >= -1e-12 * theta:
            return theta, steps
        x = res.x[:M]
        theta = float(np.max(np.abs(G @ x) / (B @ x)))


def share_error(out, codes, cats, targets):
    return max(np.max(np.abs(np.bincount(c[c >= 0], weights=out[c >= 0], minlength=C) / out[c >= 0].sum() - t))
               for c, C, t in zip(codes, cats, targets))


def level(out, codes, cats, targets):
    worst = 0.0
    for c, C, t in zip(codes, cats, targets):
        T = np.bincount(c, weights=out, minlength=C)
        worst = max(worst, np.max(np.abs(T - t * out.sum())))
    return worst / out.sum()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--missing", type=float, default=0.0)
    args = ap.parse_args()
    if args.build_dir:
        sys.path.insert(0, os.path.abspath(args.build_dir))
    import _tallowmere

    lo, hi = BOUNDS
    params = {"algorithm": 5, "pct_tol": 0.0, "absolute_tol": 0.0, "min_weight": lo, "max_weight": hi}
    if args.missing:
        print(f"{'M':>7} {'K':>2} {'R':>3} {'n':>8} | {'cheb s':>7} {'it':>3} {'st':>2} {'optimum':>12} | "
              f"{'HiGHS s':>7} {'stp':>3} {'optimum':>12} | {'rel diff':>8} {'x HiGHS':>7}")
        for cats, n in CASES:
            w, codes, cats, targets = make_problem(cats, n, missing=args.missing)
            times = {"cheb": [], "highs": []}
            for _ in range(args.repeats):
                t0 = time.perf_counter()
                status, out, res = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, params)
                times["cheb"].append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                best, steps = share_lp(w, codes, cats, targets, lo, hi)
                times["highs"].append(time.perf_counter() - t0)
            M = len(np.unique(np.stack(codes, 1), axis=0))
            ours = share_error(out, codes, cats, targets)
            cs, hs = (statistics.median(times[k]) for k in ("cheb", "highs"))
            print(f"{M:>7} {len(cats):>2} {sum(cats):>3} {n:>8} | {cs:>7.3f} {res['iterations']:>3} {status:>2} "
                  f"{ours:>12.9f} | {hs:>7.3f} {steps:>3} {best:>12.9f} | {(ours - best) / best:>8.1e} "
                  f"{hs / cs:>7.1f}", flush=True)
        return
    print(f"{'M':>7} {'K':>2} {'R':>3} {'n':>8} | {'cheb s':>7} {'it':>3} {'st':>2} {'optimum':>12} | "
          f"{'HiGHS s':>7} {'it':>5} {'optimum':>12} | {'IPM s':>6} {'it':>3} {'optimum':>12} | "
          f"{'rel diff':>8} {'x HiGHS':>7} {'x IPM':>6}")
    for cats, n in CASES:
        w, codes, cats, targets = make_problem(cats, n)
        M, lp = build_lp(w, codes, cats, targets, lo, hi)
        times = {"cheb": [], "highs": [], "highs-ipm": []}
        sols = {}
        for _ in range(args.repeats):
            t0 = time.perf_counter()
            status, out, res = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, params)
            times["cheb"].append(time.perf_counter() - t0)
            for method in ("highs", "highs-ipm"):
                t0 = time.perf_counter()
                sols[method] = linprog(**dict(lp, method=method))
                times[method].append(time.perf_counter() - t0)
        ours = level(out, codes, cats, targets)
        best = min(s.fun for s in sols.values())
        cs, hs, hi_s = (statistics.median(times[k]) for k in ("cheb", "highs", "highs-ipm"))
        d, i = sols["highs"], sols["highs-ipm"]
        print(f"{M:>7} {len(cats):>2} {sum(cats):>3} {n:>8} | {cs:>7.3f} {res['iterations']:>3} {status:>2} {ours:>12.9f} | "
              f"{hs:>7.3f} {d.nit:>5} {d.fun:>12.9f} | {hi_s:>6.3f} {i.nit:>3} {i.fun:>12.9f} | "
              f"{(ours - best) / best:>8.1e} {hs / cs:>7.1f} {hi_s / cs:>6.1f}", flush=True)


if __name__ == "__main__":
    main()
