"""greenkhorn (plain and accelerated) and sinkhorn against independent
references: the IPF fixed point, the exact projections with missing codes,
the bounded Kullback-Leibler point on the cells; scale of the input weights;
boxes that cannot hold the targets."""

import numpy as np
import pytest
from scipy.optimize import brentq

import _tallowmere as tlm
from kl_projection import (bounded_reference, boxes_feasible, cells_of, exact_projection_ipf,
                           valid_share_error)
from reference import handed_back, ipf_fixed_point, random_survey

METHODS = {
    "greenkhorn": {"algorithm": 9},
    "greenkhorn_sraa": {"algorithm": 9, "accelerate": 1},
    "sinkhorn": {"algorithm": 4},
}
TIGHT = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-11, "inner_max_iter": 20000}


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)


def with_missing(codes, rate, seed):
    rng = np.random.default_rng(seed)
    return [np.where(rng.random(c.size) < rate, -1, c).astype(np.int32) for c in codes]


def binding_bounds(w, codes, point):
    """Bounds that bind at the cells of an unbounded point: 1.2 x its
    smallest and 0.8 x its largest cell-mean weight."""
    cell, _, counts, _ = cells_of(w, codes)
    mean = np.bincount(cell, weights=point) / counts
    return 1.2 * mean.min(), 0.8 * mean.max()


def cell_masses(w, codes, out):
    cell, _, _, _ = cells_of(w, codes)
    return np.bincount(cell, weights=out)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("cats, correlated", [((2, 4, 5), 0.0), ((3, 4, 5, 3, 4), 0.9)])
def test_unbounded_runs_reach_the_ipf_fixed_point(method, cats, correlated):
    w, codes, cats, targets = random_survey(3000, cats, seed=11, skew=2.0, correlated=correlated)
    params = dict(TIGHT, max_weight=float("inf"), **METHODS[method])
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ipf_fixed_point(w, codes, cats, targets), rtol=1e-7, atol=0)
    assert res["max_error"] < 1e-10
    assert res["algorithm_used"] == params["algorithm"]


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("rate, seed", [(0.02, 1), (0.10, 2)])
def test_missing_codes_reach_the_exact_projections(method, rate, seed):
    w, codes, cats, targets = random_survey(3000, (4, 6, 5), seed=seed, skew=1.5, correlated=0.5)
    codes = with_missing(codes, rate, seed)
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, max_weight=float("inf"), **METHODS[method]))
    assert status == 0, res["message"]
    ref = exact_projection_ipf(w, codes, cats, targets)
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert valid_share_error(out, codes, cats, targets) < 1e-10
    # respondents with a missing code keep weights of the usual size
    missing = np.any(np.stack(codes) < 0, axis=0)
    assert out[missing].min() > 0.05 * out.mean()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("missing", [0.0, 0.06])
@pytest.mark.parametrize("seed", [1, 3])
def test_binding_bounds_reach_the_bounded_point_in_every_margin_order(method, missing, seed):
    w, codes, cats, targets = random_survey(2000, (4, 6, 5), seed=seed, skew=2.0, correlated=0.6)
    if missing:
        codes = with_missing(codes, missing, seed)
    lo, hi = binding_bounds(w, codes, exact_projection_ipf(w, codes, cats, targets))
    assert boxes_feasible(w, codes, cats, targets, lo, hi) or missing
    ref = bounded_reference(w, codes, cats, targets, lo, hi)
    ref_cells = cell_masses(w, codes, ref)
    _, _, counts, _ = cells_of(w, codes)
    assert np.any(ref_cells > (hi - 1e-9) * counts) and np.any(ref_cells < (lo + 1e-9) * counts)
    for order in (1, -1):
        args = (w, codes[::order], cats[::order], targets[::order])
        params = dict(TIGHT, min_weight=lo, max_weight=hi, **METHODS[method])
        status, out, res = run(*args, params)
        assert status == 0, res["message"]
        np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
        # In-cell clipping keeps every weight inside; where it cannot keep a
        # cell's total, the run says the targets are missed.
        status, clipped, res = run(*args, dict(params, bounds_mode=1))
        assert clipped.min() >= lo * (1 - 1e-12) and clipped.max() <= hi * (1 + 1e-12)
        assert res["n_bounds_clamped"] > 0
        err = valid_share_error(clipped, *args[1:])
        assert err == pytest.approx(res["max_error"], abs=1e-12)
        if status == 0:
            assert err < 1e-10
            np.testing.assert_allclose(cell_masses(w, codes, clipped), ref_cells, rtol=1e-8)
        else:
            assert status == 5 and err > 1e-10
            assert res["message"].startswith(f"{method.split('_')[0]}: returned weights miss the targets by")


