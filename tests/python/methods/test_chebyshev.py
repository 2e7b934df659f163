"""chebyshev against the minimax linear programme solved independently by
SciPy's HiGHS on the same cells, with its status rules, scale invariance,
missing codes and the edge cases of its settings."""

import numpy as np
import pytest
from scipy.optimize import linprog, minimize

import _tallowmere as tlm
from reference import handed_back, random_survey

EXACT = {"algorithm": 5, "pct_tol": 0.0, "absolute_tol": 0.0}


def run(w, codes, cats, targets, params, log=None):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params, log)


def survey(n, cats, seed, attainable=False, missing=0.0):
    """Skewed weights, independent codes (optionally 1 in missing per margin
    left out as -1) and targets that the bounds can or cannot reach."""
    rng = np.random.default_rng(seed)
    w = rng.lognormal(0.0, 0.5, n)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    for c in codes:
        if missing:
            c[rng.random(n) < missing] = -1
    targets = []
    for c, C in zip(codes, cats):
        v = c >= 0
        sample = np.bincount(c[v], weights=w[v], minlength=C) / w[v].sum()
        t = sample * (rng.uniform(0.95, 1.05, C) if attainable else np.linspace(3.0, 0.3, C))
        targets.append(t / t.sum())
    return w, codes, list(cats), targets


def rows_and_cells(w, codes, cats, targets):
    """Category rows over the cells: T_kj - t_kj V_k as a matrix acting on the
    cell masses, and the cells' observation counts and initial masses."""
    key = np.stack(codes, 1)
    cells, inv = np.unique(key, axis=0, return_inverse=True)
    inv = inv.ravel()
    X0 = np.bincount(inv, weights=w, minlength=len(cells))
    count = np.bincount(inv, minlength=len(cells)).astype(float)
    rows = []
    for k, C in enumerate(cats):
        valid = cells[:, k] >= 0
        for j in range(C):
            rows.append((cells[:, k] == j).astype(float) - targets[k][j] * valid)
    return np.array(rows), count, X0, inv


def lp_optimum(w, codes, cats, targets, min_weight, max_weight):
    """min t subject to |G X| <= n t, min_weight n_c <= X_c <= max_weight n_c,
    sum X = n, over the cells of positive initial mass (HiGHS)."""
    n = len(w)
    G, count, X0, _ = rows_and_cells(w, codes, cats, targets)
    keep = X0 > 0
    G = G[:, keep] / n
    R, M = G.shape
    ones = np.ones((R, 1))
    res = linprog(np.r_[np.zeros(M), 1.0],
                  A_ub=np.vstack([np.hstack([G, -ones]), np.hstack([-G, -ones])]), b_ub=np.zeros(2 * R),
                  A_eq=np.r_[np.ones(M), 0.0][None, :], b_eq=[n],
                  bounds=[(min_weight * c, None if np.isinf(max_weight) else max_weight * c)
                          for c in count[keep]] + [(0, None)],
                  method="highs")
    assert res.status == 0, res.message
    return res.fun


def share_optimum(w, codes, cats, targets, min_weight, max_weight):
    """The smallest largest share error among the valid codes, max_r |T_r / V_k - t_r|,
    inside the cell boxes: Dinkelbach's iteration on theta, each step the
    programme min s subject to |T_r - t_r V_k| - theta V_k <= s, sum X = 1
    (HiGHS), until s reaches 0. Without missing codes it is lp_optimum / n."""
    n = len(w)
    G, count, X0, _ = rows_and_cells(w, codes, cats, targets)
    keep = X0 > 0
    G, count = G[:, keep], count[keep]
    cells = np.unique(np.stack(codes, 1), axis=0)[keep]
    B = np.array([(cells[:, k] >= 0).astype(float) for k, C in enumerate(cats) for _ in range(C)])
    R, M = G.shape
    ones = np.ones((R, 1))
    bounds = [(min_weight * c / n, None if np.isinf(max_weight) else max_weight * c / n) for c in count]
    theta = 0.0
    for _ in range(100):
        res = linprog(np.r_[np.zeros(M), 1.0],
                      A_ub=np.vstack([np.hstack([G - theta * B, -ones]), np.hstack([-G - theta * B, -ones])]),
                      b_ub=np.zeros(2 * R), A_eq=np.r_[np.ones(M), 0.0][None, :], b_eq=[1.0],
                      bounds=bounds + [(None, None)], method="highs")
        assert res.status == 0, res.message
        if theta > 0 and res.fun >= -1e-13 * theta:
            return theta
        x = res.x[:M]
        theta = np.max(np.abs(G @ x) / (B @ x))
    raise AssertionError("Dinkelbach's iteration did not settle")


