"""Properties over seeded random problems: a converged result meets its
targets and its fields describe the returned weights, for every method and
bound mode; the answer does not depend on the scale of the weights; and the
relations any calibration to the Kullback-Leibler point satisfies (shuffled
rows, reordered margins, relabelled categories, a repeated or a trivial
margin, a split respondent, calibrating the result again)."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import all_metrics, max_share_error

METHODS = (0, 1, 3, 4, 5, 6, 8, 9, 10, 11)
KL_METHODS = (0, 1, 3, 11)
METRIC_KEYS = ("max_error", "mean_error", "kl", "chi2", "grake_norm")
TIGHT = {"tol_abs": 1e-9, "absolute_tol": 1e-9, "pct_tol": 0.0, "inner_max_iter": 5000, "outer_max_iter": 100}


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), np.asarray(w, dtype=float), codes, cats, targets, params)


def problem(seed, missing=0.0):
    """n observations, 1-4 margins of 2-5 categories with codes tied to a
    common factor, skewed weights, and targets that tilt the sample shares
    (among the valid observations) so that they can be met without bounds."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(20, 400))
    K = int(rng.integers(1, 5))
    cats = [int(c) for c in rng.integers(2, 6, K)]
    w = rng.lognormal(0.0, 0.5, n)
    base = rng.random(n)
    codes = []
    for C in cats:
        u = 0.5 * base + 0.5 * rng.random(n)
        c = np.minimum((u * C).astype(np.int32), C - 1)
        if missing > 0:
            drop = rng.random(n) < missing
            drop[np.flatnonzero(~drop)[:C]] = False
            c = np.where(drop, -1, c).astype(np.int32)
        codes.append(c)
    targets = []
    for c, C in zip(codes, cats):
        valid = c >= 0
        share = np.bincount(c[valid], minlength=C) / valid.sum()
        t = share * rng.uniform(0.7, 1.4, C)
        targets.append(t / t.sum())
    return w, codes, cats, targets


BOUNDS = {
    "none": {"max_weight": float("inf")},
    "default": {},
    "binding": {"min_weight": 0.3, "max_weight": 2.5},
}


def tolerance_met(params):
    """The error a converged run must reach: absolute_tol when it alone
    decides, else the 0.01 guard of rule-only acceptance."""
    if params.get("pct_tol", 0.001) <= 0 and params.get("absolute_tol", 0) > 0:
        return params["absolute_tol"] * (1 + 1e-6) + 1e-13
    return 0.01


def check_truthful(w, codes, cats, targets, params):
    status, out, res = run(w, codes, cats, targets, params)
    assert status == res["status"]
    if status != 0:
        return status, out
    assert np.all(np.isfinite(out)), res["message"]
    err = max_share_error(out, codes, cats, targets)
    assert err <= tolerance_met(params), (res["message"], err)
    m = all_metrics(out, codes, cats, targets)
    for key in METRIC_KEYS:
        assert res[key] == pytest.approx(m[key], rel=1e-9, abs=1e-12), (key, res["message"])
    lo, hi = params.get("min_weight", 0.0), params.get("max_weight", 5.0)
    outside = (out < lo - 1e-12 * max(1.0, abs(lo))) | (out > hi + 1e-12 * max(1.0, abs(hi)))
    assert res["n_bounds_violated"] == np.count_nonzero(outside)
    return status, out


@pytest.mark.parametrize("bounds", sorted(BOUNDS))
@pytest.mark.parametrize("block", range(4))
def test_a_converged_result_describes_its_weights(bounds, block):
    # 4 blocks x 15 problems = 60 problems per bound setting, 180 in all, each
    # run by every method in every bounds_mode, tight and with defaults.
    converged = 0
    for seed in range(15 * block, 15 * block + 15):
        w, codes, cats, targets = problem(seed, missing=0.05 if seed % 3 == 0 else 0.0)
        for algorithm in METHODS:
            for mode in (0, 1, 2):
                for settings in (TIGHT, {}):
                    params = dict(settings, algorithm=algorithm, bounds_mode=mode, **BOUNDS[bounds])
                    status, _ = check_truthful(w, codes, cats, targets, params)
                    converged += status == 0
    assert converged > 0


# Tight tolerances: two runs agree to about the error they stop at.
RELATION_SETTINGS = {
    "none": dict(TIGHT, tol_abs=1e-12, absolute_tol=1e-12, max_weight=float("inf")),
    "binding": dict(TIGHT, tol_abs=1e-12, absolute_tol=1e-12, min_weight=0.3, max_weight=2.5),
}


