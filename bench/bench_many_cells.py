"""tallowmere where nearly every observation is its own cell: many margins.

K = 10, 15 or 20 margins of 3 to 12 categories, so that the distinct
category combinations number close to n. Codes are drawn independently, or
correlated through one latent score per observation; lognormal initial
weights that depend on two margins; targets tilted away from the sample
shares. Each case runs unbounded and with max_weight = 3 (which binds).

Two baselines are measured in the same run, each case in its own process:

- numpy: a plain NumPy raking loop over the observations (per margin a
  weighted bincount and a multiply), sweeps until every margin's share error
  is below the tolerance; it ignores the bounds, so one run serves both
  max_weight settings.
- weightipy: the Rim scheme of the weightipy package, run with the
  interpreter of a separate environment (--peer-python; default
  /work/venvs/peers/bin/python, else bench/.venv/bin/python) so that the
  peer never enters the interpreter the library is built for. Rim has no
  input for design weights and rakes from unit weights; its stopping test is
  its own (fixed), and max_weight becomes its cap. Without that interpreter,
  or without weightipy in it, the column is skipped with a note.

The ratio column is tallowmere's time over the fastest baseline of the same
case (for weightipy: the run with the same max_weight). The floor pass reads
every input once (one weighted bincount per margin). Peak memory is measured
per process (bytes per observation beyond the inputs). A finite max_weight is
enforced (--bounds-mode, 1 by default: every returned weight inside it).
Times are the best of the repeats.

    python bench/bench_many_cells.py --sizes 1e5,1e6 --ks 10,15,20 \\
        --methods raking,auto,oris,newton_kl --build-dir build/dev

--markdown FILE writes the table of RESULTS.md: per case the NumPy loop's
time and sweeps, each method's time as a ratio to it (below 1/3 is the
target for raking and auto unbounded), its sweeps, status and the largest
share error of its weights, and bounded raking over unbounded raking.

Every method id is accepted in --methods: raking, auto, oris, oris_soft,
newton_kl, greenkhorn, sinkhorn, logit, greg, chebyshev. --timeout bounds each
case (the dense methods logit, greg and chebyshev are slow at M close to n).
"""

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_calibrate import _reset_peak, _rss_kib  # noqa: E402  (the same memory probes)

METHODS = {"auto": 0, "oris": 1, "raking": 3, "sinkhorn": 4, "chebyshev": 5, "greg": 6,
           "oris_soft": 8, "greenkhorn": 9, "logit": 10, "newton_kl": 11}
BASELINES = ("numpy", "weightipy")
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


def weightipy_run(w, codes, cats, targets, max_weight):
    """Prepares the peer's frame and scheme; returns the timed call."""
    import numpy as np
    import pandas as pd
    import weightipy as wp

    names = [f"m{k}" for k in range(len(codes))]
    df = pd.DataFrame({name: c for name, c in zip(names, codes)})
    peer_targets = [{name: {j: 100.0 * float(x) for j, x in enumerate(t)}} for name, t in zip(names, targets)]

    def run():
        scheme = wp.Rim("w", max_iterations=MAX_SWEEPS, cap=max_weight if np.isfinite(max_weight) else 0)
        scheme.set_targets(peer_targets)
        return np.asarray(wp.weight(df, scheme), dtype=float)
    return run