def level(out, codes, cats, targets):
    """The programme's objective at the returned weights: max |T - t V| / total."""
    worst = 0.0
    for c, C, t in zip(codes, cats, targets):
        v = c >= 0
        T = np.bincount(c[v], weights=out[v], minlength=C)
        worst = max(worst, np.max(np.abs(T - t * out[v].sum())))
    return worst / out.sum()


def valid_share_error(out, codes, cats, targets):
    """Largest |share - target| with shares among the valid codes of each margin."""
    return max(np.max(np.abs(np.bincount(c[c >= 0], weights=out[c >= 0], minlength=C) / out[c >= 0].sum() - t))
               for c, C, t in zip(codes, cats, targets))


# (n, categories, missing share, min_weight, max_weight): 2 to 6 margins, from
# about ten cells to a few thousand, finite and infinite upper bounds.
UNATTAINABLE = [
    (60, (2, 3), 0.0, 0.3, 2.0),
    (400, (2, 3, 4), 0.0, 0.3, 2.0),
    (3000, (3, 4, 5), 0.0, 0.5, 1.5),
    (20000, (4, 5, 6, 3), 0.0, 0.0, 2.0),
    (20000, (3, 3, 3, 3, 3, 3), 0.0, 0.3, 2.0),
    (3000, (6, 3, 3, 3, 3, 4), 0.0, 0.0, 1.5),
    (20000, (6, 4, 4, 4), 0.0, 0.3, float("inf")),
    (50000, (8, 7, 6, 5), 0.0, 0.3, 2.0),
    (5000, (3, 4, 5), 0.05, 0.3, 2.0),
    (3000, (2, 2, 6, 4, 5), 0.05, 0.5, float("inf")),
    # Ten thousand cells: a stopping test on the mean complementarity alone
    # (mu < 1e-6) allows a duality gap of m_c 1e-6 = 0.02, the size of the
    # optimum itself; the gap relative to the level does not grow with the cells.
    (200000, (10, 10, 10, 10), 0.0, 0.3, 3.0),
]


@pytest.mark.parametrize("n, cats, missing, lo, hi", UNATTAINABLE)
def test_max_error_is_the_lp_optimum_when_the_targets_cannot_be_met(n, cats, missing, lo, hi):
    w, codes, cats, targets = survey(n, cats, seed=n + len(cats), missing=missing)
    status, out, res = run(w, codes, cats, targets, dict(EXACT, min_weight=lo, max_weight=hi))
    if missing:  # the share error is a ratio: its own minimum, not the level programme's
        optimum = share_optimum(w, codes, cats, targets, lo, hi)
        got = valid_share_error(out, codes, cats, targets)
    else:
        optimum = lp_optimum(w, codes, cats, targets, lo, hi)
        got = level(out, codes, cats, targets)
    assert optimum > 1e-3
    assert got <= optimum * (1 + 1e-3) + 1e-9
    assert got >= optimum * (1 - 1e-6) - 1e-9  # no better point exists inside the bounds
    assert status == 2
    assert res["message"].startswith("chebyshev: targets cannot be met within the weight bounds")
    assert res["max_error"] == pytest.approx(valid_share_error(out, codes, cats, targets), rel=1e-12, abs=1e-15)
    if not missing:
        assert res["max_error"] == pytest.approx(got, rel=1e-12)
    assert res["convergence_solver_objective"] == pytest.approx(optimum, rel=1e-3)


