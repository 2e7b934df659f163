"""Calibrates the bundled example survey to its population targets and prints,
per margin and category, the weighted share before, the target and the share
after, then a summary of the run.

    python examples/calibrate_survey.py
"""

import csv
import json
import os

import numpy as np

import _tallowmere

HERE = os.path.dirname(os.path.abspath(__file__))
STATUS_WORDS = {0: "converged", 1: "not converged", 2: "infeasible", 3: "invalid input",
                4: "budget exhausted", 5: "stalled"}
ALGORITHMS = {1: "oris", 3: "raking", 4: "sinkhorn", 5: "chebyshev", 6: "greg", 8: "oris_soft",
              9: "greenkhorn", 10: "logit", 11: "newton_kl"}


def load():
    with open(os.path.join(HERE, "targets.json")) as f:
        targets = json.load(f)
    with open(os.path.join(HERE, "survey.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    weights = np.array([float(r["base_weight"]) for r in rows])
    margins = []
    for name, shares in targets.items():
        labels = list(shares)
        index = {label: j for j, label in enumerate(labels)}
        codes = np.array([index.get(r[name], -1) for r in rows], dtype=np.int32)
        margins.append((name, labels, codes, np.array([shares[l] for l in labels])))
    return weights, margins


def weighted_shares(w, codes, count):
    valid = codes >= 0
    return np.bincount(codes[valid], weights=w[valid], minlength=count) / w.sum()


def main():
    weights, margins = load()
    n, K = len(weights), len(margins)
    status, calibrated, res = _tallowmere.calibrate(
        n, K, weights,
        [m[2] for m in margins], [len(m[1]) for m in margins], [m[3] for m in margins],
        {})  # automatic choice of method

    print(f"{'margin':<10} {'category':<11} {'before':>7} {'target':>7} {'after':>7}")
    for name, labels, codes, targets in margins:
        before = weighted_shares(weights, codes, len(labels))
        after = weighted_shares(calibrated, codes, len(labels))
        for j, label in enumerate(labels):
            print(f"{name:<10} {label:<11} {before[j]:7.4f} {targets[j]:7.4f} {after[j]:7.4f}")
    print()
    print(f"algorithm:  {ALGORITHMS.get(res['algorithm_used'], res['algorithm_used'])}")
    print(f"status:     {status} ({STATUS_WORDS.get(status, '?')})")
    print(f"iterations: {res['iterations']}")
    print(f"max error:  {res['max_error']:.2e}")
    print(f"weights:    {calibrated.min():.3f} to {calibrated.max():.3f} "
          f"(mean {calibrated.mean():.3f}, n = {n}); "
          f"{res['n_bounds_violated']} outside the default bounds [0, 5]")


if __name__ == "__main__":
    main()
