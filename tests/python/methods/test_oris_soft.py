"""oris_soft (ORIS with soft cell capacities) against independent NumPy/SciPy
computations: the IPF fixed point where the bounds do not bind, the
Kullback-Leibler point inside the cell boxes where they bind and can be met
(feasibility by linprog), the penalty growth where they cannot be met, the
initial penalty, scale invariance, missing codes and the result fields."""

import numpy as np
import pytest
from scipy.optimize import linprog

import _tallowmere as tlm
from reference import ipf_fixed_point, max_share_error, overflow_survey, random_survey

SOFT = 8
TIGHT = {"algorithm": SOFT, "pct_tol": 0.0, "absolute_tol": 1e-10, "inner_max_iter": 20000}
ALM_KEYS = ("alm_capacity_mu_final", "alm_n_growth_events", "alm_max_dual_norm", "alm_sum_drift")


def run(w, codes, cats, targets, params, log=None):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params, log)


def cells(codes, cats):
    """Distinct code combinations (missing as a category of its own) and the
    cell of every observation."""
    keys = np.stack([np.where(c >= 0, c, C) for c, C in zip(codes, cats)], axis=1)
    uniq, cell = np.unique(keys, axis=0, return_inverse=True)
    return uniq, cell.ravel()


def tilted_survey(n, cats, seed, tilt):
    """Skewed categories and targets tilted away from the sample shares, so
    that cell bounds bind."""
    rng = np.random.default_rng(seed)
    w = rng.lognormal(0.0, 0.4, n)
    codes = [np.minimum((rng.random(n) ** 1.3 * C).astype(np.int32), C - 1) for C in cats]
    targets = []
    for c, C in zip(codes, cats):
        s = np.bincount(c, minlength=C) / n * np.exp(tilt * np.linspace(-1, 1, C))
        targets.append(s / s.sum())
    return w, codes, list(cats), targets


def cell_boxes(w, codes, cats, lo, hi):
    uniq, cell = cells(codes, cats)
    nc = np.bincount(cell, minlength=len(uniq)).astype(float)
    X = np.bincount(cell, weights=w, minlength=len(uniq)) * len(w) / w.sum()
    return uniq, cell, nc, X, lo * nc, hi * nc


def feasible(w, codes, cats, targets, lo, hi):
    """Whether cell masses inside [lo, hi] x cell size can meet every target."""
    n = len(w)
    uniq, _, _, _, L, U = cell_boxes(w, codes, cats, lo, hi)
    rows = [(uniq[:, k] == j).astype(float) for k, C in enumerate(cats) for j in range(C)]
    rhs = [targets[k][j] * n for k, C in enumerate(cats) for j in range(C)]
    res = linprog(np.zeros(len(uniq)), A_eq=np.array(rows), b_eq=np.array(rhs),
                  bounds=list(zip(L, U)), method="highs")
    return res.status == 0


def bounded_kl_weights(w, codes, cats, targets, lo, hi, tol=1e-13):
    """Weights of the cell masses clip(X e^(sum of category log factors), L, U)
    that meet the targets: block coordinate ascent on the dual, each margin's
    log factors by bisection of its monotone category masses. Also returns
    the number of cells at a bound."""
    n = len(w)
    uniq, cell, nc, X, L, U = cell_boxes(w, codes, cats, lo, hi)
    lam = [np.zeros(C) for C in cats]
    code = [uniq[:, k] for k in range(len(cats))]

    def log_factor():
        return sum(l[c] for l, c in zip(lam, code))

    for _ in range(20000):
        for k, C in enumerate(cats):
            base = X * np.exp(log_factor() - lam[k][code[k]])
            a, b = lam[k] - 30.0, lam[k] + 30.0
            for _ in range(80):
                mid = 0.5 * (a + b)
                mass = np.bincount(code[k], weights=np.clip(base * np.exp(mid[code[k]]), L, U), minlength=C)
                low = mass < targets[k] * n
                a, b = np.where(low, mid, a), np.where(low, b, mid)
            lam[k] = 0.5 * (a + b)
        x = np.clip(X * np.exp(log_factor()), L, U)
        err = max(np.max(np.abs(np.bincount(code[k], weights=x, minlength=C) / n - targets[k]))
                  for k, C in enumerate(cats))
        if err < tol:
            at_bound = int(np.sum(np.isclose(x, L, rtol=1e-9) | np.isclose(x, U, rtol=1e-9)))
            ref = w * (x / np.bincount(cell, weights=w))[cell]
            return ref * n / ref.sum(), at_bound
    raise AssertionError("reference did not converge")


