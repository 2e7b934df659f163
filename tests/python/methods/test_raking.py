"""Raking against an independent IPF computation, SRAA-m acceleration, and
the edge cases of the sweep loop."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import cell_table, ipf_fixed_point, many_margin_survey, max_share_error, random_survey, shares

TIGHT = {"algorithm": 3, "pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-10,
         "inner_max_iter": 20000, "max_weight": float("inf")}


def run(w, codes, cats, targets, params, log=None):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params, log)


@pytest.mark.parametrize("cats, correlated, extra", [
    ((2, 4, 5), 0.0, {}),
    ((3, 4, 5, 3, 4), 0.9, {}),
    ((3, 4, 5, 3, 4), 0.9, {"scheduler": 1}),        # greedy order
    ((2, 4, 5), 0.3, {"max_weight": 50.0}),          # damping on, bounds far away
    ((3, 4, 5, 3, 4), 0.9, {"accelerate": 1}),
])
def test_reaches_the_ipf_fixed_point(cats, correlated, extra):
    w, codes, cats, targets = random_survey(4000, cats, seed=11, correlated=correlated)
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, **extra))
    assert status == 0, res["message"]
    ref = ipf_fixed_point(w, codes, cats, targets)
    for s, t in zip(shares(out, codes, cats), targets):
        np.testing.assert_allclose(s, t, atol=1e-9, rtol=0)
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert out.sum() == pytest.approx(len(w), rel=1e-12)
    assert res["max_error"] < 1e-10
    assert res["algorithm_used"] == 3
    assert res["message"] == f"raking: {res['iterations']} iters, max_error={res['max_error']:.2e}"


@pytest.mark.parametrize("cats, tweak, extra", [
    ((5, 6, 7, 8, 9, 10, 11), None, {}),                # margins two to a pass, the last alone
    ((6, 7, 8, 9, 10, 11), "missing", {}),              # missing codes in one margin break a pair
    ((6, 7, 8, 9, 10, 11), "zero", {}),                 # a first margin not all plain factors
    ((5, 6, 300, 7, 8, 9), None, {}),                   # codes of two bytes in one margin
    ((6, 7, 8, 9, 10, 11), None, {"scheduler": 1}),     # greedy order
    ((6, 7, 8, 9, 10, 11), None, {"accelerate": 1}),    # two arrays
])
def test_many_cells_reach_the_ipf_fixed_point(cats, tweak, extra):
    """Tables too large for category lists stream over the codes."""
    w, codes, cats, targets = random_survey(60000, cats, seed=17)
    if tweak == "missing":
        codes[2] = np.where(np.arange(len(w)) % 9 == 4, -1, codes[2]).astype(np.int32)
    if tweak == "zero":
        targets[0] = np.where(np.arange(cats[0]) == 1, 0.0, targets[0])
        targets[0] /= targets[0].sum()
    cells, _ = cell_table(codes)
    assert cells.shape[1] > 1 << 15
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, **extra))
    assert status == 0, res["message"]
    ref = ipf_fixed_point(w, codes, cats, targets)
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert out.sum() == pytest.approx(len(w), rel=1e-12)
    assert res["max_error"] < 1e-10


def test_acceleration_needs_fewer_sweeps_on_correlated_margins():
    w, codes, cats, targets = random_survey(5000, (3, 4, 5, 3, 4), seed=5, correlated=0.95)
    plain = run(w, codes, cats, targets, TIGHT)
    fast = run(w, codes, cats, targets, dict(TIGHT, accelerate=1))
    assert plain[0] == fast[0] == 0
    assert fast[2]["iterations"] < plain[2]["iterations"] / 2
    np.testing.assert_allclose(fast[1], plain[1], rtol=1e-7)


def test_default_settings_converge_on_the_typical_request():
    w, codes, cats, targets = random_survey(1000, (2, 4, 5), seed=3)
    status, out, res = run(w, codes, cats, targets, {"algorithm": 3})
    assert status == 0
    assert res["convergence_rule"] == 1 and res["convergence_tol"] == 0.001
    assert res["convergence_iter"] == res["iterations"]
    assert res["max_error"] <= 0.01
    assert max_share_error(out, codes, cats, targets) == pytest.approx(res["max_error"], abs=1e-12)
    assert res["best_iter"] >= 1 and res["best_error"] <= res["max_error"] + 1e-15


def test_no_sweep_budget_only_rescales():
    w, codes, cats, targets = random_survey(300, (2, 3), seed=1)
    status, out, res = run(w, codes, cats, targets, {"algorithm": 3, "inner_max_iter": 0})
    assert status == 4 and res["iterations"] == 0
    # The error reported is that of the weights handed back.
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-15)
    assert res["best_iter"] == -1 and res["convergence_iter"] == -1
    np.testing.assert_allclose(out, w * len(w) / w.sum(), rtol=1e-14)


@pytest.mark.parametrize("accelerate", [0, 1])
def test_single_sweep_budget_ends_unconverged(accelerate):
    w, codes, cats, targets = random_survey(300, (2, 3), seed=1)
    status, _, res = run(w, codes, cats, targets, {"algorithm": 3, "inner_max_iter": 1, "accelerate": accelerate})
    assert status == 4 and res["iterations"] == 1


def test_unreachable_targets_never_converge():
    # One category holds 2 % of the observations but must reach 30 % of the
    # mass: with max_weight 5 it can reach at most 10 %.
    rng = np.random.default_rng(2)
    n = 1000
    codes = [np.where(np.arange(n) < 20, 0, 1).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    targets = [np.array([0.3, 0.7]), np.array([0.3, 0.3, 0.4])]
    status, out, res = run(np.ones(n), codes, [2, 3], targets, {"algorithm": 3})
    assert status in (4, 5)
    assert res["convergence_iter"] == -1
    assert np.all(np.isfinite(out))


def test_bounds_mode_clamps_and_counts():
    w, codes, cats, targets = random_survey(2000, (2, 4, 5), seed=8, skew=3.0)
    counted = run(w, codes, cats, targets, {"algorithm": 3, "max_weight": 2.0})
    clamped = run(w, codes, cats, targets, {"algorithm": 3, "max_weight": 2.0, "bounds_mode": 1})
    # A weight within a relative 1e-12 of the bound counts as on it.
    assert counted[2]["n_bounds_violated"] == np.count_nonzero(counted[1] > 2.0 * (1 + 1e-12)) > 0
    assert counted[2]["n_bounds_clamped"] == 0
    assert clamped[2]["n_bounds_violated"] == 0 and clamped[2]["n_bounds_clamped"] > 0
    assert clamped[1].max() <= 2.0


def test_missing_codes_are_rescaled_only_by_the_normalisation():
    w, codes, cats, targets = random_survey(2000, (3, 4), seed=4)
    codes[0][::9] = -1
    status, out, _ = run(w, codes, cats, targets, {"algorithm": 3, "inner_max_iter": 3})
    # Two observations missing in margin 0 and in the same category of margin
    # 1 move by the same factor; margin 0 never touches them.
    missing = codes[0] < 0
    for j in range(4):
        sel = missing & (codes[1] == j)
        ratio = out[sel] / w[sel]
        np.testing.assert_allclose(ratio, ratio[0], rtol=1e-12)


def test_zero_target_category_with_no_mass_stays_empty():
    n = 400
    rng = np.random.default_rng(6)
    w = rng.uniform(0.5, 1.5, n)
    codes = [rng.integers(0, 2, n).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    w[codes[1] == 2] = 0.0
    targets = [np.array([0.5, 0.5]), np.array([0.4, 0.6, 0.0])]
    status, out, res = run(w, codes, [2, 3], targets, {"algorithm": 3})
    assert status == 0
    assert np.all(out[codes[1] == 2] == 0.0)


def test_log_lines_of_both_loops():
    w, codes, cats, targets = random_survey(500, (2, 3), seed=9)
    lines = []
    _, _, res = run(w, codes, cats, targets, {"algorithm": 3, "verbose": 1, "inner_max_iter": 20}, lines.append)
    # A line at every check sweep (1, 10, 20) the run reached, and at the
    # sweep between them that measured itself and met the tolerance.
    sweeps = [int(l.split(":")[0].removeprefix("raking iter ")) for l in lines]
    last = res["iterations"]
    assert sweeps[-1] == last
    assert [s for s in sweeps if s in (1, 10, 20)] == [s for s in (1, 10, 20) if s <= last]
    assert sweeps == sorted(set(sweeps))
    lines.clear()
    status, _, res = run(w, codes, cats, targets,
                         {"algorithm": 3, "verbose": 1, "accelerate": 1, "scheduler": 1, "inner_max_iter": 6,
                          "pct_tol": 0.0, "tol_abs": 1e-300}, lines.append)
    assert lines[0] == "[raking] greedy scheduler disabled under SRAA-m acceleration; using round_robin"
    steps = [l for l in lines[1:] if l.startswith("raking[sraa] f_evals=")]
    assert len(steps) == len(lines) - 1 and len(steps) >= 3
    assert steps[0].endswith("aa=0")


def test_stall_rule_stops_a_run_that_no_longer_improves():
    # Unreachable targets: the error stops falling, and five checks without a
    # 0.1 % improvement end the run.
    rng = np.random.default_rng(2)
    n = 1000
    codes = [np.where(np.arange(n) < 20, 0, 1).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    targets = [np.array([0.3, 0.7]), np.array([0.3, 0.3, 0.4])]
    lines = []
    status, _, res = run(np.ones(n), codes, [2, 3], targets,
                         {"algorithm": 3, "verbose": 1, "inner_max_iter": 5000}, lines.append)
    assert status == 5
    assert lines[-1].startswith("raking: stalled for 5 consecutive checks (metric=")
    assert lines[-1].endswith(f"aborting at iter {res['iterations']}.")


def test_binding_cell_bounds_hold_while_the_targets_are_met():
    w, codes, cats, targets = random_survey(3000, (2, 4, 5), seed=12, correlated=0.6)
    unbounded = run(w, codes, cats, targets, TIGHT)[1]
    cells = np.stack(codes, axis=1)
    _, cell_of = np.unique(cells, axis=0, return_inverse=True)
    count = np.bincount(cell_of)
    cap = 0.8 * (np.bincount(cell_of, weights=unbounded) / count).max()
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, max_weight=cap, tol_abs=1e-9))
    assert status == 0, res["message"]
    assert max_share_error(out, codes, cats, targets) < 1e-8
    # Every cell's mean weight respects the bound (the active set fixed the
    # cells that reached it); the weights differ from the unbounded solution.
    cell_mean = np.bincount(cell_of, weights=out) / count
    assert cell_mean.max() <= cap * (1 + 1e-9)
    assert np.max(np.abs(out / unbounded - 1)) > 1e-3


# The damping exponent fixed, or adapted on the margins' errors (the default):
# an adaptation that compared errors differing by roundings only would shrink
# the exponent at random once the errors level off, and the sweeps would end
# at another point within the tolerance for rows in another order.
DAMPING = {"fixed": {"sor_auto": 0, "sor_omega_init": 0.8}, "adaptive": {}}


@pytest.mark.parametrize("damping", DAMPING)
@pytest.mark.parametrize("accelerate", [0, 1])
def test_scale_and_order_of_the_input_weights_change_no_weight_under_binding_bounds(accelerate, damping):
    # The cell boxes are in units of the mean weight; so are the initial
    # masses, whatever the units the caller's weights come in.
    w, codes, cats, targets = random_survey(3000, (2, 4, 5), seed=12, correlated=0.6)
    unbounded = run(w, codes, cats, targets, TIGHT)[1]
    cells = np.stack(codes, axis=1)
    _, cell_of = np.unique(cells, axis=0, return_inverse=True)
    count = np.bincount(cell_of)
    cell_mean = np.bincount(cell_of, weights=unbounded) / count
    params = dict(TIGHT, max_weight=0.8 * cell_mean.max(), min_weight=0.9 * cell_mean.min(),
                  tol_abs=1e-9, accelerate=accelerate, **DAMPING[damping])
    order = np.random.default_rng(1).permutation(w.size)
    back = np.argsort(order)
    runs = [run(w * scale, codes, cats, targets, params) for scale in (1.0, 10.0, 1234.5)]
    status, out, res = run(w[order], [c[order] for c in codes], cats, targets, params)
    runs.append((status, out[back], res))
    for status, out, res in runs:
        assert status == 0, res["message"]
        assert max_share_error(out, codes, cats, targets) < 1e-8
    for _, out, _ in runs[1:]:
        np.testing.assert_allclose(out, runs[0][1], rtol=1e-9, atol=0)
    # The bounds bind: the weights are not the unbounded solution.
    assert np.max(np.abs(runs[0][1] / unbounded - 1)) > 1e-3


# ---- the tolerance, not the check schedule, ends a run ----

def first_sweep_meeting(w, codes, cats, targets, settings, tol, limit=30):
    """The smallest budget whose last sweep (always measured) meets tol."""
    for budget in range(1, limit + 1):
        status, out, _ = run(w, codes, cats, targets, dict(settings, inner_max_iter=budget))
        if status == 0 and max_share_error(out, codes, cats, targets) < tol:
            return budget
    raise AssertionError("the tolerance is not met within the limit")


@pytest.mark.parametrize("problem, settings", [
    # (n, K, seed, correlated), the stopping settings; a few thousand cells
    # (category lists) and over 32,768 (streaming passes, paired margins)
    ((3000, 6, 1, False), {"absolute_tol": 1e-9, "pct_tol": 0.0}),
    ((3000, 6, 2, False), {"pct_tol": 1e-8, "rule": 0}),
    ((60000, 10, 3, False), {"absolute_tol": 1e-8, "pct_tol": 0.0}),
    ((60000, 10, 3, False), {"absolute_tol": 1e-8, "pct_tol": 0.0, "max_weight": 3.0,
                             "bounds_mode": 1}),
])
def test_a_run_ends_within_a_sweep_of_meeting_its_tolerance(problem, settings):
    w, codes, cats, targets = many_margin_survey(*problem)
    settings = dict({"algorithm": 3, "max_weight": float("inf")}, **settings)
    tol = settings.get("absolute_tol") or settings["pct_tol"]
    met = first_sweep_meeting(w, codes, cats, targets, settings, tol)
    assert met < 10  # the check schedule alone would run on to sweep 10
    status, out, res = run(w, codes, cats, targets, dict(settings, inner_max_iter=500))
    assert status == 0, res["message"]
    assert res["iterations"] == res["convergence_iter"] <= met + 1
    assert max_share_error(out, codes, cats, targets) < tol
    if np.isfinite(settings["max_weight"]):
        assert out.max() <= settings["max_weight"] * out.mean() * (1 + 1e-12)
        assert res["n_bounds_violated"] == 0
    else:
        # The KL point by independent cyclic projections: the weights of a
        # run stopped at its tolerance lie within a few times it of them.
        ref = ipf_fixed_point(w, codes, cats, targets)
        assert np.max(np.abs(out / ref - 1)) < 50 * tol


@pytest.mark.parametrize("max_weight, method", [(float("inf"), 3), (5.0, 1)])
def test_automatic_choice_on_nearly_one_cell_per_observation(max_weight, method):
    # 10 margins on 10,000 observations: raking where no bound can bind
    # (it took 0.4-0.5 of ORIS's time there), ORIS with the bound projection
    # where one can.
    w, codes, cats, targets = many_margin_survey(10_000, 10, 4, False)
    status, out, res = run(w, codes, cats, targets,
                           {"algorithm": 0, "max_weight": max_weight, "absolute_tol": 1e-9,
                            "pct_tol": 0.0})
    assert status == 0, res["message"]
    assert res["algorithm_used"] == res["first_algorithm"] == method
    assert max_share_error(out, codes, cats, targets) < 1e-9
