"""The package's fixed cost per call and at import, this tree against another
copy of the package (--before, e.g. main's python/tallowmere copied aside),
both measured in this run on the same compiled module.

    python bench/bench_fixed_cost.py --build-dir build/dev --before /tmp/before/python/tallowmere

Rows, each the median of --repeats calls after warm-up, the callables taking
turns: the raw module on int32 codes made beforehand, tallowmere.calibrate
from a pandas frame of categorical columns (this tree, then --before), at
n = 200 / 2,000 / 20,000 and --large (1e6, fewer calls). The weights of the
two packages are compared by SHA-256. Beside them, R survey's calibrate
(raking) on the same data, timed in R over many calls (--r-seconds of calls
per batch, the best of 5 batches), its weights compared with ours. Then `import tallowmere` in fresh interpreters (python -X
importtime, median of --imports): the package's cumulative import time and
the time in importlib.metadata, and whether the DuckDB path (a Parquet file
through tallowmere.duckdb.calibrate) imported pandas and how long it took.
"""

import argparse
import hashlib
import importlib.util
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path[:0] = [HERE, os.path.join(HERE, "peers")]

from frames import survey_frame  # noqa: E402


def timed(fns, repeats):
    for fn in fns:
        for _ in range(5):
            fn()
    times = [[] for _ in fns]
    for _ in range(repeats):
        for fn, t in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            t.append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def load_as(name, package_dir):
    spec = importlib.util.spec_from_file_location(name, os.path.join(package_dir, "__init__.py"),
                                                  submodule_search_locations=[package_dir])
    mod = importlib.util.module_from_spec(spec)
    sys.modules[name] = mod
    spec.loader.exec_module(mod)
    return mod


IMPORT_CHILD = """
import sys, time
t0 = time.perf_counter()
import tallowmere
t1 = time.perf_counter()
print("WALL", t1 - t0, "importlib.metadata" in sys.modules)
"""

DUCKDB_CHILD = """
import sys, time
import tallowmere.duckdb
t0 = time.perf_counter()
r = tallowmere.duckdb.calibrate(sys.argv[1], {"a": {"0": 0.3, "1": 0.3, "2": 0.4}, "b": {"x": 0.45, "y": 0.55}},
                                weights="w")
print("WALL", time.perf_counter() - t0, "pandas" in sys.modules)
"""


def child(package_parent, build_dir, code, *args, importtime=False):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([build_dir, package_parent])
    cmd = [sys.executable] + (["-X", "importtime"] if importtime else []) + ["-c", code, *args]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    wall, flag = proc.stdout.split()[1:3]
    cumulative = {}
    for line in proc.stderr.splitlines():
        if line.startswith("import time:") and "|" in line:
            _, cum, name = line.split("|")
            if cum.strip().isdigit():
                cumulative[name.strip()] = int(cum) / 1e6
    return float(wall), flag == "True", cumulative


R_CALIBRATE = r"""
suppressMessages(library(survey))
args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(args[1], stringsAsFactors = TRUE)
pop <- read.csv(args[2])
budget <- as.numeric(args[3])
totals <- setNames(pop$total, pop$name)
margins <- setdiff(names(d), "w")
f <- as.formula(paste("~", paste(margins, collapse = " + ")))
des <- svydesign(ids = ~1, weights = ~w, data = d)
one <- function() calibrate(des, f, population = totals, calfun = "raking")
cal <- one()
t0 <- proc.time()[["elapsed"]]; reps <- 0
while (proc.time()[["elapsed"]] - t0 < budget / 5 || reps < 3) { one(); reps <- reps + 1 }
best <- Inf
for (b in 1:5) {
  t0 <- proc.time()[["elapsed"]]
  for (i in 1:reps) one()
  best <- min(best, (proc.time()[["elapsed"]] - t0) / reps)
}
write.csv(data.frame(w = weights(cal)), args[4], row.names = FALSE)
cat("PERCALL", best, reps, "\n")
"""