@pytest.mark.parametrize("n, cats, missing, hi", [
    (3000, (3, 4, 5), 0.0, 2.0),
    (20000, (4, 5, 6), 0.0, 2.0),
    (300, (4, 3), 0.05, float("inf")),
    (3000, (1, 4, 6), 0.05, float("inf")),
    (2000, (2, 2, 2, 2, 2, 2), 0.0, 3.0),
])
def test_attainable_targets_are_met(n, cats, missing, hi):
    w, codes, cats, targets = survey(n, cats, seed=7 * n, attainable=True, missing=missing)
    assert lp_optimum(w, codes, cats, targets, 0.3, hi) < 1e-9
    status, out, res = run(w, codes, cats, targets, dict(EXACT, min_weight=0.3, max_weight=hi))
    assert status == 0
    # The interior point ends near 1e-8, on either side of it as the rounding
    # of the factorisations falls (the tolerance asked for is 1e-6).
    assert valid_share_error(out, codes, cats, targets) < 2e-8
    assert res["max_error"] < 2e-8
    assert res["convergence_iter"] == res["iterations"]
    assert out.sum() == pytest.approx(n, rel=1e-12)


def test_missing_codes_keep_their_weight_and_the_valid_shares_are_targeted():
    w, codes, cats, targets = survey(4000, (3, 4), seed=3, attainable=True, missing=0.08)
    status, out, res = run(w, codes, cats, targets, dict(EXACT, min_weight=0.0, max_weight=float("inf")))
    assert status == 0
    assert valid_share_error(out, codes, cats, targets) < 1e-8
    some_missing = (codes[0] < 0) | (codes[1] < 0)
    ratio = out[some_missing] / (w[some_missing] * len(w) / w.sum())
    assert ratio.min() > 0.1  # nobody is zeroed out


@pytest.mark.parametrize("factor", [10.0, 1234.5])
@pytest.mark.parametrize("attainable, bounds", [(False, (0.3, 2.0)), (True, (0.3, 2.0)),
                                                (False, (0.0, float("inf")))])
def test_scaling_the_input_weights_changes_no_output_weight(factor, attainable, bounds):
    w, codes, cats, targets = survey(5000, (3, 4, 5), seed=11, attainable=attainable, missing=0.03)
    params = dict(EXACT, min_weight=bounds[0], max_weight=bounds[1])
    s1, out1, r1 = run(w, codes, cats, targets, params)
    s2, out2, r2 = run(w * factor, codes, cats, targets, params)
    assert s1 == s2
    assert r1["iterations"] == r2["iterations"]
    np.testing.assert_allclose(out2, out1, rtol=1e-9, atol=0)


def test_metric_fields_describe_the_returned_weights_in_every_bounds_mode():
    w, codes, cats, targets = survey(3000, (3, 4, 5), seed=5)
    for mode in (0, 1, 2):
        status, out, res = run(w, codes, cats, targets, dict(EXACT, bounds_mode=mode))
        assert res["max_error"] == pytest.approx(valid_share_error(out, codes, cats, targets), rel=1e-12)
        assert res["l1_weight_change"] == 0.0
        if status == 0:
            assert res["max_error"] <= res["convergence_tol"]


@pytest.mark.parametrize("mode", [1, 2])
@pytest.mark.parametrize("n, cats, missing", [(3000, (2, 6, 4), 0.0), (20000, (2, 4, 5), 0.05)])
def test_clamping_inside_the_cells_keeps_the_optimum(mode, n, cats, missing):
    # Cells of the optimum sit on their boxes; their weights must all reach the
    # bound together, or the cell loses mass and the optimum moves.
    w, codes, cats, targets = survey(n, cats, seed=31, missing=missing)
    status, out, res = run(w, codes, cats, targets, dict(EXACT, min_weight=0.5, max_weight=2.0, bounds_mode=mode))
    assert status == 2
    if missing:
        assert valid_share_error(out, codes, cats, targets) <= share_optimum(w, codes, cats, targets, 0.5, 2.0) * (1 + 1e-3)
    else:
        assert level(out, codes, cats, targets) <= lp_optimum(w, codes, cats, targets, 0.5, 2.0) * (1 + 1e-3)
    assert out.min() >= 0.5 * (1 - 1e-12) and out.max() <= 2.0 * (1 + 1e-12)
    assert res["n_bounds_violated"] == 0
    assert out.sum() == pytest.approx(n, rel=1e-12)


