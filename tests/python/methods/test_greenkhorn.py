"""greenkhorn: every outcome of the solver with its status and message, and
the edge cases of the greedy step, the budget and the accelerated loop."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import handed_back, random_survey, shares

GK = {"algorithm": 9, "max_weight": float("inf")}
NEVER = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-300}  # no check converges


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)


def small(n=10):
    w, codes, cats, targets = random_survey(n, (2, 2), seed=1)
    return w, codes, cats, targets


def hard():
    return random_survey(2000, (3, 4, 5, 3, 4), seed=5, skew=2.0, correlated=0.95)


def wide(n=2049):
    codes = [np.arange(n, dtype=np.int32)]
    return np.ones(n), codes, [n], [np.full(n, 1.0 / n)]


@pytest.mark.parametrize("data, params, status, message", [
    (small, {"min_weight": 2.0}, 2, "sum(L_c)=20 > n=10: lower bounds exceed total target mass"),
    (small, {"max_weight": 0.5}, 2, "sum(U_c)=5 < n=10: upper bounds cannot contain total target mass"),
    (wide, {}, 3, "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'"),
])
def test_set_up_refusals_carry_the_checks_message_and_leave_the_weights(data, params, status, message):
    w, codes, cats, targets = data()
    st, out, res = run(w, codes, cats, targets, dict(GK, **params))
    assert (st, res["status"], res["message"]) == (status, status, message)
    assert res["iterations"] == 0
    np.testing.assert_allclose(out, handed_back(w, status), rtol=1e-13)


def test_outcomes_of_the_iteration():
    easy = random_survey(1000, (2, 4, 5), seed=3)
    cases = [
        # (data, settings, status, message from iterations and best error)
        (easy, {}, 0, "greenkhorn: {it} iters, max_error={err:.2e}"),
        (hard(), dict(NEVER, inner_max_iter=30), 4,
         "greenkhorn: budget exhausted after {it} steps; best err={best:.4e}"),
        (hard(), {"inner_max_iter": 0}, 5, "greenkhorn: stall after {it} steps; best err={best:.4e}"),
    ]
    for (w, codes, cats, targets), params, status, message in cases:
        st, out, res = run(w, codes, cats, targets, dict(GK, **params))
        assert st == status, res["message"]
        assert res["message"] == message.format(it=res["iterations"], err=res["max_error"],
                                                best=res["best_error"])
        assert out.sum() == pytest.approx(len(w), rel=1e-12)
    w, codes, cats, targets = hard()
    st, out, res = run(w, codes, cats, targets, dict(GK, inner_max_iter=0))
    assert res["iterations"] == 0 and res["best_iter"] == 0
    # no step: the initial error, and the initial weights rescaled to n
    first = max(np.max(np.abs(s / s.sum() - t)) for s, t in zip(shares(w, codes, cats), targets))
    assert res["best_error"] == pytest.approx(first, rel=1e-12)
    np.testing.assert_allclose(out, w * len(w) / w.sum(), rtol=1e-13)


def test_a_tie_scales_the_lower_margin():
    w = np.ones(4)
    codes = [np.array([0, 0, 0, 1], np.int32), np.array([0, 0, 1, 1], np.int32)]
    targets = [np.array([0.5, 0.5]), np.array([0.25, 0.75])]  # both margins 0.25 off
    for order in (1, -1):
        c, t = codes[::order], targets[::order]
        _, out, _ = run(w, c, [2, 2], t, dict(GK, inner_max_iter=1))
        s = shares(out, c, [2, 2])
        np.testing.assert_allclose(s[0], t[0], atol=1e-15)
        assert np.max(np.abs(s[1] - t[1])) > 0.01


def test_copies_of_a_margin_with_different_targets_give_one_answer_in_any_row_order():
    # Each step meets one copy exactly and misses the other by 1e-3: every
    # state after the first step is one of the two projections, with the
    # same error but for roundings. Which one the run returns must not turn
    # on the roundings of the row order or of the weights' scale.
    w = np.array([1.0, 1.1, 1.1, 2.0, 1.4, 1.5, 1.0])
    code = np.arange(7, dtype=np.int32) % 2
    targets = [np.array([0.5, 0.5]), np.array([0.499, 0.501])]
    totals = np.bincount(code, weights=w)
    projections = [w * (t * w.size / totals)[code] for t in targets]
    st, out, res = run(w, [code, code.copy()], [2, 2], targets, GK)
    assert st == 5 and res["max_error"] == pytest.approx(1e-3, rel=1e-9)
    assert min(np.max(np.abs(out / p - 1)) for p in projections) < 1e-12
    for order, scale in ((np.arange(7)[::-1], 1.0), (np.array([3, 0, 6, 2, 5, 1, 4]), 1.0),
                         (np.arange(7), 3.0), (np.arange(7), 0.1)):
        st2, out2, _ = run(scale * w[order], [code[order], code[order]], [2, 2], targets, GK)
        assert st2 == st
        np.testing.assert_allclose(out2[np.argsort(order)], out, rtol=1e-9, atol=0)


def test_a_vanishing_category_is_never_scaled():
    w = np.array([1.0, 1.0, 1e-17])
    codes = [np.array([0, 0, 1], np.int32)]
    st, out, res = run(w, codes, [2], [np.array([0.5, 0.5])], GK)
    assert st == 5
    assert out[2] / out[0] == pytest.approx(1e-17, rel=1e-12)
    assert res["max_error"] == pytest.approx(0.5, rel=1e-12)


@pytest.mark.parametrize("budget", [25, 26, 40])
def test_accelerated_budget_counts_sweep_evaluations(budget):
    w, codes, cats, targets = hard()
    st, out, res = run(w, codes, cats, targets, dict(GK, accelerate=1, inner_max_iter=budget, **NEVER))
    assert st in (4, 5)
    assert budget <= res["iterations"] <= budget + 1
    assert res["message"].endswith(f"after {res['iterations']} steps; best err={res['best_error']:.4e}")


def test_l1_weight_metric_is_watched_as_max_error():
    w, codes, cats, targets = random_survey(1000, (2, 4, 5), seed=3)
    a = run(w, codes, cats, targets, dict(GK, metric=0))
    b = run(w, codes, cats, targets, dict(GK, metric=5))
    assert a[0] == b[0] == 0
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2]["iterations"] == b[2]["iterations"]
    assert b[2]["convergence_metric"] == 0 and b[2]["l1_weight_change"] == 0


def test_bounds_mode_zero_counts_and_changes_nothing():
    w, codes, cats, targets = random_survey(1000, (2, 4, 5), seed=3, skew=2.0)
    st0, out0, res0 = run(w, codes, cats, targets, dict(GK, max_weight=4.0))
    st2, out2, res2 = run(w, codes, cats, targets, dict(GK, max_weight=4.0, bounds_mode=2))
    # A weight within a relative 1e-12 of the bound counts as on it.
    assert res0["n_bounds_violated"] == np.count_nonzero(out0 > 4.0 * (1 + 1e-12)) > 0
    assert res0["n_bounds_clamped"] == 0
    assert out2.max() <= 4.0 and res2["n_bounds_clamped"] > 0 and res2["n_bounds_violated"] == 0


@pytest.mark.parametrize("settings", [
    {"absolute_tol": 1e-6, "pct_tol": 0.0},
    {"pct_tol": 1e-6, "rule": 0},  # THRESHOLD
])
def test_a_run_ends_at_the_step_that_meets_its_tolerance(settings):
    # The check schedule (every tenth step) would carry the run on to step
    # 10 or 20; the errors of every step are known, so it ends where the
    # tolerance is first met: the smallest budget whose last step (always a
    # check) meets it.
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), seed=7)
    tol = settings.get("absolute_tol") or settings["pct_tol"]
    met = next(b for b in range(1, 200)
               if run(w, codes, cats, targets, dict(GK, inner_max_iter=b, **settings))[0] == 0)
    assert met % 10 != 0
    st, out, res = run(w, codes, cats, targets, dict(GK, **settings))
    assert st == 0 and res["convergence_iter"] == res["iterations"] == met
    total = out.sum()
    err = max(np.abs(np.bincount(c, weights=out, minlength=C) / total - t).max()
              for c, C, t in zip(codes, cats, targets))
    assert err < tol