def r_calibrate(frame, names, targets, seconds):
    """(seconds per call of R survey's calibrate, its weights), or None
    without Rscript."""
    import shutil
    if shutil.which("Rscript") is None:
        return None
    total = float(frame["w"].sum())
    rows = [("(Intercept)", total)]
    for m in names:
        # R's factors hold the categories present (an absent one has target 0),
        # its model matrix drops the first
        present = set(frame[m].unique())
        rows += [(f"{m}{c}", total * s) for c, s in sorted(targets[m].items()) if c in present][1:]
    with tempfile.TemporaryDirectory() as tmp:
        data, pop, out, script = (os.path.join(tmp, f) for f in ("d.csv", "pop.csv", "w.csv", "cal.R"))
        frame[names + ["w"]].to_csv(data, index=False)
        with open(pop, "w") as f:
            f.write("name,total\n" + "".join(f'"{k}",{v!r}\n' for k, v in rows))
        with open(script, "w") as f:
            f.write(R_CALIBRATE)
        proc = subprocess.run(["Rscript", script, data, pop, str(seconds), out], capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(proc.stderr)
        per_call = float(proc.stdout.split("PERCALL")[1].split()[0])
        return per_call, np.loadtxt(out, delimiter=",", skiprows=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--before", required=True, help="the other copy's package folder (…/tallowmere)")
    ap.add_argument("--sizes", default="200,2000,20000")
    ap.add_argument("--large", default="1e6", help="sizes timed with --large-repeats calls ('' for none)")
    ap.add_argument("--repeats", type=int, default=400)
    ap.add_argument("--large-repeats", type=int, default=40)
    ap.add_argument("--r-seconds", type=float, default=3.0, help="R's calls per batch: about this many "
                    "seconds over the 5 batches (0: no R)")
    ap.add_argument("--imports", type=int, default=7)
    ap.add_argument("--method", default="raking")
    args = ap.parse_args()
    build = os.path.abspath(args.build_dir)
    after_dir = os.path.join(ROOT, "python")
    before_dir = os.path.dirname(os.path.abspath(args.before))
    sys.path[:0] = [build, after_dir]
    import _tallowmere
    import tallowmere as after
    before = load_as("tallowmere_before", os.path.abspath(args.before))

    print(f"per call, {args.method}, pandas frame of categorical columns, median of {args.repeats} "
          f"({args.large_repeats} at {args.large or 'no larger n'}); raw module on int32 codes made "
          "beforehand, and on the categoricals' own 1-byte codes (which its argument conversion widens)")
    print("| n | raw module ms | raw, 1-byte codes ms | package ms | package before ms | package - raw ms "
          "| before - raw ms | package / raw | before / raw | weights | R calibrate ms | R / package "
          "| R vs ours, max rel. diff |")
    print("|--:|--:|--:|--:|--:|--:|--:|--:|--:|:--|--:|--:|--:|")
    sizes = [(int(float(s)), args.repeats) for s in args.sizes.split(",") if s]
    sizes += [(int(float(s)), args.large_repeats) for s in args.large.split(",") if s]
    for n, repeats in sizes:
        frame, names, targets = survey_frame(n)
        codes = [frame[m].cat.codes.to_numpy().astype(np.int32) for m in names]
        narrow = [frame[m].array.codes for m in names]
        counts = [len(targets[m]) for m in names]
        shares = [np.array(list(targets[m].values())) for m in names]
        w = frame["w"].to_numpy()
        params = {"algorithm": int(after.Method.from_name(args.method)), "max_weight": math.inf}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            raw, raw8, new, old = timed([
                lambda: _tallowmere.calibrate(n, len(codes), w, codes, counts, shares, params),
                lambda: _tallowmere.calibrate(n, len(narrow), w, narrow, counts, shares, params),
                lambda: after.calibrate(frame, targets, weights="w", method=args.method),
                lambda: before.calibrate(frame, targets, weights="w", method=args.method)], repeats)
            wn = after.calibrate(frame, targets, weights="w", method=args.method).weights.to_numpy()
            wo = before.calibrate(frame, targets, weights="w", method=args.method).weights.to_numpy()
        same = hashlib.sha256(wn.tobytes()).hexdigest() == hashlib.sha256(wo.tobytes()).hexdigest()
        r = r_calibrate(frame, names, targets, args.r_seconds) if args.r_seconds > 0 and n <= 20000 else None
        r_cols = "| | | |"
        if r is not None:
            diff = float(np.max(np.abs(r[1] - wn) / wn))
            r_cols = f"| {r[0] * 1e3:.2f} | {r[0] / new:.0f}x | {diff:.1e} |"
        print(f"| {n:,} | {raw * 1e3:.3f} | {raw8 * 1e3:.3f} | {new * 1e3:.3f} | {old * 1e3:.3f} "
              f"| {(new - raw) * 1e3:.3f} | {(old - raw) * 1e3:.3f} | {new / raw:.2f}x | {old / raw:.2f}x "
              f"| {'SHA-256 equal' if same else 'DIFFER'} {r_cols}")

    print(f"\nimport tallowmere in a fresh interpreter, median of {args.imports}")
    print("| package | import tallowmere s (wall) | cumulative -X importtime s | in importlib.metadata s "
          "| importlib.metadata loaded |")
    print("|:--|--:|--:|--:|:--|")
    for label, parent in (("this tree", after_dir), ("before", before_dir)):
        walls, cums, metas, loaded = [], [], [], False
        for _ in range(args.imports):
            wall, flag, cum = child(parent, build, IMPORT_CHILD, importtime=True)
            walls.append(wall)
            cums.append(cum.get("tallowmere", float("nan")))
            metas.append(cum.get("importlib.metadata", 0.0))
            loaded |= flag
        print(f"| {label} | {statistics.median(walls):.4f} | {statistics.median(cums):.4f} "
              f"| {statistics.median(metas):.4f} | {'yes' if loaded else 'no'} |")

    try:
        import duckdb  # noqa: F401
    except ImportError:
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "survey.parquet")
        duckdb.connect().execute(
            "COPY (SELECT CAST(range % 3 AS VARCHAR) AS a, CASE WHEN range % 5 < 2 THEN 'x' ELSE 'y' END AS b, "
            f"1.0 + (range % 100) / 50.0 AS w FROM range(100000)) TO '{path}' (FORMAT parquet)")
        print(f"\ntallowmere.duckdb.calibrate on a Parquet file of 100,000 rows, 6 cells, in a fresh "
              f"interpreter, median of {args.imports}")
        print("| package | calibrate s | pandas imported |")
        print("|:--|--:|:--|")
        for label, parent in (("this tree", after_dir), ("before", before_dir)):
            runs = [child(parent, build, DUCKDB_CHILD, path) for _ in range(args.imports)]
            print(f"| {label} | {statistics.median(r[0] for r in runs):.4f} "
                  f"| {'yes' if any(r[1] for r in runs) else 'no'} |")


if __name__ == "__main__":
    main()
