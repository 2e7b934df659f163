"""logit against the calibration equations of the logistic family solved in
the test, and against the raking fixed point when the bounds are far away."""

import numpy as np
import pytest

import _tallowmere as tlm
from linear_cases import calibrate_with, random_bounded_problems, with_missing
from linear_reference import logit_reference, unit_weights, valid_share_error
from reference import handed_back, ipf_fixed_point, random_survey

LOGIT = 10
TIGHT = {"tol_abs": 1e-11}


def run(w, codes, cats, targets, **settings):
    return calibrate_with(LOGIT, w, codes, cats, targets, **settings)


@pytest.mark.parametrize(
    "cats, seed, lo, hi",
    [((2, 3), 1, 0.3, 2.5), ((3, 4, 5), 2, 0.5, 1.8), ((2, 4, 5, 6), 3, 0.2, 3.0)],
)
def test_equal_weights_solve_the_logistic_calibration_equations(cats, seed, lo, hi):
    # With equal initial weights the centred family is the plain one,
    # L + (U - L) sigma(x' lambda): both have one solution.
    _, codes, cats, targets = random_survey(3000, cats, seed)
    w = np.full(3000, 7.0)
    want = logit_reference(w, codes, cats, targets, lo, hi, centred=False)
    status, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi, **TIGHT)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, want, rtol=1e-9, atol=0)
    assert out.min() > lo and out.max() < hi
    assert res["max_error"] < 1e-11
    assert res["message"] == f"logit: {res['iterations']} iters, max_error={res['max_error']:.2e}"
    assert res["convergence_iter"] == res["iterations"] <= 50


@pytest.mark.parametrize("missing", [0.0, 0.06])
def test_unequal_weights_solve_the_centred_equations(missing):
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), 4, skew=1.5)
    codes = with_missing(codes, missing, 4) if missing else codes
    want = logit_reference(w, codes, cats, targets, 0.3, 3.0, centred=True)
    status, out, res = run(w, codes, cats, targets, min_weight=0.3, max_weight=3.0, **TIGHT)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)
    err = valid_share_error(out, codes, cats, targets)
    assert err < 1e-11
    assert res["max_error"] == pytest.approx(err, abs=1e-15)


def test_the_design_weights_matter():
    # Two samples that differ only in their design weights get different
    # calibrated weights, and neither is the uncentred family's point.
    w, codes, cats, targets = random_survey(3000, (3, 4), 5, skew=1.5)
    _, a, _ = run(w, codes, cats, targets, min_weight=0.3, max_weight=3.0, **TIGHT)
    _, b, _ = run(np.ones_like(w), codes, cats, targets, min_weight=0.3, max_weight=3.0, **TIGHT)
    uncentred = logit_reference(w, codes, cats, targets, 0.3, 3.0, centred=False)
    _, inv = np.unique(np.column_stack(codes), axis=0, return_inverse=True)
    inv = inv.ravel()
    cell = lambda v: np.bincount(inv, weights=v)
    assert np.max(np.abs(cell(a) / cell(b) - 1)) > 0.05
    assert np.max(np.abs(cell(a) / cell(uncentred) - 1)) > 0.05


@pytest.mark.parametrize("width, rtol", [(1e3, 5e-3), (1e5, 5e-5)])
def test_far_bounds_approach_the_raking_fixed_point(width, rtol):
    w, codes, cats, targets = random_survey(3000, (2, 4, 5), 6, skew=1.5)
    want = ipf_fixed_point(w, codes, cats, targets)
    status, out, res = run(w, codes, cats, targets, min_weight=1.0 / width, max_weight=width, **TIGHT)
    assert status == 0, res["message"]
    rel = np.max(np.abs(out / want - 1))
    assert rel < rtol
    assert rel > rtol / 1e3  # still the logistic, not the exponential


@pytest.mark.parametrize("bounded", [False, True])
def test_scale_of_the_input_weights_changes_no_weight(bounded):
    w, codes, cats, targets = random_survey(2000, (3, 4, 5), 7, skew=1.5)
    codes = with_missing(codes, 0.05, 7)
    bounds = {"min_weight": 0.3, "max_weight": 3.0} if bounded else {"min_weight": 1e-3, "max_weight": 1e3}
    s1, out1, r1 = run(w, codes, cats, targets, **bounds, **TIGHT)
    s2, out2, r2 = run(w * 1234.5, codes, cats, targets, **bounds, **TIGHT)
    assert s1 == s2 == 0
    np.testing.assert_allclose(out2, out1, rtol=1e-9, atol=0)
    assert r2["l1_weight_change"] == pytest.approx(r1["l1_weight_change"], rel=1e-9)