@pytest.mark.parametrize("method", METHODS)
def test_boxes_that_cannot_hold_the_targets_are_never_reported_as_met(method):
    w, codes, cats, targets = random_survey(1500, (4, 6), seed=4, skew=2.0, correlated=0.6)
    lo, hi = 0.0, 1.2  # room for the total n, not for the targets
    assert not boxes_feasible(w, codes, cats, targets, lo, hi)
    for rule in ({}, TIGHT):
        status, out, res = run(w, codes, cats, targets,
                               dict(rule, min_weight=lo, max_weight=hi, bounds_mode=1, **METHODS[method]))
        assert status != 0
        if not rule:  # the default rule fires on the plateau; the weights say otherwise
            assert status == 5 and res["convergence_iter"] == -1
            assert res["message"].startswith(f"{method.split('_')[0]}: returned weights miss the targets by")
        assert out.max() <= hi * (1 + 1e-12)
        assert valid_share_error(out, codes, cats, targets) == pytest.approx(res["max_error"], abs=1e-12)
        assert res["max_error"] > 1e-3


@pytest.mark.parametrize("method", METHODS)
def test_lower_bounds_above_the_total_are_refused(method):
    w, codes, cats, targets = random_survey(50, (2, 3), seed=2)
    status, out, res = run(w, codes, cats, targets, dict(min_weight=1.5, **METHODS[method]))
    assert status == 2
    assert res["message"] == "sum(L_c)=75 > n=50: lower bounds exceed total target mass"
    np.testing.assert_allclose(out, handed_back(w, status), rtol=1e-13)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("case", ["unbounded", "bounded", "bounded_missing"])