@pytest.mark.parametrize("algorithm", KL_METHODS)
@pytest.mark.parametrize("bounds", ["none", "binding"])
def test_the_scale_of_the_weights_changes_nothing(algorithm, bounds):
    for seed in range(100, 130):
        w, codes, cats, targets = problem(seed, missing=0.05 if seed % 2 else 0.0)
        for mode in (0, 1, 2):
            params = dict(RELATION_SETTINGS[bounds], algorithm=algorithm, bounds_mode=mode)
            st, out, _ = run(w, codes, cats, targets, params)
            for factor in (10.0, 1234.5):
                st2, out2, _ = run(w * factor, codes, cats, targets, params)
                assert st2 == st, (seed, mode, factor)
                if st == 0:  # other endings may hand back the caller's own weights
                    np.testing.assert_allclose(out2, out, rtol=1e-9, atol=0, err_msg=f"{seed} {mode} {factor}")


# ------------------------------------------------------------ relations

def converged(w, codes, cats, targets, params):
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    return out


def relabel(codes, cats, targets, rng):
    new_codes, new_targets = [], []
    for c, C, t in zip(codes, cats, targets):
        perm = rng.permutation(C)
        new_codes.append(np.where(c >= 0, perm[np.maximum(c, 0)], -1).astype(np.int32))
        t2 = np.empty(C)
        t2[perm] = t
        new_targets.append(t2)
    return new_codes, new_targets


@pytest.mark.parametrize("algorithm", KL_METHODS)
@pytest.mark.parametrize("bounds", sorted(RELATION_SETTINGS))
@pytest.mark.parametrize("missing", [0.0, 0.05])
def test_relations_of_the_kl_point(algorithm, bounds, missing):
    params = dict(RELATION_SETTINGS[bounds], algorithm=algorithm)
    tested = 0
    for seed in range(200, 212):
        w, codes, cats, targets = problem(seed, missing=missing)
        status, base, res = run(w, codes, cats, targets, params)
        if status != 0:
            continue  # bounds that cannot be met: nothing to relate
        tested += 1
        rng = np.random.default_rng(seed)
        n = len(w)

        perm = rng.permutation(n)
        out = converged(w[perm], [c[perm] for c in codes], cats, targets, params)
        np.testing.assert_allclose(out, base[perm], rtol=1e-9, atol=0, err_msg=f"rows {seed}")

        order = rng.permutation(len(cats))
        out = converged(w, [codes[k] for k in order], [cats[k] for k in order], [targets[k] for k in order], params)
        np.testing.assert_allclose(out, base, rtol=1e-9, atol=0, err_msg=f"margins {seed}")

        c2, t2 = relabel(codes, cats, targets, rng)
        out = converged(w, c2, cats, t2, params)
        np.testing.assert_allclose(out, base, rtol=1e-9, atol=0, err_msg=f"labels {seed}")

        out = converged(w, codes + [codes[0].copy()], cats + [cats[0]], targets + [targets[0]], params)
        np.testing.assert_allclose(out, base, rtol=1e-9, atol=0, err_msg=f"repeated margin {seed}")

        out = converged(w, codes + [np.zeros(n, np.int32)], cats + [1], targets + [np.array([1.0])], params)
        np.testing.assert_allclose(out, base, rtol=1e-9, atol=0, err_msg=f"one-category margin {seed}")

        again = converged(base, codes, cats, targets, params)
        np.testing.assert_allclose(again, base, rtol=1e-9, atol=0, err_msg=f"recalibrated {seed}")

        if bounds == "none":
            # Observation 0 split into two halves: n grows by one, so the
            # weights (mean 1) compare after the factor n / (n + 1).
            w2 = np.concatenate([[w[0] / 2, w[0] / 2], w[1:]])
            codes2 = [np.concatenate([[c[0], c[0]], c[1:]]).astype(np.int32) for c in codes]
            out = converged(w2, codes2, cats, targets, params) * n / (n + 1)
            assert out[0] == pytest.approx(out[1], rel=1e-12)
            np.testing.assert_allclose(np.concatenate([[out[0] + out[1]], out[2:]]), base, rtol=1e-9, atol=0,
                                       err_msg=f"split {seed}")
    # newton_kl ignores the bounds and refuses weights of which more than 5 %
    # fall outside them, so binding bounds leave it few problems to relate.
    assert tested >= (1 if algorithm == 11 and bounds == "binding" else 3)
