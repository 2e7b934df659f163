"""Independent reference computations for the tests: plain NumPy loops over
observations, written without reference to the library's code."""

import numpy as np


def shares(w, codes, cat_counts):
    """Weighted share of every category of every margin (missing codes count
    in the total only)."""
    total = w.sum()
    out = []
    for c, C in zip(codes, cat_counts):
        valid = c >= 0
        out.append(np.bincount(c[valid], weights=w[valid], minlength=C) / total)
    return out


def max_share_error(w, codes, cat_counts, targets):
    return max(np.max(np.abs(s - t)) for s, t in zip(shares(w, codes, cat_counts), targets))


def ipf_fixed_point(w0, codes, cat_counts, targets, tol=1e-14, max_sweeps=200000):
    """Iterative proportional fitting over observations until every share is
    within tol of its target; weights rescaled to sum n."""
    w = np.asarray(w0, dtype=float).copy()
    n = w.size
    for _ in range(max_sweeps):
        for c, C, t in zip(codes, cat_counts, targets):
            tot = np.bincount(c, weights=w, minlength=C)
            factor = np.where(tot > 0, t * w.sum() / np.where(tot > 0, tot, 1.0), 1.0)
            w = w * factor[c]
        w *= n / w.sum()
        if max_share_error(w, codes, cat_counts, targets) < tol:
            return w
    raise AssertionError("reference IPF did not converge")


def random_survey(n, cat_counts, seed, skew=1.0, correlated=0.0):
    """n observations with skewed weights, codes per margin (optionally
    correlated with the first margin) and targets that need real adjustment."""
    rng = np.random.default_rng(seed)
    w = rng.lognormal(0.0, 0.5 * skew, n)
    base = rng.random(n)
    codes = []
    for C in cat_counts:
        own = rng.random(n)
        u = correlated * base + (1 - correlated) * own
        ranks = np.argsort(np.argsort(u))
        # unequal category sizes
        c = np.minimum((np.sqrt(ranks / n) * C).astype(np.int32), C - 1)
        codes.append(c)
    targets = []
    for c, C in zip(codes, cat_counts):
        sample = np.bincount(c, minlength=C) / n
        t = sample * np.linspace(1.5, 0.75, C)
        targets.append(t / t.sum())
    return w, codes, list(cat_counts), targets