def feasible_at_random(seed):
    """Skewed weights, one to four margins and targets some weights inside
    the bounds meet (HiGHS confirms): the pilot leaves errors of 1e-6 to 1e-3."""
    rng = np.random.default_rng(seed)
    n, K = int(rng.integers(30, 2000)), int(rng.integers(1, 5))
    cats = [int(c) for c in rng.integers(2, 7, K)]
    w = rng.lognormal(0, 1.0, n)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    hi, lo = float(rng.choice([1.5, 2.0, 5.0, np.inf])), float(rng.choice([0.0, 0.3, 0.6]))
    targets = [np.bincount(c, minlength=C) + rng.uniform(0, 0.3 * n / C, C) for c, C in zip(codes, cats)]
    return w, codes, cats, [t / t.sum() for t in targets], lo, hi


# The acceptance threshold: tol_abs unless the caller names absolute_tol or the
# THRESHOLD rule's pct_tol; the default IMPROVEMENT rule's pct_tol names none.
@pytest.mark.parametrize("seed, params, threshold", [
    (31, {}, 1e-6),
    (56, {}, 1e-6),
    (180, {}, 1e-6),
    (225 + 1000, {}, 1e-6),
    (180, {"tol_abs": 1e-9}, 1e-9),
    (180, {"pct_tol": 0.0, "absolute_tol": 1e-3}, 1e-3),
    (180, {"rule": 0, "pct_tol": 1e-4}, 1e-4),
])
def test_status_zero_only_at_the_callers_threshold(seed, params, threshold):
    if seed > 1000:
        w, codes, cats, targets, lo, hi = small_problem(seed)
    else:
        w, codes, cats, targets, lo, hi = feasible_at_random(seed)
    assert lp_optimum(w, codes, cats, targets, lo, hi) < 1e-12
    status, out, res = run(w, codes, cats, targets, dict(params, algorithm=5, min_weight=lo, max_weight=hi))
    assert status == 0
    assert res["convergence_tol"] == threshold
    assert valid_share_error(out, codes, cats, targets) <= threshold
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


def small_problem(seed):
    """A few dozen to two hundred respondents, one to three margins, random
    targets and random bounds: most of them no weights inside the bounds meet."""
    rng = np.random.default_rng(seed)
    n, K = int(rng.integers(10, 200)), int(rng.integers(1, 4))
    cats = [int(c) for c in rng.integers(2, 5, K)]
    w = rng.lognormal(0, 0.5, n)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    targets = [rng.dirichlet(np.ones(C) * 3) for C in cats]
    return w, codes, cats, targets, float(rng.uniform(0, 0.8)), float(rng.uniform(1.2, 4))


def small_missing(seed, share=0.15):
    """small_problem with about `share` of each margin's codes missing."""
    w, codes, cats, targets, lo, hi = small_problem(seed)
    rng = np.random.default_rng(seed)
    for c in codes:
        c[rng.random(len(w)) < share] = -1
    return w, codes, cats, targets, lo, hi


def contradictory_copies(gap):
    """A margin and its copy with targets `gap` apart: the optimum is gap / 2."""
    w, codes, cats, targets = survey(2000, (3, 4), seed=1, attainable=True)
    copy = targets[0].copy()
    copy[0] += gap
    copy[1] -= gap
    return w, codes + [codes[0].copy()], cats + [3], targets + [copy], 0.0, float("inf")