def kl_point_with_missing(w0, codes, cats, targets, tol=1e-14):
    """Nearest weights in KL divergence whose shares among the observations
    valid in each margin meet its targets: cyclic exact projections, margin
    by margin (category j scaled by kappa t_j / T_j, kappa the t-weighted
    geometric mean of T_j / t_j; missing codes untouched)."""
    w = np.asarray(w0, dtype=float).copy()
    n = w.size
    for _ in range(100000):
        for c, C, t in zip(codes, cats, targets):
            valid = c >= 0
            T = np.bincount(c[valid], weights=w[valid], minlength=C)
            pos = t > 0
            kappa = np.exp(np.sum(t[pos] * np.log(T[pos] / t[pos])))
            f = np.where(pos, kappa * t / np.where(T > 0, T, 1.0), 0.0)
            w[valid] *= f[c[valid]]
        w *= n / w.sum()
        err = 0.0
        for c, C, t in zip(codes, cats, targets):
            valid = c >= 0
            s = np.bincount(c[valid], weights=w[valid], minlength=C) / w[valid].sum()
            err = max(err, np.max(np.abs(s - t)))
        if err < tol:
            return w
    raise AssertionError("reference did not converge")


SPARSE = (500, (6, 7, 8, 9), 0.6)  # fewer than two observations per cell: linear path
DENSE = (4000, (3, 4, 5, 3, 4), 0.9)  # many per cell: log path


@pytest.mark.parametrize("data, force, extra", [
    (SPARSE, None, {}),
    (SPARSE, "log", {}),
    (DENSE, None, {}),
    (DENSE, "linear", {}),
    (DENSE, None, {"accelerate": 1}),
    (SPARSE, None, {"accelerate": 1}),
    (DENSE, None, {"homotopy_levels": 2, "eta_mode": 1, "eta_start": 1.0, "eta_end": 0.5,
                   "homotopy_start_factor": 0.5}),
], ids=["linear", "linear_forced_log", "log", "log_forced_linear", "sraa_log", "sraa_linear",
        "levels_eta"])
@pytest.mark.parametrize("bounds", [(0.0, float("inf")), (0.02, 40.0)], ids=["unbounded", "loose"])
def test_bounds_that_do_not_bind_give_the_ipf_fixed_point(monkeypatch, data, force, extra, bounds):
    n, cats, correlated = data
    w, codes, cats, targets = random_survey(n, cats, seed=21, correlated=correlated)
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    ref = ipf_fixed_point(w, codes, cats, targets)
    uniq, cell = cells(codes, cats)
    means = np.bincount(cell, weights=ref) / np.bincount(cell)
    lo, hi = bounds
    assert lo < means.min() and means.max() < hi / 2  # no cell bound binds, before or at the end
    params = dict(TIGHT, min_weight=lo, max_weight=hi, **extra)
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    assert res["algorithm_used"] == SOFT
    assert res["message"] == f"oris_soft: {res['iterations']} iters, max_error={res['max_error']:.2e}"
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert res["alm_n_growth_events"] == 0
    assert res["alm_capacity_mu_final"] == pytest.approx(len(uniq) / n, rel=1e-15)
    assert res["alm_sum_drift"] < 1e-9 * n
    if extra.get("accelerate"):
        assert res["alm_max_dual_norm"] == 0.0  # no per-sweep projection under SRAA-m


