"""Weights of two builds of the module on the same problems, compared.

Every method, bounds_mode 0 and 1, on the bench problems at n = 1e4 and 1e5
(unbounded and bounded families). Each build runs in its own process; the
table gives per method the largest absolute difference of the weights (they
total n, so this is in units of the mean weight) and whether the bits match.

    python bench/compare_builds.py --old /tmp/old-build --new build/dev [--threads 1]
        [--sizes 1000000 2000000]
"""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
METHODS = {"auto": 0, "oris": 1, "raking": 3, "sinkhorn": 4, "chebyshev": 5, "greg": 6,
           "oris_soft": 8, "greenkhorn": 9, "logit": 10, "newton_kl": 11}
SIZES = (10_000, 100_000)
FAMILIES = ("unbounded", "bounded")


def cases(sizes=SIZES):
    for n in sizes:
        for fam in FAMILIES:
            for name in METHODS:
                for bm in (0, 1):
                    yield n, fam, name, bm


def run_build(build_dir, out_path, threads, sizes=SIZES):
    """Child: the weights of every case under build_dir, saved to out_path."""
    sys.path.insert(0, os.path.abspath(build_dir))
    sys.path.insert(0, HERE)
    import numpy as np
    import _tallowmere
    from synthetic import make_problem

    arrays = {}
    for n in sizes:
        for fam in FAMILIES:
            w, codes, cats, t, params = make_problem(n, fam)
            for name, alg in METHODS.items():
                p = dict(params, algorithm=alg)
                if name == "logit" and not np.isfinite(p["max_weight"]):
                    p["max_weight"] = 10.0
                if threads is not None:
                    p["threads"] = threads
                for bm in (0, 1):
                    s, out, _ = _tallowmere.calibrate(n, len(cats), w, codes, cats, t, dict(p, bounds_mode=bm))
                    arrays[f"{n}:{fam}:{name}:{bm}"] = np.asarray(out)
                    arrays[f"{n}:{fam}:{name}:{bm}:status"] = np.array([s])
    np.savez(out_path, **arrays)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--threads", type=int, default=None, help="threads setting for the new build")
    ap.add_argument("--sizes", type=int, nargs="+", default=list(SIZES),
                    help="the problem sizes (default: %(default)s)")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    ap.add_argument("--child-threads", type=int, default=None, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_build(args.child[0], args.child[1], args.child_threads, args.sizes)
        return
    if not (args.old and args.new):
        ap.error("--old and --new are required")
    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for label, build, threads in (("old", args.old, None), ("new", args.new, args.threads)):
            paths[label] = os.path.join(tmp, label + ".npz")
            cmd = [sys.executable, __file__, "--child", build, paths[label], "--sizes"]
            cmd += [str(n) for n in args.sizes]
            if threads is not None:
                cmd += ["--child-threads", str(threads)]
            subprocess.run(cmd, check=True)
        old, new = np.load(paths["old"]), np.load(paths["new"])
        worst = {}
        for n, fam, name, bm in cases(args.sizes):
            key = f"{n}:{fam}:{name}:{bm}"
            a, b = old[key], new[key]
            same_status = old[key + ":status"][0] == new[key + ":status"][0]
            both_nan = np.isnan(a) & np.isnan(b)
            gap = np.where(both_nan, 0.0, np.abs(a - b))
            diff = float(np.max(gap)) if a.size else 0.0
            rel = float(np.max(gap / np.maximum(np.abs(a), 1e-300))) if a.size else 0.0
            identical = a.tobytes() == b.tobytes()
            d, r, ident, st, where = worst.get(name, (0.0, 0.0, True, True, ""))
            if diff >= d:
                d, where = diff, key
            worst[name] = (d, max(r, rel), ident and identical, st and same_status, where)
    print(f"{'method':<11} {'max |dw|':>10} {'max rel':>10} {'bits':>9} {'status':>7}  worst case")
    for name, (d, r, ident, st, where) in worst.items():
        print(f"{name:<11} {d:>10.3e} {r:>10.3e} {'same' if ident else 'differ':>9} {'same' if st else 'DIFFER':>7}  {where}")
    print(f"largest difference: {max(v[0] for v in worst.values()):.3e} "
          f"(relative {max(v[1] for v in worst.values()):.3e})")


if __name__ == "__main__":
    main()