def nested_margins():
    """A margin and its coarsening with targets that disagree (0.409 against 0.4)."""
    B = np.repeat(np.arange(4), 25).astype(np.int32)
    return (np.ones(100), [B // 2, B], [2, 4], [np.array([0.409, 0.591]), np.array([0.1, 0.3, 0.2, 0.4])],
            0.0, float("inf"))


# Problems whose targets no weights inside the bounds meet, at default
# settings: the run reaches the minimax optimum and says that it cannot do
# better. Runs cut short near the optimum (a stall after the last better
# point) count too: a dual bound proves it.
@pytest.mark.parametrize("data", [
    lambda: small_problem(1022), lambda: small_problem(1049), lambda: small_problem(1089),
    lambda: small_problem(1114), lambda: small_problem(1115), lambda: small_problem(1140),
    lambda: contradictory_copies(1e-3), lambda: contradictory_copies(1e-4), nested_margins,
    # Missing codes: the level programme's optimum max |T - t V| / n leaves
    # share errors 2 to 11 % above the smallest one.
    lambda: small_missing(1002), lambda: small_missing(1014), lambda: small_missing(1021),
    lambda: small_missing(1034), lambda: small_missing(1040), lambda: small_missing(1045),
    lambda: small_missing(1047), lambda: small_missing(1055),
], ids=["small22", "small49", "small89", "small114", "small115", "small140", "copies1e-3", "copies1e-4",
        "nested", "missing2", "missing14", "missing21", "missing34", "missing40", "missing45", "missing47",
        "missing55"])
@pytest.mark.parametrize("mode", [0, 1])
def test_targets_out_of_reach_end_with_status_two_at_the_optimum(data, mode):
    w, codes, cats, targets, lo, hi = data()
    optimum = share_optimum(w, codes, cats, targets, lo, hi)
    assert optimum > 1e-5
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "min_weight": lo, "max_weight": hi,
                                                     "bounds_mode": mode})
    error = valid_share_error(out, codes, cats, targets)
    assert status == 2, res["message"]
    assert res["message"].startswith("chebyshev: targets cannot be met within the weight bounds")
    assert error == pytest.approx(optimum, rel=1e-3)
    assert f"{res['max_error']:.6e}" in res["message"]
    assert res["max_error"] == pytest.approx(error, rel=1e-12)
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


# Missing codes, a threshold 1 % above the smallest share error: weights inside
# the bounds meet it, so the run must find them (status 0), not report the
# targets out of reach from the level programme's optimum.
@pytest.mark.parametrize("seed", [1002, 1014, 1021, 1034, 1040, 1045, 1047, 1055])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_missing_codes_a_threshold_above_the_smallest_share_error_is_met(seed, mode):
    w, codes, cats, targets, lo, hi = small_missing(seed)
    threshold = 1.01 * share_optimum(w, codes, cats, targets, lo, hi)
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "min_weight": lo, "max_weight": hi,
                                                     "bounds_mode": mode, "pct_tol": 0.0,
                                                     "absolute_tol": threshold})
    assert status == 0, res["message"]
    assert valid_share_error(out, codes, cats, targets) <= threshold
    assert res["max_error"] == pytest.approx(valid_share_error(out, codes, cats, targets), rel=1e-12)
    if mode:
        assert out.min() >= lo * (1 - 1e-12) and out.max() <= hi * (1 + 1e-12)
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


@pytest.mark.parametrize("bounds", [(0.0, 5.0), (0.0, float("inf")), (0.3, 2.0)])
def test_a_zero_target_weights_its_category_out(bounds):
    w, codes, cats, targets = survey(500, (3, 4), seed=5, attainable=True)
    targets[0] = np.array([0.5, 0.0, 0.5])
    lo, hi = bounds
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "min_weight": lo, "max_weight": hi,
                                                     "bounds_mode": 1})
    if lo > 0:  # a lower bound keeps them above 0: the target cannot be met
        assert status == 2
        assert out[codes[0] == 1].min() >= lo * (1 - 1e-12)
        return
    assert status == 0
    assert np.all(out[codes[0] == 1] == 0.0)
    assert valid_share_error(out, codes, cats, targets) <= 1e-6


