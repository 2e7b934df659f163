"""tallowmere where nearly every observation is its own cell: many margins.

K = 10, 15 or 20 margins of 3 to 12 categories, so that the distinct
category combinations number close to n. Codes are drawn independently, or
correlated through one latent score per observation; lognormal initial
weights that depend on two margins; targets tilted away from the sample
shares. Each case runs unbounded and with max_weight = 3 (which binds).

The baseline, measured in the same run and the same process type, is a plain
NumPy raking loop over the observations: per margin a weighted bincount and a
multiply, sweeps until every margin's share error is below the tolerance (it
ignores the bounds). The floor pass reads every input once (one weighted
bincount per margin). Every case runs in its own process so that its peak
memory can be measured.

    python bench/bench_many_cells.py --sizes 1e5,1e6 --ks 10,15,20 \\
        --methods raking,auto --build-dir build/dev
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_calibrate import _reset_peak, _rss_kib  # noqa: E402  (the same memory probes)

METHODS = {"auto": 0, "oris": 1, "raking": 3, "newton_kl": 11}
TOL = 1e-8
MAX_SWEEPS = 2000


def cat_counts_for(K):
    return [3 + (5 * k) % 10 for k in range(K)]  # 3 .. 12


def make_problem(n, K, correlated, seed=20261218):
    import numpy as np

    rng = np.random.default_rng(seed + 31 * K + (7 if correlated else 0))
    cats = cat_counts_for(K)
    latent = rng.normal(size=n)
    codes = []
    for C in cats:
        if correlated:
            score = 0.8 * latent + 0.6 * rng.normal(size=n)
            edges = np.quantile(score, np.sort(rng.uniform(0.05, 0.95, C - 1)))
            c = np.searchsorted(edges, score)
        else:
            c = rng.choice(C, size=n, p=rng.dirichlet(np.full(C, 3.0)))
        codes.append(np.ascontiguousarray(c, dtype=np.int32))
    weights = np.exp(rng.normal(0.0, 0.6, n) + 0.2 * codes[0] - 0.1 * codes[1])
    targets = []
    for k, C in enumerate(cats):
        t = np.bincount(codes[k], minlength=C) / n * np.linspace(0.85, 1.15, C)[:: (-1) ** k]
        targets.append(t / t.sum())
    return weights, codes, cats, targets


def floor_pass(weights, codes, cats):
    import numpy as np

    return [np.bincount(c, weights=weights, minlength=C) for c, C in zip(codes, cats)]


def numpy_raking(weights, codes, cats, targets):
    """Plain raking over the observations; returns (weights, sweeps)."""
    import numpy as np

    w = weights * (len(weights) / weights.sum())
    n = float(len(w))
    for sweep in range(1, MAX_SWEEPS + 1):
        worst = 0.0
        for c, C, t in zip(codes, cats, targets):
            tot = np.bincount(c, weights=w, minlength=C)
            worst = max(worst, float(np.max(np.abs(tot / n - t))))
            f = np.where(tot > 0, t * n / np.where(tot > 0, tot, 1.0), 1.0)
            w *= f[c]
        if worst < TOL:
            return w, sweep
    return w, MAX_SWEEPS


def max_share_error(weights, codes, cats, targets):
    import numpy as np

    total = weights.sum()
    return max(float(np.max(np.abs(np.bincount(c, weights=weights, minlength=C) / total - t)))
               for c, C, t in zip(codes, cats, targets))


def run_one(n, K, correlated, max_weight, method, repeats, build_dir):
    import numpy as np

    w, codes, cats, targets = make_problem(n, K, correlated)
    floor = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        floor_pass(w, codes, cats)
        floor.append(time.perf_counter() - t0)
    row = {"n": n, "K": K, "correlated": correlated, "max_weight": max_weight, "method": method,
           "floor_seconds": statistics.median(floor)}
    times = []
    peak = None
    if method == "numpy":
        for r in range(repeats):
            if r == 0 and _reset_peak():
                base = _rss_kib("VmRSS")
            t0 = time.perf_counter()
            out, sweeps = numpy_raking(w, codes, cats, targets)
            times.append(time.perf_counter() - t0)
            if r == 0:
                peak = (_rss_kib("VmHWM") - base) * 1024
        row.update(status=0 if sweeps < MAX_SWEEPS else 1, iterations=sweeps, algorithm_used=-1)
    else:
        if build_dir:
            sys.path.insert(0, os.path.abspath(build_dir))
        import _tallowmere

        params = {"algorithm": METHODS[method], "max_weight": max_weight, "tol_abs": TOL,
                  "absolute_tol": TOL, "pct_tol": 0.0, "inner_max_iter": MAX_SWEEPS}
        for r in range(repeats):
            if r == 0 and _reset_peak():
                base = _rss_kib("VmRSS")
            t0 = time.perf_counter()
            status, out, res = _tallowmere.calibrate(n, K, w, codes, cats, targets, params)
            times.append(time.perf_counter() - t0)
            if r == 0:
                peak = (_rss_kib("VmHWM") - base) * 1024
        row.update(status=status, iterations=res["iterations"], algorithm_used=res["algorithm_used"])
        out = np.asarray(out)
        row["max_w"] = float(out.max())
    row["max_error"] = max_share_error(out, codes, cats, targets)
    row["seconds"] = statistics.median(times)
    row["bytes_per_obs"] = None if peak is None else peak / n
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e5,1e6")
    ap.add_argument("--ks", default="10,15,20")
    ap.add_argument("--codes", default="independent,correlated")
    ap.add_argument("--max-weights", default="inf,3")
    ap.add_argument("--methods", default="raking,auto,oris,newton_kl")
    ap.add_argument("--repeats", type=int, default=0, help="runs per case (default: 3 below 1e6, else 1)")
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.one:
        n, K, corr, mw, method, repeats = args.one.split(":")
        row = run_one(int(n), int(K), corr == "correlated", float(mw), method, int(repeats), args.build_dir)
        print(json.dumps(row))
        return

    rows = []
    print(f"{'n':>8} {'K':>3} {'codes':<11} {'max_w':>5} {'method':<10} {'status':>6} {'iters':>6} "
          f"{'seconds':>8} {'/numpy':>7} {'/floor':>7} {'B/obs':>6} {'max_err':>9}")
    for size in args.sizes.split(","):
        n = int(float(size))
        repeats = args.repeats or (3 if n < 1_000_000 else 1)
        for K in (int(k) for k in args.ks.split(",")):
            for corr in args.codes.split(","):
                base_seconds = None  # the NumPy loop ignores bounds: one run serves both
                for mw in args.max_weights.split(","):
                    for method in ["numpy"] + args.methods.split(","):
                        if method == "numpy" and base_seconds is not None:
                            continue
                        cmd = [sys.executable, os.path.abspath(__file__), "--build-dir", args.build_dir,
                               "--one", f"{n}:{K}:{corr}:{mw}:{method}:{repeats}"]
                        env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
                        proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
                        if proc.returncode != 0:
                            print(f"{n:>8} {K:>3} {corr:<11} {mw:>5} {method:<10} failed: "
                                  f"{proc.stderr.strip()[-300:]}", flush=True)
                            continue
                        row = json.loads(proc.stdout.strip().splitlines()[-1])
                        rows.append(row)
                        if method == "numpy":
                            base_seconds = row["seconds"]
                        rel = row["seconds"] / base_seconds if base_seconds else float("nan")
                        bpo = "n/a" if row["bytes_per_obs"] is None else f"{row['bytes_per_obs']:.0f}"
                        print(f"{n:>8} {K:>3} {corr:<11} {mw:>5} {method:<10} {row['status']:>6} "
                              f"{row['iterations']:>6} {row['seconds']:>8.3f} {rel:>7.2f} "
                              f"{row['seconds'] / row['floor_seconds']:>7.1f} {bpo:>6} {row['max_error']:>9.2e}",
                              flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
