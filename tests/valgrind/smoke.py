"""Memcheck smoke run: every method id on the example survey, bounded and
unbounded, plus the design effect, through the extension module."""

import csv
import json
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))
build = os.environ.get("TALLOWMERE_BUILD_DIR")
if build:
    sys.path.insert(0, os.path.abspath(build))
import _tallowmere  # noqa: E402


def load(limit=1500):
    with open(os.path.join(root, "examples", "targets.json")) as f:
        targets = json.load(f)
    with open(os.path.join(root, "examples", "survey.csv"), newline="") as f:
        rows = list(csv.DictReader(f))[:limit]
    weights = np.array([float(r["base_weight"]) for r in rows])
    codes, shares = [], []
    for name, table in targets.items():
        labels = list(table)
        index = {label: j for j, label in enumerate(labels)}
        codes.append(np.array([index.get(r[name], -1) for r in rows], dtype=np.int32))
        shares.append(np.array([table[label] for label in labels]))
    return weights, codes, shares


def main():
    weights, codes, shares = load()
    n, K = len(weights), len(codes)
    cats = [len(s) for s in shares]
    for algorithm in (0, 1, 3, 4, 5, 6, 8, 9, 10, 11):
        for settings in ({}, {"min_weight": 0.3, "max_weight": 3.0, "bounds_mode": 1},
                         {"accelerate": 1, "max_weight": float("inf")}):
            params = dict(settings, algorithm=algorithm, inner_max_iter=200)
            status, w, res = _tallowmere.calibrate(n, K, weights, codes, cats, shares, params)
            assert 0 <= status <= 5, (algorithm, status)
            if status in (0, 4, 5):
                assert np.all(np.isfinite(w)), (algorithm, settings)
    deff = _tallowmere._design_effect(weights)
    assert np.isfinite(deff["deff_K"])
    print("memcheck smoke: done")


if __name__ == "__main__":
    main()