def run_one(n, K, correlated, max_weight, method, repeats, build_dir, bounds_mode=1):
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

    def timed(call):
        nonlocal peak
        result = None
        for r in range(repeats):
            if r == 0 and _reset_peak():
                base = _rss_kib("VmRSS")
            t0 = time.perf_counter()
            result = call()
            times.append(time.perf_counter() - t0)
            if r == 0:
                peak = (_rss_kib("VmHWM") - base) * 1024
        return result

    if method == "numpy":
        out, sweeps = timed(lambda: numpy_raking(w, codes, cats, targets))
        row.update(status=0 if sweeps < MAX_SWEEPS else 1, iterations=sweeps, algorithm_used=-1)
    elif method == "weightipy":
        out = timed(weightipy_run(w, codes, cats, targets, max_weight))
        out = out * (n / out.sum())
        row.update(status=0, iterations=-1, algorithm_used=-1)
    else:
        if build_dir:
            sys.path.insert(0, os.path.abspath(build_dir))
        import _tallowmere

        params = {"algorithm": METHODS[method], "max_weight": max_weight, "tol_abs": TOL,
                  "absolute_tol": TOL, "pct_tol": 0.0, "inner_max_iter": MAX_SWEEPS,
                  "bounds_mode": bounds_mode if np.isfinite(max_weight) else 0}
        status, out, res = timed(lambda: _tallowmere.calibrate(n, K, w, codes, cats, targets, params))
        row.update(status=status, iterations=res["iterations"], algorithm_used=res["algorithm_used"])
        out = np.asarray(out)
        if os.environ.get("BENCH_WEIGHTS_DIGEST"):
            import hashlib
            row["sha256"] = hashlib.sha256(np.ascontiguousarray(out, dtype=np.float64).tobytes()).hexdigest()
            np.save(os.path.join(os.environ["BENCH_WEIGHTS_DIGEST"],
                                 f"{n}_{K}_{int(correlated)}_{max_weight}_{method}.npy"), out)
    row["max_w"] = float(out.max())
    row["max_error"] = max_share_error(out, codes, cats, targets)
    row["seconds"] = min(times)
    row["median_seconds"] = statistics.median(times)
    row["bytes_per_obs"] = None if peak is None else peak / n
    return row


def peer_python(explicit):
    """The interpreter that runs weightipy, or (None, reason)."""
    candidates = [explicit] if explicit else ["/work/venvs/peers/bin/python",
                                              os.path.join(HERE, ".venv", "bin", "python")]
    for py in candidates:
        if py and os.path.exists(py):
            probe = subprocess.run([py, "-c", "import weightipy, pandas, numpy"], capture_output=True)
            if probe.returncode == 0:
                return py, None
            return None, f"weightipy not importable with {py}"
    return None, "no peer interpreter (" + ", ".join(c for c in candidates if c) + ")"


def run_case(python, build_dir, n, K, corr, mw, method, repeats, timeout, bounds_mode=1):
    cmd = [python, os.path.abspath(__file__), "--build-dir", build_dir,
           "--one", f"{n}:{K}:{corr}:{mw}:{method}:{repeats}:{bounds_mode}"]
    # One thread for the BLAS the NumPy and pandas processes load (the machine
    # is shared; the library itself starts no threads either way).
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        env.setdefault(var, "1")
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, f"timeout after {timeout:.0f} s"
    if proc.returncode != 0:
        return None, "failed: " + proc.stderr.strip()[-300:]
    return json.loads(proc.stdout.strip().splitlines()[-1]), None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e5,1e6")
    ap.add_argument("--ks", default="10,15,20")
    ap.add_argument("--codes", default="independent,correlated")
    ap.add_argument("--max-weights", default="inf,3")
    ap.add_argument("--methods", default="raking,auto,oris,newton_kl")
    ap.add_argument("--baselines", default=",".join(BASELINES))
    ap.add_argument("--peer-python", default=os.environ.get("TALLOWMERE_PEER_PYTHON", ""))
    ap.add_argument("--repeats", type=int, default=0, help="runs per case (default: 3 below 1e6, else 1)")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds per case")
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    ap.add_argument("--bounds-mode", type=int, default=1, help="bounds_mode of the finite max_weight runs")
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--markdown", help="also write the table of ratios to the NumPy loop to this file")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.one:
        n, K, corr, mw, method, repeats, bounds_mode = args.one.split(":")
        row = run_one(int(n), int(K), corr == "correlated", float(mw), method, int(repeats),
                      args.build_dir, int(bounds_mode))
        print(json.dumps(row))
        return

    baselines = [b for b in args.baselines.split(",") if b]
    methods = [m for m in args.methods.split(",") if m]
    for m in methods:
        if m not in METHODS:
            ap.error(f"unknown method {m!r}; known: {', '.join(METHODS)}")
    peer = None
    if "weightipy" in baselines:
        peer, why = peer_python(args.peer_python)
        if peer is None:
            print(f"note: weightipy column skipped: {why}", flush=True)
            baselines.remove("weightipy")

    load_before = os.getloadavg()
    rows = []
    print(f"{'n':>8} {'K':>3} {'codes':<11} {'max_w':>5} {'method':<10} {'status':>6} {'iters':>6} "
          f"{'seconds':>8} {'/best':>7} {'/floor':>7} {'B/obs':>6} {'max_err':>9}")

    def show(n, K, corr, mw, method, row, best):
        rel = row["seconds"] / best if best else float("nan")
        bpo = "n/a" if row["bytes_per_obs"] is None else f"{row['bytes_per_obs']:.0f}"
        print(f"{n:>8} {K:>3} {corr:<11} {mw:>5} {method:<10} {row['status']:>6} "
              f"{row['iterations']:>6} {row['seconds']:>8.3f} {rel:>7.2f} "
              f"{row['seconds'] / row['floor_seconds']:>7.1f} {bpo:>6} {row['max_error']:>9.2e}",
              flush=True)

    for size in args.sizes.split(","):
        n = int(float(size))
        repeats = args.repeats or (3 if n < 1_000_000 else 1)
        for K in (int(k) for k in args.ks.split(",")):
            for corr in args.codes.split(","):
                numpy_seconds = None  # the NumPy loop ignores bounds: one run serves both
                for mw in args.max_weights.split(","):
                    base = {}
                    for method in baselines:
                        if method == "numpy" and numpy_seconds is not None:
                            base["numpy"] = numpy_seconds
                            continue
                        py = peer if method == "weightipy" else sys.executable
                        row, err = run_case(py, args.build_dir, n, K, corr, mw, method, repeats, args.timeout,
                                            args.bounds_mode)
                        if row is None:
                            print(f"{n:>8} {K:>3} {corr:<11} {mw:>5} {method:<10} {err}", flush=True)
                            continue
                        rows.append(row)
                        base[method] = row["seconds"]
                        if method == "numpy":
                            numpy_seconds = row["seconds"]
                        show(n, K, corr, mw, method, row, None)
                    best = min(base.values()) if base else None
                    for method in methods:
                        row, err = run_case(sys.executable, args.build_dir, n, K, corr, mw, method,
                                            repeats, args.timeout, args.bounds_mode)
                        if row is None:
                            print(f"{n:>8} {K:>3} {corr:<11} {mw:>5} {method:<10} {err}", flush=True)
                            continue
                        row["best_baseline_seconds"] = best
                        rows.append(row)
                        show(n, K, corr, mw, method, row, best)
    load = (load_before, os.getloadavg())
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown_table(rows, methods, load))