@pytest.mark.parametrize("params, check", [
    # A single margin of a single category: its share is 1 whatever the weights.
    ({"_cats": (1,)}, lambda s, r: s == 0 and r["max_error"] == 0.0),
    # A three-category margin alone: the LP optimum is reached.
    ({"_cats": (3,), "max_weight": 1.5, "min_weight": 0.5}, lambda s, r: s in (0, 2)),
    # convergence_metric and the minimised metric are 0 whatever `metric` says.
    ({"metric": 3}, lambda s, r: r["convergence_metric"] == 0 and r["convergence_minimized_metric"] == 0),
    # The budget is capped at 500 iterations.
    ({"inner_max_iter": 5000}, lambda s, r: r["iterations"] <= 500),
    # A budget too small for the optimum ends without convergence and says so.
    ({"inner_max_iter": 2}, lambda s, r: s == 1 and r["iterations"] == 2 and "2 iters" in r["message"]),
], ids=["one_category", "three_categories", "chi2_metric", "budget_cap", "short_budget"])
def test_settings_edge_cases(params, check):
    params = dict(params)
    cats = params.pop("_cats", (3, 4, 5))
    w, codes, cats, targets = survey(2000, cats, seed=13)
    status, out, res = run(w, codes, cats, targets, dict(EXACT, **params))
    assert check(status, res), (status, res["iterations"], res["message"])
    assert res["algorithm_used"] == 5
    assert np.isfinite(res["convergence_solver_objective"])


def test_l1_weight_is_watched_as_max_error():
    # The pilot reads the setting as it is; chebyshev itself stops on the max error.
    w, codes, cats, targets = survey(2000, (3, 4, 5), seed=13)
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "pct_tol": 0.0, "absolute_tol": 0.01,
                                                     "metric": 5})
    assert (status, res["convergence_metric"], res["convergence_tol"]) == (0, 0, 0.01)
    assert valid_share_error(out, codes, cats, targets) < 0.01


def test_absolute_tol_met_at_the_start_converges_at_the_first_iteration():
    w, codes, cats, targets = survey(3000, (3, 4), seed=17, attainable=True)
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "pct_tol": 0.0, "absolute_tol": 0.5})
    assert (status, res["iterations"], res["convergence_iter"]) == (0, 1, 1)
    assert res["convergence_tol"] == 0.5


@pytest.mark.parametrize("verbose, expected", [(0, 0), (1, 0), (2, 1)])
def test_phase_a_line_only_at_verbose_two(verbose, expected):
    w, codes, cats, targets = survey(2000, (3, 4), seed=19)
    lines = []
    run(w, codes, cats, targets, dict(EXACT, verbose=verbose), lines.append)
    phase_a = [l for l in lines if l.startswith("chebyshev: schur_nu=") and l.endswith("(iter 0, Phase A)")]
    assert len(phase_a) == expected
    assert not any(l.startswith("ORIS") for l in lines)  # the pilot stays silent


@pytest.mark.parametrize("params, status, message", [
    ({"inner_max_iter": 0}, 3, "chebyshev: inner_max_iter (0) must >= 1"),
    ({"max_weight": 0.5}, 2, "sum(U_c)="),
    ({"min_weight": 2.0}, 2, "sum(L_c)="),
], ids=["empty_budget", "upper_bounds_too_low", "lower_bounds_too_high"])
def test_refusals_leave_the_weights_alone(params, status, message):
    w, codes, cats, targets = survey(500, (3, 4), seed=23)
    before = w.copy()
    got, out, res = run(w, codes, cats, targets, dict({"algorithm": 5}, **params))
    assert got == status
    assert res["message"].startswith(message)
    np.testing.assert_allclose(out, handed_back(before, status), rtol=1e-13)
    np.testing.assert_array_equal(w, before)
    if params.get("inner_max_iter") == 0:
        assert res["iterations"] == 0 and res["max_error"] == 1.0
        assert res["convergence_solver_objective"] == float("inf")


def test_too_many_categories_for_the_dense_rows_is_refused():
    n = 3000
    rng = np.random.default_rng(29)
    codes = [rng.integers(0, 2049, n).astype(np.int32)]
    codes[0][:2049] = np.arange(2049)
    targets = [np.full(2049, 1.0 / 2049)]
    status, out, res = tlm.calibrate(n, 1, np.ones(n), codes, [2049], targets, {"algorithm": 5})
    assert status == 3
    assert res["message"].startswith("n_cats_total=2049 exceeds limit 2048")


# ------------------------------------------------------------ many optimal points