def test_initial_penalty_is_the_setting_or_distinct_cells_over_n():
    # 1000 observations over all 50 combinations of 5 x 10 categories
    rng = np.random.default_rng(4)
    a = np.arange(1000, dtype=np.int32) % 5
    b = (np.arange(1000, dtype=np.int32) // 5) % 10
    w = rng.lognormal(0, 0.3, 1000)
    targets = [np.full(5, 0.2), np.linspace(1, 2, 10) / np.linspace(1, 2, 10).sum()]
    base = {"algorithm": SOFT, "max_weight": float("inf")}
    for setting, mu0 in [(0.0, 0.05), (-1.0, 0.05), (0.37, 0.37)]:
        status, _, res = run(w, [a, b], [5, 10], targets, dict(base, capacity_penalty=setting))
        assert status == 0
        assert res["alm_capacity_mu_final"] == pytest.approx(mu0, rel=1e-15)


# (n, categories, tilt, min_weight, max_weight): problems whose KL point has
# many cells at one of their bounds.
BINDING = [
    (200, (5, 6, 4), 0.3, 0.6, 2.0),
    (2000, (3, 4, 5), 0.3, 0.6, 2.0),
    (200, (5, 6, 4), 0.5, 0.5, 2.5),
    (150, (5, 6, 4), 0.3, 0.3, 1.8),
]


@pytest.mark.parametrize("case", BINDING, ids=["sparse", "dense", "sparse_strong", "sparse_upper"])
@pytest.mark.parametrize("force", ["linear", "log"])
def test_bounds_that_bind_and_can_be_met(monkeypatch, case, force):
    n, cats, tilt, lo, hi = case
    w, codes, cats, targets = tilted_survey(n, cats, seed=7, tilt=tilt)
    assert feasible(w, codes, cats, targets, lo, hi)
    ref, at_bound = bounded_kl_weights(w, codes, cats, targets, lo, hi)
    assert at_bound >= 10
    monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    _, cell = cells(codes, cats)
    nc = np.bincount(cell)
    for accelerate in (0, 1):
        params = dict(TIGHT, min_weight=lo, max_weight=hi, accelerate=accelerate)
        status, out, res = run(w, codes, cats, targets, params)
        means = np.bincount(cell, weights=out) / nc
        assert lo * (1 - 1e-9) <= means.min() and means.max() <= hi * (1 + 1e-9)
        err = max_share_error(out, codes, cats, targets)
        assert res["max_error"] == pytest.approx(err, abs=1e-12)
        if status == 0:
            assert err < 1e-9
            np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
        else:
            assert status in (4, 5)
            # the solver's own report, or the entry's when the hard projection
            # leaves the error above absolute_tol after a soft convergence
            assert res["message"].startswith((
                f"oris_soft: {res['iterations']} iters; the masses projected onto the cell bounds miss the "
                f"targets by max_error={err:.2e}",
                f"oris_soft: returned weights miss the targets by max_error={err:.2e}"))
            assert res["convergence_iter"] == -1
        # without a per-sweep projection (SRAA-m) only the final one meets the
        # bounds; with it, the soft iteration reaches the point inside the boxes,
        # up to the hard projection's last step above absolute_tol
        assert accelerate or status == 0 or err < 1e-9, res["message"]


def upper_infeasible():
    """Cells (0,0) and (1,1) of 10 observations, (0,1) and (1,0) of 40: both
    margins at 0.7 / 0.3 need a mass of at least 40 in cell (0,0), above
    its upper bound 3 x 10."""
    a = np.array([0] * 50 + [1] * 50, dtype=np.int32)
    b = np.array([0] * 10 + [1] * 40 + [0] * 40 + [1] * 10, dtype=np.int32)
    return np.ones(100), [a, b], [2, 2], [np.array([0.7, 0.3]), np.array([0.7, 0.3])], 0.0


def lower_infeasible():
    """Cells (0,0) of 10, (0,1) of 40 and (1,0) of 50 observations: the
    targets leave cell (0,0) a mass of 5, below its lower bound 0.8 x 10."""
    a = np.array([0] * 50 + [1] * 50, dtype=np.int32)
    b = np.array([0] * 10 + [1] * 40 + [0] * 50, dtype=np.int32)
    return np.ones(100), [a, b], [2, 2], [np.array([0.5, 0.5]), np.array([0.55, 0.45])], 0.8


# (problem, max_weight, growth events): a violation that stays above the
# threshold doubles the penalty until it reaches 1000 mu0 (ten doublings);
# with an infinite max_weight the threshold is infinite.
@pytest.mark.parametrize("problem, hi, growth", [
    (lower_infeasible, 3.0, 10),
    (lower_infeasible, float("inf"), 0),
    (upper_infeasible, 3.0, None),
], ids=["lower", "lower_no_upper_bound", "upper"])
@pytest.mark.parametrize("force", ["linear", "log"])
def test_bounds_that_cannot_be_met(monkeypatch, problem, hi, growth, force):
    w, codes, cats, targets, lo = problem()
    assert not feasible(w, codes, cats, targets, lo, min(hi, 1e9))
    monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    lines = []
    params = dict(TIGHT, min_weight=lo, max_weight=hi, inner_max_iter=2000, verbose=2)
    status, out, res = run(w, codes, cats, targets, params, lines.append)
    assert status == 4
    mu0 = 3 / 100 if problem is lower_infeasible else 4 / 100
    grew = [ln for ln in lines if ln.startswith("[oris_soft] mu growth: ")]
    assert len(grew) == res["alm_n_growth_events"] <= 10
    assert res["alm_capacity_mu_final"] == pytest.approx(mu0 * 2 ** len(grew), rel=1e-15)
    if growth is not None:
        assert res["alm_n_growth_events"] == growth
    if growth:
        assert grew[-1] == f"[oris_soft] mu growth: {mu0 * 1024:.4e}"
    err = max_share_error(out, codes, cats, targets)
    assert res["max_error"] == pytest.approx(err, abs=1e-12)
    # The checks measured the masses projected onto the cell bounds: the
    # error they report is the returned weights'.
    assert res["message"].startswith(f"oris_soft: 2000 iters, max_error={err:.2e}")
    # A weight within 1e-12 (relative, in units of the mean weight) of a
    # bound is on it.
    outside = (out > hi + 1e-12 * max(1.0, hi)) | (out < lo - 1e-12 * max(1.0, lo))
    assert res["n_bounds_violated"] == int(np.sum(outside))
    assert out.sum() == pytest.approx(100, rel=1e-12)


@pytest.mark.parametrize("force", ["linear", "log"])
def test_scaling_the_input_weights_changes_no_output_weight(monkeypatch, force):
    n, cats, tilt, lo, hi = BINDING[0]
    w, codes, cats, targets = tilted_survey(n, cats, seed=7, tilt=tilt)
    monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    for params in ({"algorithm": SOFT, "min_weight": lo, "max_weight": hi}, dict(TIGHT, max_weight=hi)):
        status, out, res = run(w, codes, cats, targets, params)
        for c in (10.0, 1234.5, 1e-3):
            s2, out2, res2 = run(w * c, codes, cats, targets, params)
            assert s2 == status
            assert res2["iterations"] == res["iterations"]
            np.testing.assert_allclose(out2, out, rtol=1e-9, atol=0)


@pytest.mark.parametrize("force, accelerate", [("linear", 0), ("log", 0), ("linear", 1), ("log", 1)])
def test_missing_codes_give_the_kl_point_among_valid_observations(monkeypatch, force, accelerate):
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), seed=11, correlated=0.5)
    rng = np.random.default_rng(12)
    codes = [np.where(rng.random(len(w)) < p, -1, c).astype(np.int32) for c, p in zip(codes, (0.02, 0.05, 0.1))]
    ref = kl_point_with_missing(w, codes, cats, targets)
    monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, max_weight=float("inf"), accelerate=accelerate))
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert res["alm_n_growth_events"] == 0


