"""The automatic choice on bounded many-margin problems whose targets the
bounds allow (checked with SciPy's linprog on the cells): status 0 and every
weight inside the bounds."""

import numpy as np
import pytest
from scipy.optimize import linprog
from scipy.sparse import csr_matrix, vstack

import _tallowmere as tlm
from reference import many_margin_survey

MAX_WEIGHT = 3.0


def problem(n, K, seed, correlated):
    """Many margins with targets tilted by 0.7 to 1.4 from the sample shares."""
    return many_margin_survey(n, K, seed, correlated, loadings=(0.7, 0.7), concentration=2.0, spread=0.5,
                              code_effect=0.0, tilt=(0.7, 1.4))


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


def skewed_problem(n, K, seed, tilt_top):
    """Many margins of 2 to 12 categories, half of them tied to a latent
    score that also drives the initial weights, and targets tilted from the
    sample shares by a factor of up to tilt_top (the target ratio is far
    above 5, so the choice runs ORIS with acceleration)."""
    rng = np.random.default_rng(seed)
    cats = [2 + (7 * k) % 11 for k in range(K)]
    latent = rng.normal(size=n)
    codes = []
    for k, C in enumerate(cats):
        if k % 2:
            score = 0.6 * latent + 0.8 * rng.normal(size=n)
            c = np.searchsorted(np.quantile(score, np.sort(rng.uniform(0.05, 0.95, C - 1))), score)
        else:
            c = rng.choice(C, size=n, p=rng.dirichlet(np.full(C, 1.5)))
        codes.append(c.astype(np.int32))
    w = np.exp(rng.normal(0, 0.6, n) + 0.3 * latent)
    targets = []
    for k, C in enumerate(cats):
        tilt = np.linspace(1.0, tilt_top, C)
        t = np.bincount(codes[k], minlength=C) / n * (tilt if k % 2 else tilt[::-1])
        targets.append(t / t.sum())
    return w, codes, cats, targets


# Targets the bounds allow with room: linprog finds cell masses meeting them
# under 0.95 x max_weight.
SKEWED = [(10_000, K, seed, top) for K in (10, 14, 20) for seed, top in ((0, 2.0), (3, 2.3))] + [
    (20_000, 10, 2, 2.6)]


@pytest.mark.parametrize("n,K,seed,tilt_top", SKEWED)
def test_automatic_choice_meets_skewed_targets_on_many_margins(n, K, seed, tilt_top):
    w, codes, cats, targets = skewed_problem(n, K, seed, tilt_top)
    if not attainable(codes, cats, targets, n, 0.95 * MAX_WEIGHT):
        pytest.skip("the bounds do not allow these targets with room")
    t_all = np.concatenate(targets)
    assert t_all.max() / t_all[t_all > 1e-12].min() > 5
    status, out, res = tlm.calibrate(n, K, w, codes, cats, targets,
                                     {"algorithm": 0, "max_weight": MAX_WEIGHT, "bounds_mode": 1})
    assert status == 0, res["message"]
    assert res["n_bounds_violated"] == 0
    assert np.max(out) <= MAX_WEIGHT * (1 + 1e-12)
    assert np.min(out) >= 0
    total = out.sum()
    for c, C, t in zip(codes, cats, targets):
        np.testing.assert_allclose(np.bincount(c, weights=out, minlength=C) / total, t, atol=1e-6)


# Targets at or past what max_weight allows (linprog: met at 3.0 only, or not
# at all): accelerated ORIS and plain ORIS stop short, and the newton_kl retry,
# which ignores the bounds while it iterates, ends further off with weights
# outside them. The automatic choice keeps the run that came closer.
@pytest.mark.parametrize("n,K,seed,tilt_top", [(10_000, 14, 2, 2.6), (10_000, 14, 1, 2.6)])
def test_automatic_choice_keeps_the_run_a_failed_retry_does_not_beat(n, K, seed, tilt_top):
    w, codes, cats, targets = skewed_problem(n, K, seed, tilt_top)
    settings = {"max_weight": MAX_WEIGHT, "bounds_mode": 1}
    logged = []
    status, out, res = tlm.calibrate(n, K, w, codes, cats, targets,
                                     dict(settings, algorithm=0, verbose=1), logged.append)
    _, _, alone = tlm.calibrate(n, K, w, codes, cats, targets, dict(settings, algorithm=11))
    assert alone["status"] != 0 and alone["n_bounds_violated"] > 0
    assert any("retrying with newton_kl" in line for line in logged)
    assert status in (1, 4, 5) and res["algorithm_used"] == res["first_algorithm"] == 1
    assert f"kept: the newton_kl retry ended with status {alone['status']} " in res["message"]
    assert res["retry_status"] == alone["status"]
    assert res["n_bounds_violated"] == 0 and out.max() <= MAX_WEIGHT * (1 + 1e-12)
    total = out.sum()
    err = max(np.abs(np.bincount(c, weights=out, minlength=C) / total - t).max()
              for c, C, t in zip(codes, cats, targets))
    assert err == pytest.approx(res["max_error"], rel=1e-9, abs=1e-15)
    assert err < alone["max_error"]