def test_scaling_the_input_weights_changes_no_output_weight(method, case):
    w, codes, cats, targets = random_survey(1500, (4, 6, 5), seed=7, skew=2.0, correlated=0.6)
    params = dict(METHODS[method], max_weight=float("inf"))
    if case != "unbounded":
        if case == "bounded_missing":
            codes = with_missing(codes, 0.05, 7)
        lo, hi = binding_bounds(w, codes, exact_projection_ipf(w, codes, cats, targets))
        params = dict(METHODS[method], min_weight=lo, max_weight=hi, bounds_mode=1)
    base = run(w, codes, cats, targets, params)
    for c in (10.0, 1234.5, 1e-3):
        status, out, res = run(w * c, codes, cats, targets, params)
        assert status == base[0]
        np.testing.assert_allclose(out, base[1], rtol=1e-9, atol=0)
        assert out.sum() == pytest.approx(len(w), rel=1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_targets_far_outside_the_boxes_leave_finite_weights(method):
    # skewed targets under max_weight 3 that no weights inside the boxes meet
    rng = np.random.default_rng(20261218)
    n, cats = 20000, [2, 4, 5, 6, 10]
    codes = [rng.choice(C, size=n, p=rng.dirichlet(np.full(C, 3.0))).astype(np.int32) for C in cats]
    w = np.exp(rng.normal(0.0, 0.6, n) + 0.25 * codes[0] - 0.1 * codes[1])
    targets = []
    for k, C in enumerate(cats):
        tilt = np.linspace(1.0, 4.0, C) ** 1.5
        t = np.bincount(codes[k], minlength=C) / n * (tilt[::-1] if k % 2 else tilt)
        targets.append(t / t.sum())
    assert not boxes_feasible(w, codes, cats, targets, 0.0, 3.0)
    for rule in ({}, dict(TIGHT, inner_max_iter=300)):
        status, out, res = run(w, codes, cats, targets, dict(rule, max_weight=3.0, **METHODS[method]))
        assert status != 0
        assert np.all(np.isfinite(out)) and out.sum() == pytest.approx(n, rel=1e-12)
        assert res["max_error"] == pytest.approx(valid_share_error(out, codes, cats, targets), abs=1e-12)


# Targets the boxes cannot hold, with room for the total n: (name, data,
# (min_weight, max_weight)).
def _four_rows():
    # Category 1 holds one respondent and needs 0.33 x 4 = 1.32 > 1.158.
    return (np.array([0.6, 1.0, 0.8, 1.0]), [np.array([0, 1, 0, 0], dtype=np.int32)], [2],
            [np.array([0.67, 0.33])])


def _skewed_cells():
    return random_survey(200, (3, 4), seed=3, skew=2.0)


def _skewed_with_missing():
    w, codes, cats, targets = random_survey(60, (2, 3), seed=9, skew=2.0)
    return w, [np.where(np.arange(60) % 7 == 0, -1, c).astype(np.int32) for c in codes], cats, targets


def _narrow_bounds():
    # Bounds on both sides that the cells cannot meet: the errors level off
    # and the run stops where they stop falling.
    return random_survey(60, (3, 2), seed=5, skew=2.0)


UNREACHABLE = [("four_rows", _four_rows, (0.0, 1.158)), ("skewed_cells", _skewed_cells, (0.8, 1.2)),
               ("skewed_with_missing", _skewed_with_missing, (0.7, 1.3)),
               ("narrow_bounds", _narrow_bounds, (0.71, 1.21))]
CAPPED_METHODS = dict(METHODS, raking={"algorithm": 3})


@pytest.mark.parametrize("bounds_mode", [0, 1, 2])
@pytest.mark.parametrize("name, data, bounds", UNREACHABLE, ids=[c[0] for c in UNREACHABLE])
@pytest.mark.parametrize("method", CAPPED_METHODS)
def test_weights_that_miss_the_targets_still_total_n_inside_the_bounds(method, name, data, bounds,
                                                                       bounds_mode):
    w, codes, cats, targets = data()
    lo, hi = bounds
    assert not boxes_feasible(w, codes, cats, targets, lo, hi)
    params = dict(CAPPED_METHODS[method], min_weight=lo, max_weight=hi, bounds_mode=bounds_mode)
    status, out, res = run(w, codes, cats, targets, params)
    assert status in (1, 4, 5)
    assert out.sum() == pytest.approx(w.size, rel=1e-12)
    # Every cell's mean weight inside the bounds (and, clamped inside the
    # cells, every weight).
    cell, _, counts, _ = cells_of(w, codes)
    mean = np.bincount(cell, weights=out) / counts
    assert lo * (1 - 1e-12) <= mean.min() and mean.max() <= hi * (1 + 1e-12)
    if bounds_mode != 0:
        assert lo * (1 - 1e-12) <= out.min() and out.max() <= hi * (1 + 1e-12)


@pytest.mark.parametrize("bounds_mode", [0, 1, 2])
@pytest.mark.parametrize("name, data, bounds", UNREACHABLE, ids=[c[0] for c in UNREACHABLE])
@pytest.mark.parametrize("method", CAPPED_METHODS)
def test_weights_that_miss_the_targets_do_not_depend_on_row_order_or_scale(method, name, data, bounds,
                                                                         bounds_mode):
    # Where the errors level off, the decisions taken on them (the damping
    # exponent, the best state) must not turn on roundings.
    w, codes, cats, targets = data()
    lo, hi = bounds
    params = dict(CAPPED_METHODS[method], min_weight=lo, max_weight=hi, bounds_mode=bounds_mode)
    status, out, res = run(w, codes, cats, targets, params)
    rng = np.random.default_rng(11)
    for order, scale in ((np.arange(w.size)[::-1], 1.0), (rng.permutation(w.size), 1.0),
                         (np.arange(w.size), 3.0), (np.arange(w.size), 7.5)):
        status2, out2, res2 = run(scale * w[order], [c[order] for c in codes], cats, targets, params)
        assert status2 == status, res2["message"]
        np.testing.assert_allclose(out2[np.argsort(order)], out, rtol=1e-9, atol=0)


@pytest.mark.parametrize("method", CAPPED_METHODS)
def test_a_category_that_cannot_reach_its_target_sits_at_its_cap_whatever_the_row_order(method):
    w, codes, cats, targets = _four_rows()
    params = dict(CAPPED_METHODS[method], min_weight=0.0, max_weight=1.158, bounds_mode=1)
    # The closest the bounds allow: the respondent of category 1 at the cap,
    # the rest of n = 4 on the cell of category 0 by a common factor, its
    # weights clamped at the cap (brentq on the factor).
    rest = w[[0, 2, 3]]
    a = brentq(lambda a: np.minimum(a * rest, 1.158).sum() - (4 - 1.158), 0.1, 10.0, xtol=1e-15)
    expected = np.array([a * 0.6, 1.158, a * 0.8, 1.158])
    for order, scale in ((np.arange(4), 1.0), (np.arange(4)[::-1], 1.0), (np.arange(4), 7.5)):
        status, out, res = run(scale * w[order], [codes[0][order]], cats, targets, params)
        assert status == 5, res["message"]
        np.testing.assert_allclose(out, expected[order], rtol=1e-9, atol=0)
