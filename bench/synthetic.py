"""Synthetic survey problems shared by the benchmarks.

K = 5 margins with 2, 4, 5, 6 and 10 categories (2400 cells), lognormal
initial weights that are correlated with the categories, and population
targets that differ from the sample shares, so that every method has real
adjustment to do.

family "unbounded": moderate targets, no binding weight bounds.
family "bounded":   skewed targets with max_weight = 3, so that the bounds bind.
"""

import numpy as np

CAT_COUNTS = (2, 4, 5, 6, 10)


def make_problem(n, family="unbounded", seed=20261218, cat_counts=CAT_COUNTS):
    rng = np.random.default_rng(seed)
    codes = []
    for C in cat_counts:
        p = rng.dirichlet(np.full(C, 3.0))
        codes.append(rng.choice(C, size=n, p=p).astype(np.int32))
    # weights depend on the first two margins, so the sample shares are off
    log_w = rng.normal(0.0, 0.6, n) + 0.25 * codes[0] - 0.1 * codes[1]
    weights = np.exp(log_w)
    targets = []
    for k, C in enumerate(cat_counts):
        sample = np.bincount(codes[k], minlength=C) / n
        if family == "bounded":
            tilt = np.linspace(1.0, 4.0, C) ** 1.5
        else:
            tilt = np.linspace(0.8, 1.25, C)
        t = sample * tilt[::-1] if k % 2 else sample * tilt
        targets.append(t / t.sum())
    params = {"max_weight": 3.0} if family == "bounded" else {"max_weight": float("inf")}
    return weights, codes, list(cat_counts), targets, params


def floor_pass(weights, codes, cat_counts):
    """Reads every input once: one weighted bincount per margin."""
    return [np.bincount(c, weights=weights, minlength=C) for c, C in zip(codes, cat_counts)]


def max_share_error(weights, codes, cat_counts, targets):
    total = weights.sum()
    err = 0.0
    for c, C, t in zip(codes, cat_counts, targets):
        valid = c >= 0
        s = np.bincount(c[valid], weights=weights[valid], minlength=C) / total
        err = max(err, float(np.max(np.abs(s - t))))
    return err
