"""ORIS against an independent IPF computation on both representations, with
over-relaxation, SRAA-m and homotopy levels, the restart in log space after a
linear overflow, and the typical request of the automatic choice."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import (bounded_kl_cells, cell_table, clipped_scale_sorted, ipf_fixed_point, max_share_error,
                       overflow_survey, random_survey, shares)
from test_raking import first_sweep_meeting, many_cell_survey

TIGHT = {"algorithm": 1, "pct_tol": 0.0, "absolute_tol": 1e-10, "inner_max_iter": 20000,
         "max_weight": float("inf")}


def run(w, codes, cats, targets, params, log=None):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params, log)


def first_line(w, codes, cats, targets, params):
    lines = []
    run(w, codes, cats, targets, dict(params, verbose=1), lines.append)
    return lines[0]


def test_typical_request_runs_oris_by_default():
    w, codes, cats, targets = random_survey(1000, (2, 4, 5), seed=3)
    status, out, res = run(w, codes, cats, targets, {})
    assert status == 0
    assert res["algorithm_used"] == 1
    assert res["message"] == f"oris: {res['iterations']} iters, max_error={res['max_error']:.2e}"
    assert len(res) == 48
    assert out.sum() == pytest.approx(1000, rel=1e-12)
    assert max_share_error(out, codes, cats, targets) == pytest.approx(res["max_error"], abs=1e-12)


# (n, categories, correlation): 500 observations in 6 x 7 x 8 x 9 combinations
# leave fewer than two observations per cell (linear path); 4000 in 3 x 4 x 5
# x 3 x 4 give many per cell (log path).
SPARSE = (500, (6, 7, 8, 9), 0.6)
DENSE = (4000, (3, 4, 5, 3, 4), 0.9)


@pytest.mark.parametrize("data, force, extra", [
    (SPARSE, None, {}),
    (SPARSE, "log", {}),
    (DENSE, None, {}),
    (DENSE, "linear", {}),
    (DENSE, None, {"accelerate": 1}),
    (SPARSE, None, {"accelerate": 1}),
    (DENSE, None, {"homotopy_levels": 3, "homotopy_start_factor": 0.5, "max_weight": 200.0}),
    (DENSE, None, {"scheduler": 1}),
    (DENSE, None, {"sor_omega_mode_id": 0}),
    (DENSE, None, {"sor_omega_mode_id": 1, "sor_burnin": 5}),
    (DENSE, None, {"sor_auto": 0, "sor_omega_fixed": 1.3}),
    (DENSE, None, {"homotopy_levels": 2, "eta_mode": 1, "eta_start": 1.0, "eta_end": 0.5}),
], ids=["linear", "linear_forced_log", "log", "log_forced_linear", "sraa_log", "sraa_linear",
        "three_levels", "greedy", "sor_mode0", "sor_mode1", "fixed_omega", "eta_schedule"])
def test_reaches_the_ipf_fixed_point(monkeypatch, data, force, extra):
    n, cats, correlated = data
    w, codes, cats, targets = random_survey(n, cats, seed=21, correlated=correlated)
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, **extra)
    path = "linear" if data is SPARSE else "log"
    assert first_line(w, codes, cats, targets, params).endswith("path=" + (force or path))
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    ref = ipf_fixed_point(w, codes, cats, targets)
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    for s, t in zip(shares(out, codes, cats), targets):
        np.testing.assert_allclose(s, t, atol=1e-9, rtol=0)
    assert out.sum() == pytest.approx(n, rel=1e-12)
    assert res["convergence_iter"] == res["iterations"]
    assert res["convergence_tol"] == 1e-10
    if "homotopy_levels" in extra:
        assert res["homotopy_levels_used"] == extra["homotopy_levels"]
        assert res["homotopy_final_factor"] == pytest.approx(1.0)


# (data, forced path, share of zero initial weights, method): ORIS's linear
# path projects every cell of positive initial mass, and n_cells_active counts
# them; in log space, and in the other methods, it stays 0.
@pytest.mark.parametrize("data, force, zeros, algorithm", [
    (SPARSE, None, 0.0, 1),
    (SPARSE, None, 0.3, 1),
    (DENSE, "linear", 0.1, 1),
    (SPARSE, None, 0.3, 8),
    (SPARSE, "log", 0.0, 1),
    (DENSE, None, 0.0, 1),
    (SPARSE, None, 0.0, 3),
    (SPARSE, None, 0.0, 11),
], ids=["linear", "linear_zero_weights", "forced_linear_zero_weights", "oris_soft_linear",
        "forced_log", "log", "raking", "newton_kl"])
def test_n_cells_active_counts_the_cells_of_positive_mass_on_the_linear_path(
        monkeypatch, data, force, zeros, algorithm):
    n, cats, correlated = data
    w, codes, cats, targets = random_survey(n, cats, seed=5, correlated=correlated)
    w = w.copy()
    w[np.random.default_rng(9).random(n) < zeros] = 0.0
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, algorithm=algorithm)
    status, _, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    rows = np.stack(codes, axis=1)
    cells, cell_of = np.unique(rows, axis=0, return_inverse=True)
    mass = np.bincount(cell_of.ravel(), weights=w, minlength=len(cells))
    linear = algorithm in (1, 8) and (force or ("linear" if data is SPARSE else "log")) == "linear"
    assert res["n_cells_active"] == (int(np.count_nonzero(mass > 0)) if linear else 0)
    if linear and zeros > 0:
        assert res["n_cells_active"] < len(cells)  # the cells of zero mass are left out


def test_sraa_on_tens_of_thousands_of_cells_reaches_the_ipf_fixed_point():
    # Uniform codes over 8 margins: nearly one observation per cell, more
    # cells than the sweep sums in one set.
    rng = np.random.default_rng(8)
    n, cats = 40000, [5, 6, 7, 8, 5, 6, 7, 8]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = rng.lognormal(0.0, 0.5, n)
    targets = []
    for c, C in zip(codes, cats):
        t = np.bincount(c, minlength=C) / n * np.linspace(1.3, 0.8, C)
        targets.append(t / t.sum())
    params = dict(TIGHT, accelerate=1)
    line = first_line(w, codes, cats, targets, params)
    assert line.endswith("path=linear")
    assert int(line.split("M_cell=")[1].split()[0]) > 32768
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ipf_fixed_point(w, codes, cats, targets), rtol=1e-8, atol=0)
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-13)


def test_linear_overflow_restarts_in_log_space_and_converges():
    w, codes, cats, targets = overflow_survey()
    ref = ipf_fixed_point(w, codes, cats, targets, tol=1e-12)
    for extra in ({}, {"accelerate": 1}):
        lines = []
        status, out, res = run(w, codes, cats, targets, dict(TIGHT, verbose=1, **extra), lines.append)
        assert lines[0].endswith("path=linear")
        assert "ORIS: linear-space overflow trip; fallback to log-space." in lines
        assert status == 0, res["message"]
        np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)


def test_caller_weights_are_not_written_and_results_repeat():
    w, codes, cats, targets = random_survey(2000, (3, 4, 5), seed=8, correlated=0.5)
    before = w.copy()
    a = run(w, codes, cats, targets, {"algorithm": 1, "accelerate": 1})
    b = run(w, codes, cats, targets, {"algorithm": 1, "accelerate": 1})
    np.testing.assert_array_equal(w, before)
    np.testing.assert_array_equal(a[1], b[1])
    assert a[2] == b[2]


@pytest.mark.parametrize("accelerate", [0, 1])
@pytest.mark.parametrize("bounds_mode", [0, 1, 2])
def test_a_plateau_far_from_the_targets_is_never_reported_as_converged(accelerate, bounds_mode):
    # Skewed targets under max_weight 3: the bounds bind and the targets
    # cannot be met, so whatever stops the run, it is not a convergence.
    rng = np.random.default_rng(21)
    n = 4000
    codes = [rng.choice(C, size=n, p=np.linspace(1, 3, C) / np.linspace(1, 3, C).sum()).astype(np.int32)
             for C in (2, 4, 5)]
    targets = [np.linspace(4, 1, C) ** 2 / (np.linspace(4, 1, C) ** 2).sum() for C in (2, 4, 5)]
    status, out, res = tlm.calibrate(n, 3, rng.lognormal(0, 0.5, n), codes, [2, 4, 5], targets,
                                     {"algorithm": 1, "max_weight": 3.0, "accelerate": accelerate,
                                      "bounds_mode": bounds_mode})
    errors = max(np.max(np.abs(np.bincount(c, weights=out, minlength=len(t)) / out.sum() - t))
                 for c, t in zip(codes, targets))
    assert errors > 0.01
    assert status != 0
    assert res["convergence_iter"] == -1


def capped_survey():
    """Equal weights, ten margins and targets that leave a fifth of the
    respondents at max_weight 3 (n = 20000)."""
    rng = np.random.default_rng(2)
    n = 20000
    cats = [int(c) for c in rng.integers(2, 7, 10)]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    z = sum(rng.normal(0, 0.5, C)[c] for c, C in zip(codes, cats))
    f = np.minimum(np.exp(z), 3.5)
    return np.ones(n), codes, cats, [np.bincount(c, weights=f, minlength=C) / f.sum() for c, C in zip(codes, cats)]


@pytest.mark.parametrize("algorithm", [1, 8])
@pytest.mark.parametrize("bounds_mode", [0, 1, 2])
def test_weights_at_the_cap_stay_on_it(algorithm, bounds_mode):
    # The projected masses sum to n only to the accuracy of the margins; the
    # rescaling to n must not lift the cells on their upper box past it.
    w, codes, cats, targets = capped_survey()
    status, out, res = run(w, codes, cats, targets, {"algorithm": algorithm, "max_weight": 3.0,
                                                     "bounds_mode": bounds_mode})
    assert status == 0, res["message"]
    assert np.sum(out >= 3.0 * (1 - 1e-12)) > 1000
    assert out.max() <= 3.0 * (1 + 1e-12)
    assert res["n_bounds_violated"] == 0
    assert max_share_error(out, codes, cats, targets) <= 1e-6
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


@pytest.mark.parametrize("algorithm", [0, 1, 8])
@pytest.mark.parametrize("bounds_mode", [0, 1])
def test_a_zero_target_weights_its_category_out(algorithm, bounds_mode):
    w, codes, cats, targets = random_survey(500, (3, 4), seed=5)
    targets[0] = np.array([0.5, 0.0, 0.5])
    status, out, res = run(w, codes, cats, targets, {"algorithm": algorithm, "bounds_mode": bounds_mode,
                                                     "max_weight": float("inf")})
    assert status == 0, res["message"]
    assert np.all(out[codes[0] == 1] == 0.0)
    ref = ipf_fixed_point(w, codes, cats, targets)
    assert np.all(ref[codes[0] == 1] == 0.0)
    np.testing.assert_allclose(out, ref, rtol=1e-6, atol=0)


# ---- the tolerance, not the check schedule, ends a run ----

@pytest.mark.parametrize("problem, settings, force", [
    # (n, K, seed, correlated) of many_cell_survey; the cap binds at the
    # bounded KL point (cell means, bounds_mode 0) or there is none; over
    # 32,768 cells and a few thousand; SRAA-m and the plain iteration on
    # both representations; the absolute tolerance and the threshold rule
    ((60000, 10, 3, False), {"accelerate": 1, "max_weight": 3.0, "bounds_mode": 0}, None),
    ((60000, 10, 3, False), {"accelerate": 1, "max_weight": 3.0, "bounds_mode": 1}, None),
    ((60000, 10, 3, False), {"accelerate": 1, "max_weight": float("inf")}, None),
    ((3000, 6, 1, False), {"accelerate": 1, "max_weight": 3.0, "bounds_mode": 0}, None),
    ((3000, 6, 2, False), {"accelerate": 1, "max_weight": float("inf"), "absolute_tol": 0.0,
                           "pct_tol": 1e-8, "rule": 0}, None),
    ((60000, 8, 3, False), {"accelerate": 0, "max_weight": 3.0, "bounds_mode": 0}, None),
    ((60000, 8, 3, False), {"accelerate": 0, "max_weight": 3.0, "bounds_mode": 1}, None),
    ((20000, 8, 2, False), {"accelerate": 0, "max_weight": float("inf")}, None),
    ((10000, 7, 5, False), {"accelerate": 0, "max_weight": 3.0, "bounds_mode": 0}, "log"),
    ((3000, 6, 2, False), {"accelerate": 0, "max_weight": float("inf"), "absolute_tol": 0.0,
                           "pct_tol": 1e-8, "rule": 0}, "log"),
])
def test_a_run_ends_within_an_iteration_of_meeting_its_tolerance(monkeypatch, problem, settings,
                                                                  force):
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    w, codes, cats, targets = many_cell_survey(*problem)
    settings = dict({"algorithm": 1, "absolute_tol": 1e-8, "pct_tol": 0.0}, **settings)
    tol = settings["absolute_tol"] or settings["pct_tol"]
    met = first_sweep_meeting(w, codes, cats, targets, settings, tol)
    assert met < 9  # the check schedule alone would run on to iteration 10
    status, out, res = run(w, codes, cats, targets, dict(settings, inner_max_iter=500))
    assert status == 0, res["message"]
    assert res["iterations"] == res["convergence_iter"] <= met + 1
    assert max_share_error(out, codes, cats, targets) < tol
    cap = settings["max_weight"]
    if settings.get("bounds_mode") == 1:
        assert out.max() <= cap * out.mean() * (1 + 1e-12)
        assert res["n_bounds_violated"] == 0
        return
    # The KL point (bounded on the cell means where a cap is given) by
    # independent NumPy routines: a run stopped at its tolerance lies within
    # a few times it of them.
    if np.isfinite(cap):
        ref = bounded_kl_cells(w, codes, cats, targets, 0.0, cap, tol=1e-12, max_sweeps=2000,
                               clipped_scale=clipped_scale_sorted)
        _, cell_of = cell_table(codes)
        assert np.isclose((np.bincount(cell_of, weights=ref) / np.bincount(cell_of)).max(), cap)
    else:
        ref = ipf_fixed_point(w, codes, cats, targets)
    assert np.max(np.abs(out / ref - 1)) < 50 * tol