def test_missing_codes_keep_their_respondents():
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), 8)
    codes = with_missing(codes, 0.1, 8)
    status, out, _ = run(w, codes, cats, targets, min_weight=0.05, max_weight=20.0)
    assert status == 0
    missing = np.zeros(w.size, bool)
    for c in codes:
        missing |= c < 0
    ratio = out[missing] / unit_weights(w)[missing]
    assert ratio.min() > 0.3 and ratio.max() < 3.0


ONE_MARGIN = [0, 0, 1, 1]
EVEN = [0.5, 0.5]
# (name, weights, codes, targets, settings, status, message)
REFUSALS = [
    ("max_weight infinite", [1, 1, 1, 1], ONE_MARGIN, EVEN, {"max_weight": float("inf")}, 3,
     "logit: max_weight must be finite and positive"),
    ("max_weight negative", [1, 1, 1, 1], ONE_MARGIN, EVEN, {"min_weight": -1.0, "max_weight": -0.5}, 3,
     "logit: max_weight must be finite and positive"),
    ("no Newton budget", [1, 1, 1, 1], ONE_MARGIN, EVEN, {"inner_max_iter": 0}, 3,
     "logit: inner_max_iter (0) must be >= 1"),
    ("upper bounds", [1, 1, 1, 1], ONE_MARGIN, EVEN, {"max_weight": 0.5}, 2,
     "sum(U_c)=2 < n=4: upper bounds cannot contain total target mass"),
    ("lower bounds", [1, 1, 1, 1], ONE_MARGIN, EVEN, {"min_weight": 2.0}, 2,
     "sum(L_c)=8 > n=4: lower bounds exceed total target mass"),
    ("negative cell", [-3, 1, 2, 2], ONE_MARGIN, EVEN, {}, 3,
     "X_init[c=0]=-2 is negative \u2014 initial weights must be non-negative"),
    ("empty cell above its bound", [0, 0, 1, 1], ONE_MARGIN, EVEN, {"min_weight": 0.5}, 2,
     "cell 0: X_init=0 but L_c=1 > 0; multiplicative solver cannot move zero cell above lower bound"),
    ("target out of reach", [1, 1, 1, 1], [0, 1, 1, 1], [0.9, 0.1], {"max_weight": 2.0}, 2,
     "logit: infeasible \u2014 margin 0 category 0: target 3.6 outside achievable [0, 2] "
     "(relax min_weight/max_weight)"),
    ("target below reach", [1, 1, 1, 1], [0, 0, 0, 1], [0.1, 0.9], {"min_weight": 0.5, "max_weight": 3.0}, 2,
     "logit: infeasible \u2014 margin 0 category 0: target 0.4 outside achievable [1.5, 9] "
     "(relax min_weight/max_weight)"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_leave_the_weights(case):
    _, w, code, t, settings, status, message = case
    w = np.array(w, float)
    st, out, res = run(w, [np.array(code, np.int32)], [2], [np.array(t)], **settings)
    assert (st, res["message"]) == (status, message)
    assert res["algorithm_used"] == LOGIT
    np.testing.assert_allclose(out, handed_back(w, status), rtol=1e-13)


def test_attainability_counts_the_valid_respondents_only():
    # Category 0 of margin 1 has one respondent (at most 2) and a target of
    # half the valid total. With eight respondents missing in margin 1 the
    # valid total can be as small as 2.5: reachable (n x target = 5 is not
    # what the category must hold).
    w = np.ones(10)
    codes = [np.zeros(10, np.int32), np.array([0, 1, 1, -1, -1, -1, -1, -1, -1, -1], np.int32)]
    targets = [np.array([1.0]), np.array([0.5, 0.5])]
    st, out, res = run(w, codes, [1, 2], targets, max_weight=2.0, **TIGHT)
    assert st == 0, res["message"]
    assert valid_share_error(out, codes, [1, 2], targets) < 1e-11
    # With two missing the valid total is at least 10 - 2 x 2 = 6.
    codes[1] = np.array([0, 1, 1, 1, 1, 1, 1, 1, -1, -1], np.int32)
    st, out, res = run(w, codes, [1, 2], targets, max_weight=2.0)
    assert (st, res["message"]) == (
        2, "logit: infeasible \u2014 margin 1 category 0: target 3 outside achievable [0, 2] "
           "(relax min_weight/max_weight)")
    np.testing.assert_array_equal(out, w)


def test_too_many_categories():
    n, C = 2100, 2049
    codes = [np.arange(n, dtype=np.int32) % C]
    st, _, res = run(np.ones(n), codes, [C], [np.full(C, 1.0 / C)])
    assert (st, res["message"]) == (3, "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'")


def test_budget_exhausted_while_improving():
    w, codes, cats, targets = random_survey(2000, (3, 4, 5), 9, skew=1.5)
    st, out, res = run(w, codes, cats, targets, min_weight=0.3, max_weight=3.0, inner_max_iter=1)
    assert (st, res["message"]) == (4, "logit: budget exhausted after 1 Newton steps")
    assert res["iterations"] == 1 and out.sum() == pytest.approx(2000)


def test_stall_and_the_fifty_step_budget():
    # The initial weights already meet the targets; a tolerance below rounding
    # is never reached and the residual no longer improves.
    rng = np.random.default_rng(3)
    w = rng.lognormal(0, 0.5, 50)
    c = rng.integers(0, 3, 50).astype(np.int32)
    t = np.bincount(c, weights=w, minlength=3) / w.sum()
    st, out, res = run(w, [c], [3], [t], tol_abs=1e-300, inner_max_iter=200)
    assert (st, res["message"]) == (5, "logit: stall after 50 Newton steps")
    assert res["iterations"] == 50
    np.testing.assert_allclose(out, unit_weights(w), rtol=1e-12)


def test_unreachable_targets_are_never_success():
    seen = set()
    for w, codes, cats, targets, lo, hi in random_bounded_problems(40):
        st, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi)
        seen.add(st)
        err = valid_share_error(out, codes, cats, targets)
        if st == 0:
            assert err <= 1e-6
        elif st in (4, 5):
            assert err > 1e-6
        else:
            assert st == 2 and res["message"].startswith("logit: infeasible")
    assert {0, 2} <= seen


# (cats, seed, skew, codes of the cell of all but zero weights, bounds, status)
TINY_CELLS = [
    ((2, 3), 10, 1.0, (0, 0), (0.3, 3.0), 5),
    ((3, 4, 2), 11, 1.5, (2, 1, None), (0.5, 2.0), 4),
]


@pytest.mark.parametrize("bounds_mode", [1, 2])
@pytest.mark.parametrize("case", TINY_CELLS)
def test_a_cell_of_all_but_zero_weight_ends_inside_its_box_at_total_n(case, bounds_mode):
    # A cell whose weights are all but zero keeps its mass, below its box;
    # raising them to min_weight moves its category off the target. The
    # weights once came back at min_weight with a total above n, and the
    # final rescale to n pushed them below it (0.297 < 0.3): the cell masses
    # are now brought to total n inside their boxes before the expansion.
    cats, seed, skew, cell, (lo, hi), status = case
    w, codes, cats, targets = random_survey(400 + 200 * (len(cats) - 2), cats, seed, skew=skew)
    tiny = np.ones(w.size, bool)
    for c, j in zip(codes, cell):
        if j is not None:
            tiny &= c == j
    w[tiny] = 1e-14
    st, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi, bounds_mode=bounds_mode)
    err = valid_share_error(out, codes, cats, targets)
    assert st == status and err > 1e-6, res["message"]
    if status == 5:
        assert res["convergence_iter"] == -1
        assert res["message"] == f"logit: the returned weights miss the targets by {err:.2e} (tol_abs 1.00e-06)"
    assert out.sum() == pytest.approx(w.size, rel=1e-12)
    assert out.min() >= lo - 1e-12 and out.max() <= hi * (1 + 1e-12)
    np.testing.assert_allclose(out[tiny], lo, rtol=1e-12)


