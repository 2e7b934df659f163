"""sinkhorn: every outcome of the solver with its status and message, the
check schedule, the watched metric and the capacity projection's limits."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import handed_back, random_survey, shares

SK = {"algorithm": 4, "max_weight": float("inf")}
NEVER = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-300}

CAPACITY = ("sinkhorn: infeasible \u2014 cell capacity interval [1000, 10000] excludes target mass 1000;"
            " loosen weight bounds")
BRACKET = "sinkhorn: infeasible \u2014 capacity bisection failed to bracket the scaling at target mass 1000"


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)


def survey():
    return random_survey(1000, (3, 4, 5), seed=8, skew=1.5, correlated=0.5)


def wide(n=2049):
    return np.ones(n), [np.arange(n, dtype=np.int32)], [n], [np.full(n, 1.0 / n)]


@pytest.mark.parametrize("data, params, status, message", [
    (survey, {"min_weight": 2.0}, 2, "sum(L_c)=2000 > n=1000: lower bounds exceed total target mass"),
    (wide, {}, 3, "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'"),
])
def test_set_up_refusals_carry_the_checks_message_and_leave_the_weights(data, params, status, message):
    w, codes, cats, targets = data()
    st, out, res = run(w, codes, cats, targets, dict(SK, **params))
    assert (st, res["message"], res["iterations"]) == (status, message, 0)
    np.testing.assert_allclose(out, handed_back(w, status), rtol=1e-13)


@pytest.mark.parametrize("params, status, message", [
    ({}, 0, ""),
    (dict(NEVER, inner_max_iter=7), 1, ""),
    # the lower boxes hold a little more than n: within the set-up check's
    # tolerance, caught at the first projection
    ({"min_weight": 1 + 5e-10, "max_weight": 10.0}, 2, CAPACITY),
    ({"min_weight": 1 + 5e-13, "max_weight": 10.0}, 2, BRACKET),
])
def test_outcomes_of_the_iteration(params, status, message):
    w, codes, cats, targets = survey()
    st, out, res = run(w, codes, cats, targets, dict(SK, **params))
    # Without a message of its own, the result carries the generic line.
    generic = f"sinkhorn: {res['iterations']} iters, max_error={res['max_error']:.2e}"
    assert (st, res["message"]) == (status, message or generic)
    assert res["algorithm_used"] == 4
    assert out.sum() == pytest.approx(len(w), rel=1e-12)
    if status == 1:
        assert res["iterations"] == 7 and res["convergence_iter"] == -1
    if status == 2:
        assert res["iterations"] == 1
        err = max(np.max(np.abs(s / s.sum() - t)) for s, t in zip(shares(out, codes, cats), targets))
        assert res["max_error"] == pytest.approx(err, abs=1e-12)


def test_stops_at_the_first_iteration_that_meets_the_threshold():
    w, codes, cats, targets = survey()
    one = run(w, codes[:1], cats[:1], targets[:1], dict(SK, rule=0, pct_tol=1e-3))
    assert one[0] == 0 and one[2]["convergence_iter"] == 1
    # Met between iterations 2 and 9: seen there, not at the check of 10.
    st, out, res = run(w, codes, cats, targets, dict(SK, rule=0, pct_tol=1e-3))
    it = res["convergence_iter"]
    assert st == 0 and 2 <= it <= 4 and res["iterations"] == it
    assert res["convergence_tol"] == 1e-3 and res["convergence_rule"] == 0
    total = out.sum()
    err = max(np.abs(np.bincount(c, weights=out, minlength=C) / total - t).max()
              for c, C, t in zip(codes, cats, targets))
    assert err < 1e-3
    # One iteration fewer (its last iteration a check) does not meet it.
    before = run(w, codes, cats, targets, dict(SK, rule=0, pct_tol=1e-3, inner_max_iter=it - 1))
    assert before[0] != 0 and before[2]["max_error"] >= 1e-3


def test_l1_weight_change_is_a_watched_metric():
    w, codes, cats, targets = survey()
    st, out, res = run(w, codes, cats, targets, dict(SK, metric=5, rule=0, pct_tol=1e-9))
    assert st == 0
    assert res["convergence_metric"] == 5 and res["convergence_minimized_metric"] == 5
    assert res["l1_weight_change"] < 1e-9
    assert res["best_error"] == res["l1_weight_change"] and res["best_iter"] == res["iterations"]


def test_bounds_that_never_bind_leave_plain_scaling():
    w, codes, cats, targets = survey()
    free = run(w, codes, cats, targets, SK)
    far = run(w, codes, cats, targets, dict(SK, max_weight=1e6))
    np.testing.assert_array_equal(free[1], far[1])
    assert free[2]["iterations"] == far[2]["iterations"]


def test_weights_come_from_the_last_iterate_while_the_best_check_is_reported():
    # boxes that cannot hold the targets: the first check is the best one
    w, codes, cats, targets = random_survey(1500, (4, 6), seed=4, skew=2.0, correlated=0.6)
    st, out, res = run(w, codes, cats, targets, dict(SK, **NEVER, max_weight=1.1, inner_max_iter=30))
    assert st == 1 and res["iterations"] == 30
    assert res["best_iter"] == 1
    last = max(np.max(np.abs(s / s.sum() - t)) for s, t in zip(shares(out, codes, cats), targets))
    assert res["max_error"] == pytest.approx(last, abs=1e-12)
    assert res["best_error"] < 0.95 * last
