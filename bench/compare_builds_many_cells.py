"""Weights of two builds where the sums over rows span many blocks.

bench/compare_builds.py's problems have few cells, so the moment sums of
newton_kl, greg and logit run over one block of cells; here n = 2.5e6 with
about as many cells (200 x 150 x 120 categories), with and without two
numeric columns (whose sums run over the respondents), so that a change of
the groups those sums take shows. Each build runs in its own process.

    python bench/compare_builds_many_cells.py --old /tmp/old-build --new build/dev
"""

import argparse
import os
import subprocess
import sys
import tempfile

METHODS = ("newton_kl", "greg", "logit", "raking", "auto")
WITH_NUMERIC = ("newton_kl", "greg", "logit", "raking")


def run_build(build_dir, out_path, n):
    sys.path.insert(0, os.path.abspath(build_dir))
    import numpy as np
    import _tallowmere as t

    rng = np.random.default_rng(5)
    cats = [200, 150, 120]
    codes = [rng.integers(0, c, n).astype(np.int32) for c in cats]
    w = rng.lognormal(0, 0.4, n)
    targets = []
    for c in cats:
        x = rng.uniform(0.5, 1.5, c)
        targets.append(x / x.sum())
    x1, x2 = rng.normal(size=n), rng.uniform(size=n)
    arrays = {}
    for name in METHODS:
        p = {"algorithm": t.methods[name], "max_weight": 10.0 if name == "logit" else float("inf"),
             "threads": 4}
        s, o, _ = t.calibrate(n, 3, w, codes, cats, targets, p)
        arrays[name], arrays[name + ":status"] = o, np.array([s])
        if name in WITH_NUMERIC:
            s, o, _ = t.calibrate(n, 3, w, codes, cats, targets, p, numeric=[x1, x2],
                                  numeric_means=[float(x1.mean()) + 0.01, float(x2.mean())])
            arrays[name + "+numeric"], arrays[name + "+numeric:status"] = o, np.array([s])
    np.savez(out_path, **arrays)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--n", type=int, default=2_500_000)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        run_build(args.child[0], args.child[1], args.n)
        return
    if not (args.old and args.new):
        ap.error("--old and --new are required")
    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for label, build in (("old", args.old), ("new", args.new)):
            paths[label] = os.path.join(tmp, label + ".npz")
            subprocess.run([sys.executable, __file__, "--child", build, paths[label], "--n", str(args.n)],
                           check=True)
        old, new = np.load(paths["old"]), np.load(paths["new"])
        print(f"{'case':<18} {'status':>7} {'max |dw|':>10} {'max rel':>10} {'bits':>7}")
        worst = 0.0
        for key in old.files:
            if key.endswith(":status"):
                continue
            a, b = old[key], new[key]
            gap = np.abs(a - b)
            rel = float(np.max(gap[a != 0] / np.abs(a[a != 0]))) if np.any(a != 0) else 0.0
            worst = max(worst, float(gap.max()))
            status = f"{old[key + ':status'][0]}/{new[key + ':status'][0]}"
            print(f"{key:<18} {status:>7} {gap.max():>10.3e} {rel:>10.3e} "
                  f"{'same' if a.tobytes() == b.tobytes() else 'differ':>7}")
        print(f"largest difference: {worst:.3e}")


if __name__ == "__main__":
    main()
