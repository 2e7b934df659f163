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


# Numeric auxiliaries: income-like lognormal columns that depend on some of
# the margins, so that meeting their totals moves the weights across cells.
NUMERIC_SHIFTS = (0.03, -0.02, 0.01)   # target total over the margin-raked total, minus 1
NUMERIC_G_BOUNDS = (0.6, 1.7)            # g = w / d, as R's calibrate(bounds = ) takes them


def numeric_columns(n, codes, J, seed=20270103):
    rng = np.random.default_rng(seed)
    cols = [
        # income: lognormal, rises with margin 0 and margin 2
        np.exp(10.0 + 0.15 * codes[0] + 0.05 * codes[2] + rng.normal(0.0, 0.8, n)),
        # hours: tighter, falls with margin 3
        np.exp(3.4 - 0.04 * codes[3] + 0.1 * codes[1] + rng.normal(0.0, 0.3, n)),
        # assets: heavy tail, correlated with income through margin 4
        np.exp(8.0 + 0.06 * codes[4] + rng.normal(0.0, 1.1, n)),
    ]
    return cols[:J]


def make_numeric_problem(n, J, bounded, seed=20261218):
    """K = 5 margins (the unbounded family's targets) plus J = 1..3 numeric
    columns with population totals. The population size N is the total
    initial weight, so the g-bounds are ratios to the initial weights as
    given. Totals: each column's total under the weights raked to the margins
    alone, moved by NUMERIC_SHIFTS, so that every distance reaches them
    (bounded: inside NUMERIC_G_BOUNDS).
    Returns weights, codes, cat_counts, share targets, the J columns, their
    totals, N and the g-bounds ((0, inf) when unbounded)."""
    from numpy_calibration import calibrate_g, model_matrix

    w, codes, cats, targets, _ = make_problem(n, "unbounded", seed=seed)
    xs = numeric_columns(n, codes, J)
    N = float(w.sum())
    X = model_matrix(codes, cats, [])
    pop = np.concatenate([[N]] + [t[1:] * N for t in targets])
    g, _ = calibrate_g(X, w, pop, "raking")
    raked = w * g
    totals = [float(np.dot(raked, x) * (1.0 + s)) for x, s in zip(xs, NUMERIC_SHIFTS)]
    bounds = NUMERIC_G_BOUNDS if bounded else (0.0, float("inf"))
    return w, codes, cats, targets, xs, totals, N, bounds