def test_armijo_line_goes_to_standard_error(capfd):
    # At the floor of rounding no trial step lowers the residual: with verbose
    # on, each exhausted search is written to standard error, even with a log
    # callable installed.
    rng = np.random.default_rng(3)
    w = rng.lognormal(0, 0.5, 50)
    c = rng.integers(0, 3, 50).astype(np.int32)
    t = np.bincount(c, weights=w, minlength=3) / w.sum()
    lines = []
    st, _, _ = tlm.calibrate(50, 1, w, [c], [3], [t],
                             {"algorithm": LOGIT, "tol_abs": 1e-300, "inner_max_iter": 3, "verbose": 1},
                             log_callable=lines.append)
    err = capfd.readouterr().err.splitlines()
    assert st == 5
    armijo = [line for line in err if "Armijo" in line]
    assert armijo and all(
        line.startswith("[logit] Newton step: Armijo exhausted, accepting best tested alpha=") for line in armijo)
    assert not any("Armijo" in line for line in lines)
    # Quiet runs write nothing.
    tlm.calibrate(50, 1, w, [c], [3], [t], {"algorithm": LOGIT, "tol_abs": 1e-300, "inner_max_iter": 3})
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("algorithm", [6, LOGIT])
def test_concurrent_calls_match_serial_ones(algorithm):
    from concurrent.futures import ThreadPoolExecutor

    problems = [random_survey(20000, (3, 4, 5, 6), seed, skew=1.5) for seed in range(6)]
    settings = {"algorithm": algorithm, "min_weight": 0.2, "max_weight": 4.0, "tol_abs": 1e-10}

    def one(prob):
        w, codes, cats, targets = prob
        return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, settings)

    serial = [one(p) for p in problems]
    with ThreadPoolExecutor(max_workers=4) as pool:
        threaded = list(pool.map(one, problems * 2))
    for i, (st, out, res) in enumerate(threaded):
        st0, out0, res0 = serial[i % len(problems)]
        assert st == st0 == 0, res["message"]
        np.testing.assert_array_equal(out, out0)


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("seed", [3, 5, 10, 13, 17, 28])
def test_calibrating_a_converged_result_again_returns_it(seed, mode):
    # Random surveys with binding bounds: some cells end a few 1e-7 of their
    # box inside a bound. Their weights once moved by up to 4e-5 when
    # calibrated again (every start was pulled 1e-6 of the box inside it, and
    # a step was taken before the targets were tested), and summed to n only
    # to 1e-9.
    rng = np.random.default_rng(seed)
    w, codes, cats, targets = random_survey(int(rng.integers(60, 400)), (3, 4), seed, skew=1.5)
    bounds = dict(min_weight=rng.uniform(0.3, 0.8), max_weight=rng.uniform(1.3, 2.5), bounds_mode=mode)
    st, out, res = run(w, codes, cats, targets, **bounds)
    assert st == 0, res["message"]
    assert out.sum() == pytest.approx(w.size, rel=1e-13)
    if mode:
        assert out.min() >= bounds["min_weight"] and out.max() <= bounds["max_weight"]
    assert valid_share_error(out, codes, cats, targets) <= 1e-6
    st2, again, res2 = run(out, codes, cats, targets, **bounds)
    assert st2 == 0 and res2["iterations"] == 0, res2["message"]
    np.testing.assert_allclose(again, out, rtol=0, atol=1e-9)


def test_a_zero_target_weights_its_category_out_exactly():
    w, codes, cats, targets = random_survey(600, (3, 4), 6, skew=1.5)
    codes = with_missing(codes, 0.05, 6)
    t = targets[1].copy()
    t[2] = 0.0
    targets[1] = t / t.sum()
    st, out, res = run(w, codes, cats, targets, min_weight=0.0, max_weight=4.0, **TIGHT)
    assert st == 0, res["message"]
    assert np.all(out[codes[1] == 2] == 0.0)
    assert np.all(out[codes[1] != 2] > 0)
    assert out.sum() == pytest.approx(w.size, rel=1e-13)
    assert valid_share_error(out, codes, cats, targets) < 1e-11
    # With a lower bound above 0 the category cannot empty.
    st, out2, res = run(w, codes, cats, targets, min_weight=0.1, max_weight=4.0)
    assert st == 2 and res["message"].startswith("logit: infeasible \u2014 margin 1 category 2:")