def test_capacity_results_are_zero_for_every_other_method():
    n, cats, tilt, lo, hi = BINDING[1]
    w, codes, cats, targets = tilted_survey(n, cats, seed=7, tilt=tilt)
    for algorithm in (0, 1, 3, 4, 5, 6, 9, 10, 11):
        _, _, res = run(w, codes, cats, targets, {"algorithm": algorithm, "min_weight": lo, "max_weight": hi})
        assert [res[k] for k in ALM_KEYS] == [0, 0, 0, 0], algorithm
    _, _, res = run(w, codes, cats, targets, {"algorithm": SOFT, "min_weight": lo, "max_weight": hi})
    assert len(res) == 48
    assert res["alm_capacity_mu_final"] > 0 and res["alm_max_dual_norm"] > 0


def test_an_unconverged_run_is_returned_without_a_retry():
    w, codes, cats, targets = random_survey(1000, (2, 4, 5), seed=3)
    lines = []
    status, out, res = run(w, codes, cats, targets, {"algorithm": SOFT, "inner_max_iter": 3, "verbose": 1},
                           lines.append)
    assert status == 4
    assert res["algorithm_used"] == SOFT
    assert res["message"] == f"oris_soft: 3 iters, max_error={res['max_error']:.2e}"
    assert not any("retrying" in ln for ln in lines)
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-12)


def test_a_restart_in_log_space_after_a_linear_overflow_still_reaches_the_ipf_point():
    w, codes, cats, targets = overflow_survey()
    ref = ipf_fixed_point(w, codes, cats, targets, tol=1e-12)
    for extra in ({}, {"accelerate": 1}):
        lines = []
        params = dict(TIGHT, verbose=1, max_weight=float("inf"), **extra)
        status, out, res = run(w, codes, cats, targets, params, lines.append)
        assert lines[0].endswith("path=linear")
        assert "ORIS: linear-space overflow trip; fallback to log-space." in lines
        assert status == 0, res["message"]
        np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
