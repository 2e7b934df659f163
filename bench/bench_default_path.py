"""The default path of every method against the bare C++ pass, by thread count.

n = 1e6 and 1e7, K = 5 margins of 2, 4, 5, 6 and 10 categories (2400 cells),
default settings (bench/synthetic.py's unbounded family). Each (n, method)
runs in a fresh process: the bare pass (bench/floor_pass.cpp: one read of
every code and weight, n weights written into a fresh array, one thread) and
the calibration at each thread count, best of --repeats, in the same run; the
ratios are the calibration's seconds over the bare pass's. The peak memory is
the process's resident high-water mark over the calibration at threads = 1,
per respondent, with the inputs already resident (so it is what the call
adds: its output and its working arrays).

    python bench/bench_default_path.py --sizes 1e6,1e7 --threads 1,2,4,8,0 [--codes int8]

--codes gives the calibration its codes in that type (the bare pass reads
int32 codes whatever it is).
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_calibrate import (  # noqa: E402
    METHODS, WIDE_LOGIT, _reset_peak, _rss_kib, cxx_floor, load_floor_pass, run_case)


def run_one(n, method, threads_list, repeats, build_dir, code_type="int32"):
    if build_dir:
        sys.path.insert(0, os.path.abspath(build_dir))
    import _tallowmere
    from synthetic import make_problem

    w, codes, cats, targets, params = make_problem(n, "unbounded")
    params = dict(params, **METHODS[method])
    if method == "logit" and params.get("max_weight") == float("inf"):
        params.update(WIDE_LOGIT)
    fn = load_floor_pass(build_dir)
    bare = cxx_floor(fn, w, codes, cats)
    import numpy as np
    codes = [np.ascontiguousarray(c, dtype=code_type) for c in codes]
    bare()
    floor = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = bare()
        floor.append(time.perf_counter() - t0)
        del out
    row = {"n": n, "method": method, "bare_seconds": min(floor), "seconds": {}}
    # Peak: one call at threads = 1 after the inputs are resident.
    have_reset = _reset_peak()
    base = _rss_kib("VmRSS")
    status, out, res = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, dict(params, threads=1))
    row["bytes_per_obs"] = (_rss_kib("VmHWM") - base) * 1024 / n if have_reset else None
    row["status"] = status
    row["algorithm_used"] = res["algorithm_used"]
    del out
    for threads in threads_list:
        p = dict(params, threads=threads)
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            status, out, res = _tallowmere.calibrate(n, len(cats), w, codes, cats, targets, p)
            times.append(time.perf_counter() - t0)
            del out
        row["seconds"][str(threads)] = min(times)
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e6,1e7")
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--threads", default="1,2,4,8,0", help="thread counts (0: the cores the process may use)")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", "build/dev"))
    ap.add_argument("--codes", default="int32", choices=("int8", "int16", "int32"),
                    help="the type of the codes the calibration reads")
    ap.add_argument("--json")
    ap.add_argument("--one", help=argparse.SUPPRESS)
    args = ap.parse_args()
    threads_list = [int(t) for t in args.threads.split(",")]
    if args.one:
        n, method = args.one.split(":")
        print(json.dumps(run_one(int(float(n)), method, threads_list, args.repeats, args.build_dir,
                                 args.codes)))
        return
    cols = " ".join(f"{('x@' + ('all' if t == 0 else str(t))):>7}" for t in threads_list)
    print(f"{'method':<11} {'n':>9} {'st':>3} {'bare ms':>8} {'1-thr ms':>9} {cols} {'B/resp':>7}")
    rows = []
    for size in args.sizes.split(","):
        n = int(float(size))
        for method in args.methods.split(","):
            cmd = [sys.executable, os.path.abspath(__file__), "--one", f"{n}:{method}", "--threads", args.threads,
                   "--repeats", str(args.repeats), "--build-dir", args.build_dir, "--codes", args.codes]
            row = run_case(cmd, f"{method:<11} {n:>9}", OPENBLAS_NUM_THREADS="1")
            if row is None:
                continue
            rows.append(row)
            bare = row["bare_seconds"]
            ratios = " ".join(f"{row['seconds'][str(t)] / bare:>7.2f}" for t in threads_list)
            one = row["seconds"].get("1")
            one_ms = f"{1e3 * one:>9.1f}" if one is not None else f"{'':>9}"
            bpo = "n/a" if row["bytes_per_obs"] is None else f"{row['bytes_per_obs']:.1f}"
            print(f"{method:<11} {n:>9} {row['status']:>3} {1e3 * bare:>8.1f} {one_ms} {ratios} {bpo:>7}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