def survey_with_a_copy(seed):
    """A random survey (reference.random_survey) and a second copy of its first
    margin whose targets move 1e-4..1e-2 from one category to another: the
    optimum pins those two categories' shares and leaves the others anywhere
    in their band, so the optimal masses are many."""
    rng = np.random.default_rng([seed, 2])
    n = int(rng.integers(40, 200))
    K = int(rng.integers(1, 4))
    cats = tuple(int(c) for c in rng.integers(2, 5, K))
    w, codes, cats, targets = random_survey(n, cats, seed=int(rng.integers(2**31)),
                                            correlated=float(rng.uniform(0, 0.8)))
    t = targets[0].copy()
    a, b = rng.choice(cats[0], 2, replace=False)
    delta = 10 ** rng.uniform(-4, -2)
    t[a] += delta
    t[b] -= delta
    return w, codes + [codes[0].copy()], list(cats) + [cats[0]], list(targets) + [t], 0.0, float("inf")


MANY_OPTIMA = {
    "copies4": lambda: survey_with_a_copy(4), "copies12": lambda: survey_with_a_copy(12),
    "copies14": lambda: survey_with_a_copy(14), "copies22": lambda: survey_with_a_copy(22),
    "copies1e-3": lambda: contradictory_copies(1e-3), "nested": nested_margins,
    "nested_bounded": lambda: nested_margins()[:4] + (0.5, 1.5),
}


def descent_over_the_optimal_band(w, codes, cats, targets, lo, hi, out):
    """The rule, checked independently: chi-square to the initial masses X is
    strictly convex, so the returned cell masses x (total 1) are the optimal
    point nearest X exactly when no optimal point lies downhill of them:
    min over the band of grad^T (y - x), grad = 2 (x - X) / X, is 0. The band
    is the masses inside the boxes with every |G y| <= t* (1 + 1e-8), t* by
    HiGHS (lp_optimum); the minimum by HiGHS too. Returns how far downhill
    the band reaches (about 0 at the nearest point) and t*."""
    n = len(w)
    t_star = lp_optimum(w, codes, cats, targets, lo, hi)
    G, count, X0, inv = rows_and_cells(w, codes, cats, targets)
    X = X0 / X0.sum()
    x = np.bincount(inv, weights=out, minlength=len(X)) / out.sum()
    grad = 2 * (x - X) / X
    band = t_star * (1 + 1e-8)
    res = linprog(grad, A_ub=np.vstack([G, -G]), b_ub=np.full(2 * len(G), band),
                  A_eq=np.ones((1, len(X))), b_eq=[1.0],
                  bounds=[(lo * c / n, None if np.isinf(hi) else hi * c / n) for c in count], method="highs")
    assert res.status == 0, res.message
    return grad @ (x - res.x), t_star


@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("name", MANY_OPTIMA)
def test_many_optimal_points_shuffled_rows_and_scaled_weights_give_the_same_weights(name, mode):
    w, codes, cats, targets, lo, hi = MANY_OPTIMA[name]()
    params = {"algorithm": 5, "min_weight": lo, "max_weight": hi, "bounds_mode": mode}
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 2, res["message"]
    rng = np.random.default_rng(7)
    for order, scale in [(rng.permutation(len(w)), 1.0), (np.arange(len(w)), 3.0),
                         (rng.permutation(len(w)), 1234.5)]:
        status2, out2, res2 = run(w[order] * scale, [c[order] for c in codes], cats, targets, params)
        assert status2 == status, res2["message"]
        back = np.asarray(out2)[np.argsort(order)]
        np.testing.assert_allclose(back, out, rtol=1e-9, atol=0)


@pytest.mark.parametrize("name", MANY_OPTIMA)
def test_many_optimal_points_the_one_nearest_the_initial_masses_in_chi_square(name):
    w, codes, cats, targets, lo, hi = MANY_OPTIMA[name]()
    status, out, res = run(w, codes, cats, targets, {"algorithm": 5, "min_weight": lo, "max_weight": hi})
    assert status == 2, res["message"]
    downhill, t_star = descent_over_the_optimal_band(w, codes, cats, targets, lo, hi, out)
    assert level(out, codes, cats, targets) == pytest.approx(t_star, rel=1e-7)
    # The band is 1e-8 t* wider than the optimal face: downhill by at most
    # about that much.
    assert downhill <= 1e-7, f"an optimal point lies {downhill:.2e} downhill in chi-square"