def markdown_table(rows, methods, load):
    """One line per case: the NumPy loop, then each method over it."""
    def key(r):
        return (r["n"], r["K"], r["correlated"], r["max_weight"])
    numpy = {(r["n"], r["K"], r["correlated"]): r for r in rows if r["method"] == "numpy"}
    by_case = {}
    for r in rows:
        if r["method"] in methods:
            by_case.setdefault(key(r), {})[r["method"]] = r
    head = "| n | K | codes | max_weight | NumPy s (sweeps) |"
    rule = "|---|---|---|---|---|"
    for m in methods:
        head += f" {m} / NumPy (sweeps, status, max err) |"
        rule += "---|"
    if "raking" in methods:
        head += " raking bounded / unbounded |"
        rule += "---|"
    lines = [head, rule]
    for case in sorted(by_case):
        n, K, corr, mw = case
        base = numpy.get((n, K, corr))
        line = (f"| {n:.0e} | {K} | {'correlated' if corr else 'independent'} | {mw:g} | "
                + (f"{base['seconds']:.3f} ({base['iterations']}) |" if base else "n/a |"))
        for m in methods:
            r = by_case[case].get(m)
            if r is None or base is None:
                line += " n/a |"
                continue
            used = {v: k for k, v in METHODS.items()}.get(r["algorithm_used"], "?")
            via = f", {used}" if m == "auto" else ""
            line += (f" {r['seconds'] / base['seconds']:.2f} ({r['iterations']}, {r['status']}{via}, "
                     f"{r['max_error']:.1e}) |")
        if "raking" in methods:
            mine = by_case[case].get("raking")
            open_case = by_case.get((n, K, corr, float("inf")), {}).get("raking")
            line += (f" {mine['seconds'] / open_case['seconds']:.2f} |"
                     if mine and open_case and math.isfinite(mw) else " |")
        lines.append(line)
    lines.append("")
    lines.append(f"Times are the best of the repeats, each case in its own process; load average "
                 f"{load[0][0]:.1f} at the start and {load[1][0]:.1f} at the end (1 min).")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main()
