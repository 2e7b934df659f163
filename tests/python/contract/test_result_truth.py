"""The result describes the weights handed back: a table of problems on which
a status, a metric field, a bound count or a message once said something else
than the returned weights, each with the check that now holds."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import all_metrics, max_share_error, max_valid_share_error, random_survey

# Every method that takes unbounded problems (logit needs a finite max_weight).
METHODS = [("auto", 0), ("oris", 1), ("raking", 3), ("sinkhorn", 4), ("chebyshev", 5), ("greg", 6),
           ("oris_soft", 8), ("greenkhorn", 9), ("newton_kl", 11)]
METRIC_KEYS = ("max_error", "mean_error", "kl", "chi2", "grake_norm")


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), np.asarray(w, dtype=float), codes, cats, targets, params)


def uniform_codes(seed, n_range, cats, weights="uniform", alpha=2.0):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(*n_range))
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = rng.uniform(0.5, 1.5, n) if weights == "uniform" else np.ones(n)
    targets = [rng.dirichlet(np.ones(C) * alpha) for C in cats]
    return rng, w, codes, list(cats), targets


def describes_the_weights(out, codes, cats, targets, res):
    m = all_metrics(out, codes, cats, targets)
    for key in METRIC_KEYS:
        assert res[key] == pytest.approx(m[key], rel=1e-9, abs=1e-12), key


def oris_clipped_in_cells():
    # Targets out of reach under max_weight; the linear path's clipping inside
    # the cells under bounds_mode 2 misses them by 1.7 %.
    rng, w, codes, cats, targets = uniform_codes(12, (30, 300), (4, 2))
    return w, codes, cats, targets, {"algorithm": 1, "max_weight": float(rng.uniform(1.5, 3.5)), "bounds_mode": 2}


def check_missed(out, codes, cats, targets, res, status, params):
    assert status == 5 and res["convergence_iter"] == -1
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-15)
    assert res["max_error"] > 1e-2
    assert res["message"].startswith("oris: returned weights miss the targets by max_error=1.73e-02")


def oris_bounded_metrics():
    w, codes, cats, targets = random_survey(2000, (2, 4, 5), seed=8, skew=3.0)
    return w, codes, cats, targets, {"algorithm": 1, "max_weight": 2.0, "bounds_mode": 1}


def raking_watching_weight_change():
    w, codes, cats, targets = random_survey(500, (3, 4), seed=2, correlated=0.8)
    return w, codes, cats, targets, {"algorithm": 3, "metric": 5, "rule": 0, "pct_tol": 0.05}


def check_fields(out, codes, cats, targets, res, status, params):
    assert status == 0
    describes_the_weights(out, codes, cats, targets, res)
    assert res["mean_error"] > 0 and res["chi2"] > 0


def vanishing_cells():
    w = np.array([2.0, 2.0, 1.25e-11, 1.25e-11])
    return w, [np.array([0, 0, 1, 1], np.int32)], [2], [np.array([0.8, 0.2])], {"algorithm": 3}


def check_vanishing(out, codes, cats, targets, res, status, params):
    assert status != 0 or max_share_error(out, codes, cats, targets) < 1e-6
    np.testing.assert_allclose(out, [1.6, 1.6, 0.4, 0.4], rtol=1e-9)


def overflowing_total(algorithm):
    def make():
        return (np.full(4, 1e308), [np.array([0, 1, 0, 1], np.int32)], [2], [np.array([0.5, 0.5])],
                {"algorithm": algorithm})
    return make


def check_refused(out, codes, cats, targets, res, status, params):
    assert status == 3
    assert res["message"] == "total weight is not finite: the initial weights sum to more than the largest double"
    assert np.all(out == 1e308)


def oris_on_the_bound():
    # Unit weights: the cells clipped at max_weight hold weights on it, the
    # masses brought to total n inside their boxes, and the rescale of the
    # weights to n moves them by a rounding at most.
    rng, w, codes, cats, targets = uniform_codes(12, (20, 120), (3, 2), weights="ones", alpha=3.0)
    return w, codes, cats, targets, {"algorithm": 1, "min_weight": 0.4, "max_weight": float(rng.uniform(1.5, 3.4))}


def check_count(out, codes, cats, targets, res, status, params):
    lo, hi = params["min_weight"], params["max_weight"]
    assert out.max() == pytest.approx(hi, rel=1e-15)  # on the bound, within a rounding
    assert res["n_bounds_violated"] == np.count_nonzero((out < lo * (1 - 1e-12)) | (out > hi * (1 + 1e-12))) == 0


def chebyshev_empty_budget():
    return (np.ones(4), [np.array([0, 1, 0, 1], np.int32)], [2], [np.array([0.5, 0.5])],
            {"algorithm": 5, "inner_max_iter": 0})


def check_chebyshev(out, codes, cats, targets, res, status, params):
    assert status == 3 and res["convergence_solver_objective"] == float("inf")
    assert res["message"] == "chebyshev: inner_max_iter (0) must >= 1"


def raking_out_of_budget():
    # Converging geometrically, still improving by more than 0.1 % per check
    # when the budget ends, yet far inside tol_abs.
    w, codes, cats, targets = random_survey(300, (3, 4), seed=0, correlated=0.9)
    return w, codes, cats, targets, {"algorithm": 3, "max_weight": float("inf"), "inner_max_iter": 60}


def check_accepted(out, codes, cats, targets, res, status, params):
    assert status == 0
    assert res["convergence_tol"] == 1e-6 and res["convergence_iter"] == res["iterations"] == 60
    assert max_share_error(out, codes, cats, targets) < 1e-6
    assert res["message"] == f"raking: 60 iters, max_error={res['max_error']:.2e}"


def upper_bounds_too_small(algorithm):
    def make():
        w, codes, cats, targets = random_survey(200, (2, 3), seed=1)
        return w, codes, cats, targets, {"algorithm": algorithm, "max_weight": 0.5}
    return make


def check_reason(out, codes, cats, targets, res, status, params):
    assert status == 2
    assert res["message"] == "sum(U_c)=100 < n=200: upper bounds cannot contain total target mass"


def newton_kl_success():
    w, codes, cats, targets = random_survey(200, (2, 3), seed=1)
    return w, codes, cats, targets, {"algorithm": 11}


def check_generic(out, codes, cats, targets, res, status, params):
    assert status == 0
    assert res["message"] == f"newton_kl: {res['iterations']} iters, max_error={res['max_error']:.2e}"


def raking_scaled(factor):
    def make():
        rng, w, codes, cats, targets = uniform_codes(3, (20, 200), (3, 2), alpha=3.0)
        return (w * factor, codes, cats, targets,
                {"algorithm": 3, "min_weight": 0.6, "max_weight": 2.2, "tol_abs": 1e-12, "absolute_tol": 1e-12,
                 "pct_tol": 0})
    return make


def check_scale(out, codes, cats, targets, res, status, params):
    assert status == 0
    _, w, _, _, _ = uniform_codes(3, (20, 200), (3, 2), alpha=3.0)
    _, ref, _ = run(w, codes, cats, targets, {"algorithm": 3, "min_weight": 0.6, "max_weight": 2.2, "tol_abs": 1e-12,
                                              "absolute_tol": 1e-12, "pct_tol": 0})
    np.testing.assert_allclose(out, ref, rtol=1e-9, atol=0)


def impossible_targets(algorithm):
    # No non-negative weights meet these targets (a linear programme says so).
    def make():
        w = np.array([3.5, 2.5, 1.5, 2.0, 1.5, 1.5, 1.5, 3.5, 1.5])
        codes = [np.array([0, 4, 4, 3, 3, 1, 4, 2, 4], np.int32), np.array([3, 1, 3, 2, 3, 3, 3, 2, 0], np.int32)]
        targets = [np.array([0.12162566475722679, 0.21249751315306256, 0.16068316768605084, 0.12119424606520103,
                             0.3839994083384587]),
                   np.array([0.1015738626091256, 0.19473173037717578, 0.2859433411890802, 0.41775106582461846])]
        return w, codes, [5, 4], targets, {"algorithm": algorithm}
    return make


def check_not_met(out, codes, cats, targets, res, status, params):
    assert status != 0 and res["convergence_iter"] == -1
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-15)
    if res["algorithm_used"] == 11:
        assert res["message"].startswith("newton_kl: targets missed by max_error=2.71e-03")


def newton_kl_tight():
    w = np.array([2.2980309250086504, 0.4135668921295903])
    return (w, [np.array([1, 0], np.int32)], [2], [np.array([0.30834824483179635, 0.6916517551682035])],
            {"algorithm": 11, "tol_abs": 1e-12, "absolute_tol": 1e-12, "pct_tol": 0})


def check_tight(out, codes, cats, targets, res, status, params):
    assert status == 0 and res["convergence_tol"] == 1e-12
    assert max_share_error(out, codes, cats, targets) < 1e-12


def newton_kl_loose_reference():
    w, codes, cats, targets = random_survey(600, (7, 3), seed=5)
    return w, codes, cats, targets, {"algorithm": 11, "max_weight": float("inf")}


def check_every_category(out, codes, cats, targets, res, status, params):
    assert status == 0 and res["convergence_tol"] == 1e-6
    assert max_share_error(out, codes, cats, targets) < 1e-6


def oris_sraa_under_bounds(bounds_mode):
    def make():
        w = np.array([1.0, 0.6, 1.0, 1.0, 1.0, 0.8, 1.0, 0.6, 1.0, 0.7])
        codes = [np.array([1, 2, 2, 0, 1, 2, 2, 2, 2, 2], np.int32), np.array([2, 0, 2, 1, 1, 1, 2, 2, 1, 1], np.int32)]
        targets = [np.array([0.12439632555170631, 0.12674503961473038, 0.7488586348335633]),
                   np.array([0.08653270229637092, 0.5343974302279991, 0.37906986747562993])]
        return w, codes, [3, 3], targets, {"algorithm": 1, "accelerate": 1, "min_weight": 0.6047, "max_weight": 2.166,
                                           "tol_abs": 1e-12, "absolute_tol": 1e-12, "pct_tol": 0,
                                           "bounds_mode": bounds_mode}
    return make


def check_met_or_said(out, codes, cats, targets, res, status, params):
    e = max_share_error(out, codes, cats, targets)
    assert res["max_error"] == pytest.approx(e, abs=1e-15)
    assert status != 0 or e < 1e-12


def nested_contradictory(algorithm):
    # Margin A coarsens margin B, and A's first share (0.409) is not the sum
    # of B's first two (0.4): no weights meet both.
    def make():
        B = np.repeat(np.arange(4), 25).astype(np.int32)
        return (np.ones(100), [B // 2, B], [2, 4], [np.array([0.409, 0.591]), np.array([0.1, 0.3, 0.2, 0.4])],
                {"algorithm": algorithm, "max_weight": float("inf")})
    return make


def duplicated_margin(algorithm):
    # The same margin twice, its targets 1e-4 apart.
    def make():
        c = np.random.default_rng(0).integers(0, 3, 200).astype(np.int32)
        t = np.array([0.3, 0.3, 0.4])
        return (np.ones(200), [c, c.copy()], [3, 3], [t, t + np.array([1e-4, -1e-4, 0.0])],
                {"algorithm": algorithm, "max_weight": float("inf")})
    return make


def check_no_false_convergence(out, codes, cats, targets, res, status, params):
    e = max_valid_share_error(out, codes, cats, targets)
    assert e > 4e-5  # the targets cannot be met closer
    assert status != 0 and res["convergence_iter"] == -1
    assert res["max_error"] == pytest.approx(e, rel=1e-9)
    assert out.sum() == pytest.approx(len(out), rel=1e-12)


def auto_bounds_out_of_reach():
    # ORIS ends on its budget; the newton_kl retry meets the targets with a
    # weight of 7.9 against the cap 3.37, which bounds_mode 1 enforces.
    rng = np.random.default_rng(2400)
    n, K = int(rng.integers(10, 60)), int(rng.integers(1, 3))
    cats = [int(rng.integers(2, 4)) for _ in range(K)]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = rng.uniform(0.5, 1.5, n)
    targets = [rng.dirichlet(np.ones(C) * 3) for C in cats]
    return w, codes, cats, targets, {"algorithm": 0, "bounds_mode": 1, "max_weight": float(rng.uniform(1.5, 3.5))}


def check_bounds_kept_or_said(out, codes, cats, targets, res, status, params):
    hi = params["max_weight"]
    outside = np.count_nonzero(out * len(out) / out.sum() > hi * (1 + 1e-12))
    assert res["n_bounds_violated"] == outside
    assert status != 0 or (outside == 0 and max_valid_share_error(out, codes, cats, targets) <= 1e-6)
    assert out.sum() == pytest.approx(len(out), rel=1e-12)


def newton_kl_one_respondent():
    return np.array([2.0]), [np.array([0], np.int32)], [1], [np.array([1.0])], {"algorithm": 11}


def check_unit_weight(out, codes, cats, targets, res, status, params):
    assert status == 0 and out.tolist() == [1.0]


CASES = [
    ("oris_clipped_in_cells", oris_clipped_in_cells, check_missed),
    ("oris_bounded_metric_fields", oris_bounded_metrics, check_fields),
    ("raking_metric_fields_watching_weight_change", raking_watching_weight_change, check_fields),
    ("raking_vanishing_cells", vanishing_cells, check_vanishing),
    ("raking_overflowing_total", overflowing_total(3), check_refused),
    ("oris_overflowing_total", overflowing_total(1), check_refused),
    ("newton_kl_overflowing_total", overflowing_total(11), check_refused),
    ("auto_overflowing_total", overflowing_total(0), check_refused),
    ("oris_weights_on_the_bound", oris_on_the_bound, check_count),
    ("chebyshev_empty_budget", chebyshev_empty_budget, check_chebyshev),
    ("raking_converged_when_the_budget_ends", raking_out_of_budget, check_accepted),
    ("oris_set_up_reason", upper_bounds_too_small(1), check_reason),
    ("raking_set_up_reason", upper_bounds_too_small(3), check_reason),
    ("newton_kl_generic_line", newton_kl_success, check_generic),
    ("raking_scale_10", raking_scaled(10.0), check_scale),
    ("raking_scale_1234", raking_scaled(1234.5), check_scale),
    ("newton_kl_impossible_targets", impossible_targets(11), check_not_met),
    ("auto_impossible_targets", impossible_targets(0), check_not_met),
    ("newton_kl_tight_tolerance", newton_kl_tight, check_tight),
    ("newton_kl_reference_categories", newton_kl_loose_reference, check_every_category),
    ("oris_sraa_bounds_mode_0", oris_sraa_under_bounds(0), check_met_or_said),
    ("oris_sraa_bounds_mode_2", oris_sraa_under_bounds(2), check_met_or_said),
    *[(f"{name}_nested_contradictory", nested_contradictory(a), check_no_false_convergence)
      for name, a in METHODS],
    *[(f"{name}_duplicated_margin", duplicated_margin(a), check_no_false_convergence) for name, a in METHODS],
    ("auto_bounds_out_of_reach", auto_bounds_out_of_reach, check_bounds_kept_or_said),
    ("newton_kl_one_respondent", newton_kl_one_respondent, check_unit_weight),
]


@pytest.mark.parametrize("make, check", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_result_describes_the_returned_weights(monkeypatch, make, check):
    if make is oris_clipped_in_cells:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", "linear")
    w, codes, cats, targets, params = make()
    status, out, res = run(w, codes, cats, targets, params)
    assert status == res["status"]
    check(out, codes, cats, targets, res, status, params)
