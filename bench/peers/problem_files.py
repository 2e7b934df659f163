"""On-disk form of a benchmark problem, shared by compare.py and the Python
runners (the R runners read the same files with readBin).

A problem directory holds
  meta.json    n, K, cat_counts, targets, family, max_weight
  weights.f64  the n initial weights, little-endian float64
  codes.i32    the K x n category codes, margin after margin, int32
  meta.txt     the same as meta.json in plain lines for R: "n K", the
               category counts, the max weight ("Inf" when unbounded), then
               one line of targets per margin; with numeric auxiliaries four
               more lines: J, the J population totals, the population size
               N, and the g-bounds "lo hi" on w / d ("0 Inf" when unbounded)
  numeric.f64  (with numeric auxiliaries) the J x n values, column after
               column, little-endian float64
A runner writes its calibrated weights as float64 in the same layout as
weights.f64.
"""

import json
import os

import numpy as np


def write_problem(directory, weights, codes, cat_counts, targets, family, max_weight, numeric=None):
    """numeric: None, or a dict with "columns" (J arrays of n values),
    "totals" (J population totals), "population" (N) and "g_bounds" (lo, hi)."""
    os.makedirs(directory, exist_ok=True)
    n = int(weights.size)
    np.ascontiguousarray(weights, dtype="<f8").tofile(os.path.join(directory, "weights.f64"))
    np.ascontiguousarray(np.stack(codes), dtype="<i4").tofile(os.path.join(directory, "codes.i32"))
    meta = {
        "n": n,
        "K": len(cat_counts),
        "cat_counts": [int(c) for c in cat_counts],
        "targets": [[float(x) for x in t] for t in targets],
        "family": family,
        # JSON has no infinity; null means unbounded
        "max_weight": None if not np.isfinite(max_weight) else float(max_weight),
    }
    if numeric is not None:
        np.ascontiguousarray(np.stack(numeric["columns"]), dtype="<f8").tofile(
            os.path.join(directory, "numeric.f64"))
        lo, hi = numeric["g_bounds"]
        meta.update({"J": len(numeric["columns"]), "numeric_totals": [float(t) for t in numeric["totals"]],
                     "population": float(numeric["population"]),
                     "g_bounds": [float(lo), None if not np.isfinite(hi) else float(hi)]})
    with open(os.path.join(directory, "meta.json"), "w") as f:
        json.dump(meta, f)
    with open(os.path.join(directory, "meta.txt"), "w") as f:
        f.write(f"{n} {len(cat_counts)}\n")
        f.write(" ".join(str(int(c)) for c in cat_counts) + "\n")
        f.write(("Inf" if meta["max_weight"] is None else repr(meta["max_weight"])) + "\n")
        for t in targets:
            f.write(" ".join(repr(float(x)) for x in t) + "\n")
        if numeric is not None:
            f.write(f"{meta['J']}\n")
            f.write(" ".join(repr(t) for t in meta["numeric_totals"]) + "\n")
            f.write(repr(meta["population"]) + "\n")
            f.write(f"{lo!r} " + ("Inf" if meta["g_bounds"][1] is None else repr(meta["g_bounds"][1])) + "\n")


def read_problem(directory):
    with open(os.path.join(directory, "meta.json")) as f:
        meta = json.load(f)
    n, K = meta["n"], meta["K"]
    weights = np.fromfile(os.path.join(directory, "weights.f64"), dtype="<f8", count=n)
    codes = np.fromfile(os.path.join(directory, "codes.i32"), dtype="<i4", count=n * K).reshape(K, n)
    meta["targets"] = [np.asarray(t, dtype=float) for t in meta["targets"]]
    if meta["max_weight"] is None:
        meta["max_weight"] = float("inf")
    if meta.get("J"):
        J = meta["J"]
        meta["numeric"] = list(np.fromfile(os.path.join(directory, "numeric.f64"), dtype="<f8",
                                           count=n * J).reshape(J, n))
        if meta["g_bounds"][1] is None:
            meta["g_bounds"][1] = float("inf")
    return meta, weights, [codes[k] for k in range(K)]


def read_weights(path, n):
    return np.fromfile(path, dtype="<f8", count=n)


def write_weights(path, weights):
    np.ascontiguousarray(weights, dtype="<f8").tofile(path)
