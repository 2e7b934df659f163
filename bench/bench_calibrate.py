"""tallowmere against the floor passes: seconds, iterations and peak memory.

Two floors read the same inputs once. The NumPy floor is a weighted bincount
of every margin's codes. The C++ floor is the bare pass a calibration cannot
beat: one read of the K codes and the weights and one write of n weights into
a fresh array, out[i] = w[i] x prod_k f_k[code_k[i]] (bench/floor_pass.cpp,
built as libfloor_pass.so beside the module; "n/a" when the build directory
has none). The ratios are the calibration's seconds over each floor's. Each
case runs in its own process so that its peak memory can be measured.

    python bench/bench_calibrate.py --sizes 1e5,1e6,1e7 --methods raking,oris,newton_kl

Iterations are in each method's own unit: greedy single-margin steps for
greenkhorn (sweep evaluations with --accelerate), sweeps for raking and
sinkhorn; the sweeps column puts them on one scale (K greedy steps = 1 sweep).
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

METHODS = {
    "auto": {"algorithm": 0},
    "oris": {"algorithm": 1},
    "raking": {"algorithm": 3},
    "oris_soft": {"algorithm": 8},
    "newton_kl": {"algorithm": 11},
    "greg": {"algorithm": 6},
    "logit": {"algorithm": 10},
    "greenkhorn": {"algorithm": 9},
    "sinkhorn": {"algorithm": 4},
    "chebyshev": {"algorithm": 5},
}
# logit needs finite bounds: on the unbounded family it runs with bounds so
# wide that they never matter.
WIDE_LOGIT = {"min_weight": 1e-3, "max_weight": 1e3}
TIGHT = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-10}


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def load_floor_pass(build_dir):
    """The C++ floor pass of the build directory, or None."""
    import ctypes

    path = os.path.join(os.path.abspath(build_dir or "."), "libfloor_pass.so")
    if not os.path.exists(path):
        return None
    lib = ctypes.CDLL(path)
    lib.floor_pass.restype = None
    lib.floor_pass.argtypes = [ctypes.c_int64, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                               ctypes.c_void_p, ctypes.c_void_p]
    return lib.floor_pass


def cxx_floor(fn, w, codes, cats):
    """A callable running the C++ floor pass into a fresh array, as a calibration returns one."""
    import ctypes
    import numpy as np

    codes = [np.ascontiguousarray(c, dtype=np.int32) for c in codes]
    # factor tables with a slot for the missing code -1 in front
    tables = [np.linspace(0.9, 1.1, C + 1) for C in cats]
    code_ptrs = (ctypes.c_void_p * len(codes))(*[c.ctypes.data for c in codes])
    factor_ptrs = (ctypes.c_void_p * len(tables))(*[t.ctypes.data + t.itemsize for t in tables])
    w = np.ascontiguousarray(w, dtype=np.float64)

    def run():
        out = np.empty_like(w)
        fn(len(w), len(codes), ctypes.addressof(code_ptrs), ctypes.addressof(factor_ptrs),
           w.ctypes.data, out.ctypes.data)
        return out, codes, tables

    return run


def run_case(cmd, label, **env_extra):
    """Runs one case's child process; its JSON row, or None (the failure printed under label)."""
    # A fixed mmap threshold makes every large buffer fresh pages, so the
    # peak resident size sees the calibration's own allocations.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", **env_extra)
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        print(f"{label} failed: {proc.stderr.strip()[-300:]}")
        return None
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_one(n, method, family, tight, accelerate, repeats, build_dir, absolute_tol=None, max_weight=None):
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    import numpy as np
    import _tallowmere
    from synthetic import floor_pass, make_problem, max_share_error

    w, codes, cats, targets, params = make_problem(n, family)
    params = dict(params, **METHODS[method])
    if method == "logit" and params.get("max_weight") == float("inf"):
        params.update(WIDE_LOGIT)
    if tight:
        params.update(TIGHT)
        params["inner_max_iter"] = 5000
    if accelerate:
        params["accelerate"] = 1
    if absolute_tol is not None:
        params["absolute_tol"] = absolute_tol
    if max_weight is not None:
        params["max_weight"] = max_weight

    floor = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        floor_pass(w, codes, cats)
        floor.append(time.perf_counter() - t0)
    cxx = []
    fn = load_floor_pass(build_dir)
    if fn is not None:
        bare = cxx_floor(fn, w, codes, cats)
        bare()  # untimed: first touch of the factor tables
        for _ in range(repeats):
            t0 = time.perf_counter()
            bare()
            cxx.append(time.perf_counter() - t0)

    times = []
    peak_bytes = None
    for r in range(repeats):
        if r == 0:
            have_reset = _reset_peak()
            base = _rss_kib("VmRSS")
        t0 = time.perf_counter()
        status, out, res = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, params)
        times.append(time.perf_counter() - t0)
        if r == 0 and have_reset:
            peak_bytes = (_rss_kib("VmHWM") - base) * 1024
        del out
    _, out, _ = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, params)
    return {
        "n": n,
        "method": method,
        "family": family,
        "tight": tight,
        "accelerate": accelerate,
        "status": status,
        "algorithm_used": res["algorithm_used"],
        "iterations": res["iterations"],
        "sweeps": res["iterations"] / len(cats) if method == "greenkhorn" and not accelerate
        else res["iterations"],
        "max_error": max_share_error(out, codes, cats, targets),
        "seconds": statistics.median(times),
        "floor_seconds": statistics.median(floor),
        "cxx_floor_seconds": statistics.median(cxx) if cxx else None,
        "bytes_per_obs": None if peak_bytes is None else peak_bytes / n,
        "message": res["message"],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e5,1e6,1e7")
    ap.add_argument("--methods", default="raking")
    ap.add_argument("--family", choices=["unbounded", "bounded"], default="unbounded")
    ap.add_argument("--tight", action="store_true", help="tolerance pct_tol=0, absolute_tol=0, tol_abs=1e-10")
    ap.add_argument("--accelerate", action="store_true", help="accelerate=1")
    ap.add_argument("--absolute-tol", type=float, default=None,
                    help="absolute_tol (after --tight); ORIS stops on it when pct_tol is 0")
    ap.add_argument("--max-weight", type=float, default=None,
                    help="max_weight in place of the family's (3 on the unbounded family binds and can be met)")
    ap.add_argument("--repeats", type=int, default=0, help="runs per case (default: 5 below 1e7, else 3)")
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    ap.add_argument("--json", help="also write the rows to this file")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.one:
        n, method = args.one.split(":")
        row = run_one(int(float(n)), method, args.family, args.tight, args.accelerate,
                      args.repeats, args.build_dir, args.absolute_tol, args.max_weight)
        print(json.dumps(row))
        return

    rows = []
    header = f"{'method':<10} {'family':<9} {'n':>9} {'status':>6} {'iters':>6} {'sweeps':>7} {'seconds':>9} {'floor s':>9} {'ratio':>6} {'C++ s':>8} {'C++ x':>6} {'B/obs':>6} {'max_err':>9}"
    print(header)
    for size in args.sizes.split(","):
        n = int(float(size))
        repeats = args.repeats or (5 if n < 10_000_000 else 3)
        for method in args.methods.split(","):
            cmd = [sys.executable, os.path.abspath(__file__), "--one", f"{n}:{method}", "--family", args.family,
                   "--repeats", str(repeats), "--build-dir", args.build_dir]
            if args.tight:
                cmd.append("--tight")
            if args.accelerate:
                cmd.append("--accelerate")
            if args.absolute_tol is not None:
                cmd += ["--absolute-tol", repr(args.absolute_tol)]
            if args.max_weight is not None:
                cmd += ["--max-weight", repr(args.max_weight)]
            row = run_case(cmd, f"{method:<10} {args.family:<9} {n:>9}")
            if row is None:
                continue
            rows.append(row)
            ratio = row["seconds"] / row["floor_seconds"]
            cxx_s = row.get("cxx_floor_seconds")
            cxx_col = "     n/a    n/a" if cxx_s is None else f"{cxx_s:>8.4f} {row['seconds'] / cxx_s:>6.2f}"
            bpo = "n/a" if row["bytes_per_obs"] is None else f"{row['bytes_per_obs']:.1f}"
            print(f"{method:<10} {args.family:<9} {n:>9} {row['status']:>6} {row['iterations']:>6} {row['sweeps']:>7.1f} "
                  f"{row['seconds']:>9.4f} {row['floor_seconds']:>9.4f} {ratio:>6.2f} {cxx_col} {bpo:>6} {row['max_error']:>9.2e}",
                  flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
