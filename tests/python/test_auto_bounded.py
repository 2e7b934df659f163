"""The automatic choice on bounded many-margin problems whose targets the
bounds allow (checked with SciPy's linprog on the cells): status 0 and every
weight inside the bounds."""

import numpy as np
import pytest
from scipy.optimize import linprog
from scipy.sparse import csr_matrix, vstack

import _tallowmere as tlm

MAX_WEIGHT = 3.0


def problem(n, K, seed, correlated):
    rng = np.random.default_rng(seed)
    cats = [3 + (5 * k) % 10 for k in range(K)]
    latent = rng.normal(size=n)
    codes = []
    for C in cats:
        if correlated:
            score = 0.7 * latent + 0.7 * rng.normal(size=n)
            c = np.searchsorted(np.quantile(score, np.sort(rng.uniform(0.05, 0.95, C - 1))), score)
        else:
            c = rng.choice(C, size=n, p=rng.dirichlet(np.full(C, 2.0)))
        codes.append(c.astype(np.int32))
    w = np.exp(rng.normal(0, 0.5, n))
    targets = []
    for k, C in enumerate(cats):
        t = np.bincount(codes[k], minlength=C) / n * np.linspace(0.7, 1.4, C)[:: (-1) ** k]
        targets.append(t / t.sum())
    return w, codes, cats, targets


def attainable(codes, cats, targets, n, max_weight):
    """Cell masses in [0, max_weight x count] meeting every category total."""
    key = np.zeros(n, dtype=np.int64)
    for c, C in zip(codes, cats):
        key = key * (C + 1) + c
    _, cell, count = np.unique(key, return_inverse=True, return_counts=True)
    M = len(count)
    rows = [csr_matrix((np.ones(n), (c, cell)), shape=(C, M)) for c, C in zip(codes, cats)]
    for A in rows:
        A.data[:] = 1.0  # one entry per (category, cell)
    res = linprog(np.zeros(M), A_eq=vstack(rows), b_eq=np.concatenate(targets) * n,
                  bounds=np.c_[np.zeros(M), max_weight * count], method="highs")
    return res.status == 0


CASES = [(3000, K, seed, corr) for K in (10, 12, 15) for seed in (0, 1) for corr in (False, True)]


@pytest.mark.parametrize("n,K,seed,correlated", CASES)
def test_automatic_choice_meets_attainable_targets_inside_the_bounds(n, K, seed, correlated):
    w, codes, cats, targets = problem(n, K, seed, correlated)
    if not attainable(codes, cats, targets, n, MAX_WEIGHT):
        pytest.skip("the bounds do not allow these targets")
    status, out, res = tlm.calibrate(n, K, w, codes, cats, targets,
                                     {"algorithm": 0, "max_weight": MAX_WEIGHT, "bounds_mode": 1})
    assert status == 0, res["message"]
    assert np.max(out) <= MAX_WEIGHT * (1 + 1e-12)
    assert np.min(out) >= 0
    total = out.sum()
    for c, C, t in zip(codes, cats, targets):
        np.testing.assert_allclose(np.bincount(c, weights=out, minlength=C) / total, t, atol=1e-6)
