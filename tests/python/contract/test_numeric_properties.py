"""Properties of calibrations with numeric auxiliaries over seeded random
problems: status 0 means every margin and numeric total is met within the
threshold and, with bounds enforced, every weight inside them (measured here
on the returned weights); the weights do not depend on the scale of the
initial weights, on the order of the rows or of the margins."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import max_share_error

M = tlm.methods
METHODS = ("greg", "raking", "newton_kl", "logit", "auto")
INF = float("inf")
# (bounds settings, bounds_on): none, the mean weight, the initial weight
BOUNDS = [
    ({"max_weight": INF}, 0),
    ({"min_weight": 0.4, "max_weight": 2.5, "bounds_mode": 1}, 0),
    ({"min_weight": 0.6, "max_weight": 1.6, "bounds_mode": 1}, 1),
    ({"min_weight": 0.9, "max_weight": 1.1, "bounds_mode": 1}, 1),
]
SEEDS = range(8)


def problem(seed):
    """n respondents, 1-3 margins and 1-3 numeric columns correlated with
    them, skewed weights, targets tilted from the sample's."""
    rng = np.random.default_rng(1000 + seed)
    n = int(rng.integers(60, 500))
    K = int(rng.integers(1, 4))
    J = int(rng.integers(1, 4))
    cats = [int(c) for c in rng.integers(2, 5, K)]
    w = rng.lognormal(0.0, 0.4, n)
    base = rng.random(n)
    codes = [np.minimum(((0.5 * base + 0.5 * rng.random(n)) * C).astype(np.int32), C - 1) for C in cats]
    targets = []
    for c, C in zip(codes, cats):
        t = np.bincount(c, minlength=C) / n * rng.uniform(0.85, 1.2, C)
        targets.append(t / t.sum())
    xs = [rng.gamma(2.0, 5.0, n) + 3 * base for _ in range(J)]
    means = [float(np.dot(w, x) / w.sum() * rng.uniform(0.95, 1.05)) for x in xs]
    return w, codes, cats, targets, xs, means


def run(w, codes, cats, targets, xs, means, params):
    return tlm.calibrate(len(w), len(cats), np.asarray(w, dtype=float), codes, cats, targets, params,
                         numeric=xs, numeric_means=means)


def numeric_error(w, xs, means):
    return max(abs(np.dot(w, x) - m * w.sum()) / np.dot(w, np.abs(x)) for x, m in zip(xs, means))


def params_of(method, bounds, bounds_on):
    p = dict(bounds, algorithm=M[method], bounds_on=bounds_on)
    if method == "logit" and not np.isfinite(p.get("max_weight", 5.0)):
        p["max_weight"] = 6.0
    return p


def inside(w, w0, params):
    lo, hi = params.get("min_weight", 0.0), params.get("max_weight", 5.0)
    if params["bounds_on"] == 1:
        r = w / (w0 * w.sum() / w0.sum())
    else:
        r = w / w.mean()
    return bool(np.all(r >= lo * (1 - 1e-9)) and np.all(r <= hi * (1 + 1e-9)))


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("bounds, bounds_on", BOUNDS)
def test_status_zero_means_every_target_met_inside_the_bounds(method, bounds, bounds_on):
    outcomes = []
    for seed in SEEDS:
        w0, codes, cats, targets, xs, means = problem(seed)
        params = params_of(method, bounds, bounds_on)
        status, w, res = run(w0, codes, cats, targets, xs, means, params)
        outcomes.append(status)
        assert status in (0, 2, 4, 5), res["message"]
        err = max(max_share_error(w, codes, cats, targets), numeric_error(w, xs, means))
        assert abs(res["max_error"] - err) <= 1e-9 + 1e-6 * err
        if status == 0:
            assert err <= 1e-6 * (1 + 1e-6), (seed, res["message"])
            if params.get("bounds_mode", 0):
                assert inside(w, w0, params), (seed, res["message"])
        else:
            assert res["message"]
    if not bounds.get("min_weight", 0) >= 0.9:
        assert outcomes.count(0) >= len(outcomes) // 2  # wide bounds: these problems are within reach


RELATIONS = ("scale", "rows", "margins")


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("relation", RELATIONS)
@pytest.mark.parametrize("bounds, bounds_on", BOUNDS[:3])
def test_weights_do_not_depend_on_scale_row_order_or_margin_order(method, relation, bounds, bounds_on):
    compared = 0
    for seed in SEEDS:
        w0, codes, cats, targets, xs, means = problem(seed)
        params = params_of(method, bounds, bounds_on)
        status, w, _ = run(w0, codes, cats, targets, xs, means, params)
        if status != 0:
            continue
        if relation == "scale":
            s2, w2, _ = run(w0 * 37.5, codes, cats, targets, xs, means, params)
            back = w2
        elif relation == "rows":
            perm = np.random.default_rng(seed).permutation(len(w0))
            s2, w2, _ = run(w0[perm], [c[perm] for c in codes], cats, targets, [x[perm] for x in xs],
                            means, params)
            back = np.empty_like(w2)
            back[perm] = w2
        else:
            order = list(range(len(cats)))[::-1]
            xo = list(range(len(xs)))[::-1]
            s2, w2, _ = run(w0, [codes[k] for k in order], [cats[k] for k in order],
                            [targets[k] for k in order], [xs[j] for j in xo], [means[j] for j in xo], params)
            back = w2
        assert s2 == 0
        np.testing.assert_allclose(back, w, rtol=1e-7, atol=0)
        compared += 1
    assert compared >= len(SEEDS) // 2
