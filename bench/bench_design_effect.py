"""_design_effect against the floor pass, in seconds.

The floor pass is a weighted bincount of every margin's codes on the same
data: one read of the codes and the weights per margin. The design effect
reads the weights, the outcome and the codes and factors a p x p matrix
(p = 22 dummy columns for the 5 synthetic margins).

    python bench/bench_design_effect.py --sizes 1e5,1e6,1e7 --build-dir build/deff
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from synthetic import CAT_COUNTS, floor_pass, make_problem  # noqa: E402


def best_and_median(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1e6")
    ap.add_argument("--repeats", type=int, default=7)
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    args = ap.parse_args()
    if args.build_dir:
        sys.path.insert(0, os.path.abspath(args.build_dir))
    import _tallowmere as tlm

    print(f"{'n':>10} {'K':>2} {'deff s (best/med)':>20} {'floor s (best/med)':>20} {'ratio':>6}")
    for size in args.sizes.split(","):
        n = int(float(size))
        weights, codes, cat_counts, _, _ = make_problem(n)
        K = len(cat_counts)
        data = np.ascontiguousarray(np.column_stack(codes).astype(np.int32))
        counts = np.asarray(CAT_COUNTS, dtype=np.int32)
        rng = np.random.default_rng(7)
        y = rng.normal(size=n)
        for c, C in zip(codes, cat_counts):
            y += rng.normal(size=C)[c]

        def deff():
            return tlm._design_effect(weights, y, data, counts, K)

        def floor():
            floor_pass(weights, codes, cat_counts)

        deff()  # first touch of the pages
        d_best, d_med = best_and_median(deff, args.repeats)
        f_best, f_med = best_and_median(floor, args.repeats)
        print(f"{n:>10} {K:>2} {d_best:>9.4f} / {d_med:<8.4f} "
              f"{f_best:>9.4f} / {f_med:<8.4f} "
              f"{d_best / f_best:>6.2f}")
        r = deff()
        print(f"{'':>13} deff_K={r['deff_K']:.6f} deff_H={r['deff_H']:.6f} rank_def={r['rank_def']}")


if __name__ == "__main__":
    main()
