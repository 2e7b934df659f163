"""greg against the closed-form linear calibration and, under binding bounds,
against the conditions of the truncated linear calibration checked directly."""

import numpy as np
import pytest

from linear_cases import calibrate_with, random_bounded_problems, with_missing
from linear_reference import cells, constraint_matrix, greg_closed_form, unit_weights, valid_share_error
from reference import handed_back, random_survey

GREG = 6
INF = float("inf")


def run(w, codes, cats, targets, **settings):
    return calibrate_with(GREG, w, codes, cats, targets, **settings)


@pytest.mark.parametrize(
    "cats, seed, skew, missing",
    [
        ((2, 3), 1, 1.0, 0.0),
        ((2, 4, 5, 6), 2, 2.0, 0.0),
        ((3, 4, 5), 3, 1.0, 0.08),
        ((12, 2, 7), 4, 0.5, 0.03),
    ],
)
def test_unbounded_equals_the_closed_form(cats, seed, skew, missing):
    w, codes, cats, targets = random_survey(3000, cats, seed, skew=skew)
    if missing:
        codes = with_missing(codes, missing, seed)
    want = greg_closed_form(w, codes, cats, targets)
    status, out, res = run(w, codes, cats, targets, max_weight=INF, min_weight=-1e6)
    assert status == 0, res["message"]
    assert res["iterations"] == 1 and res["convergence_iter"] == 1
    np.testing.assert_allclose(out, want, rtol=1e-9, atol=0)
    assert valid_share_error(out, codes, cats, targets) < 1e-12
    assert res["max_error"] < 1e-12
    assert res["message"] == f"greg: 1 iters, max_error={res['max_error']:.2e}"


def check_truncated_linear(w, out, codes, cats, targets, lo, hi):
    """Targets met; free cells on X (1 + z' lambda) for one lambda; fixed
    cells on the bound their unclamped candidate crossed."""
    d = unit_weights(w)
    _, inv = cells(codes)
    M = inv.max() + 1
    g = out / d
    g_cell = np.bincount(inv, weights=g, minlength=M) / np.bincount(inv, minlength=M)
    np.testing.assert_allclose(g, g_cell[inv], rtol=1e-12)  # one factor per cell
    assert valid_share_error(out, codes, cats, targets) < 1e-9
    assert out.sum() == pytest.approx(len(w), rel=1e-12)
    X = np.bincount(inv, weights=d, minlength=M)
    x = np.bincount(inv, weights=out, minlength=M)
    count = np.bincount(inv, minlength=M)
    L, U = lo * count, hi * count
    at_L = np.isclose(x, L, rtol=1e-9, atol=0)
    at_U = np.isclose(x, U, rtol=1e-9, atol=0)
    free = ~(at_L | at_U)
    assert (at_L | at_U).any(), "the bounds should bind in this case"
    assert np.all((x[free] > L[free]) & (x[free] < U[free]))
    Z_obs, _ = constraint_matrix(codes, cats, targets)
    first = np.zeros(M, dtype=int)
    first[inv[::-1]] = np.arange(inv.size)[::-1]
    Z = Z_obs[first]
    lam, *_ = np.linalg.lstsq(Z[free], g_cell[free] - 1.0, rcond=None)
    np.testing.assert_allclose(1.0 + Z[free] @ lam, g_cell[free], rtol=1e-9, atol=0)
    cand = X * (1.0 + Z @ lam)
    assert np.all(cand[at_L] <= L[at_L] * (1 + 1e-9))
    assert np.all(cand[at_U] >= U[at_U] * (1 - 1e-9))


@pytest.mark.parametrize(
    "cats, seed, lo, hi, missing",
    [
        ((3, 4), 5, 0.6, 1.6, 0.0),
        ((2, 4, 5), 6, 0.4, 1.8, 0.0),
        ((3, 3, 3, 3), 7, 0.3, 2.5, 0.0),
        ((4, 5, 3), 8, 0.5, 1.8, 0.05),
    ],
)
def test_bounded_reaches_the_truncated_linear_calibration(cats, seed, lo, hi, missing):
    w, codes, cats, targets = random_survey(2000, cats, seed, skew=1.5)
    if missing:
        codes = with_missing(codes, missing, seed)
    status, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi)
    assert status == 0, res["message"]
    assert res["iterations"] > 1
    check_truncated_linear(w, out, codes, cats, targets, lo, hi)


@pytest.mark.parametrize("bounded", [False, True])
def test_scale_of_the_input_weights_changes_no_weight(bounded):
    w, codes, cats, targets = random_survey(2000, (3, 4, 5), 9, skew=1.5)
    codes = with_missing(codes, 0.05, 9)
    bounds = {"min_weight": 0.4, "max_weight": 2.0} if bounded else {"max_weight": INF}
    s1, out1, r1 = run(w, codes, cats, targets, **bounds)
    s2, out2, r2 = run(w * 1234.5, codes, cats, targets, **bounds)
    assert s1 == s2 == 0
    assert r1["iterations"] == r2["iterations"] == (3 if bounded else 1)
    np.testing.assert_allclose(out2, out1, rtol=1e-9, atol=0)


def test_missing_codes_keep_their_respondents():
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), 10)
    codes = with_missing(codes, 0.1, 10)
    _, out, _ = run(w, codes, cats, targets, max_weight=INF)
    missing = np.zeros(w.size, bool)
    for c in codes:
        missing |= c < 0
    d = unit_weights(w)
    ratio = out[missing] / d[missing]
    assert ratio.min() > 0.3 and ratio.max() < 3.0


def test_ridge_that_leaves_the_targets_is_not_success():
    w, codes, cats, targets = random_survey(2000, (3, 4), 11)
    status, out, res = run(w, codes, cats, targets, max_weight=INF, ridge_lambda=1e4)
    assert status == 5
    err = valid_share_error(out, codes, cats, targets)
    assert err > 1e-3
    assert res["message"] == f"greg: the returned weights miss the targets by {err:.2e} (tol_abs 1.00e-06)"
    assert res["convergence_iter"] == -1
    # A small ridge still meets the targets.
    status, out, res = run(w, codes, cats, targets, max_weight=INF, ridge_lambda=1e-9)
    assert status == 0 and valid_share_error(out, codes, cats, targets) < 1e-9


# (weights, codes of one margin, targets, settings, status, message)
ONE_MARGIN = [0, 0, 1, 1]
FAILURES = [
    ("upper bounds", [1, 1, 1, 1], ONE_MARGIN, [0.5, 0.5], {"max_weight": 0.5}, 2,
     "sum(U_c)=2 < n=4: upper bounds cannot contain total target mass"),
    ("lower bounds", [1, 1, 1, 1], ONE_MARGIN, [0.5, 0.5], {"min_weight": 2.0}, 2,
     "sum(L_c)=8 > n=4: lower bounds exceed total target mass"),
    ("negative cell", [-3, 1, 2, 2], ONE_MARGIN, [0.5, 0.5], {}, 3,
     "X_init[c=0]=-2 is negative \u2014 initial weights must be non-negative"),
    ("empty cell above its bound", [0, 0, 1, 1], ONE_MARGIN, [0.5, 0.5], {"min_weight": 0.5}, 2,
     "cell 0: X_init=0 but L_c=1 > 0; multiplicative solver cannot move zero cell above lower bound"),
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_refusals_leave_the_weights(case):
    _, w, code, t, settings, status, message = case
    w = np.array(w, float)
    st, out, res = run(w, [np.array(code, np.int32)], [2], [np.array(t)], **settings)
    assert (st, res["message"]) == (status, message)
    assert res["status"] == status and res["algorithm_used"] == GREG
    np.testing.assert_allclose(out, handed_back(w, status), rtol=1e-13)


def test_too_many_categories():
    n, C = 2100, 2049
    codes = [np.arange(n, dtype=np.int32) % C]
    st, out, res = run(np.ones(n), codes, [C], [np.full(C, 1.0 / C)])
    assert (st, res["message"]) == (3, "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'")


def lp_feasible(w, codes, cats, targets, lo, hi):
    """Whether cell masses inside [lo, hi] x cell count meet every target (linprog)."""
    from scipy.optimize import linprog

    _, inv = cells(codes)
    M = inv.max() + 1
    count = np.bincount(inv, minlength=M)
    Z, b = constraint_matrix(codes, cats, targets)
    first = np.zeros(M, dtype=int)
    first[inv[::-1]] = np.arange(inv.size)[::-1]
    lp = linprog(np.zeros(M), A_eq=Z[first].T, b_eq=b, bounds=list(zip(lo * count, hi * count)),
                 method="highs")
    return lp.status == 0


def cell_masses_in_their_boxes(w, out, codes, lo, hi):
    """The weights are the initial ones times one factor per cell, the cell
    masses inside [lo, hi] x cell count and the total n."""
    _, inv = cells(codes)
    M = inv.max() + 1
    ratio = out / unit_weights(w)
    per_cell = np.bincount(inv, weights=ratio, minlength=M) / np.bincount(inv, minlength=M)
    np.testing.assert_allclose(ratio, per_cell[inv], rtol=1e-12)
    count = np.bincount(inv, minlength=M)
    mass = np.bincount(inv, weights=out, minlength=M)
    assert np.all(mass >= lo * count * (1 - 1e-12)) and np.all(mass <= hi * count * (1 + 1e-12))
    assert out.sum() == pytest.approx(w.size, rel=1e-12)


TOGETHER_MESSAGE = ("greg: infeasible \u2014 no weights inside the cell bounds meet the targets of all margins "
                    "together (relax min_weight/max_weight)")


# Random bounded problems whose margins each fit the bounds but not together
# (linprog), and the statuses they once ended with: 1 after 50 active sets
# (8, 85, 371), 5 at coefficients grown without bound (0, 17).
@pytest.mark.parametrize("index", [8, 85, 371, 0, 17])
def test_margins_that_fit_only_apart_are_proven_infeasible(index):
    # The dual rises without end along the direction the coefficients run
    # off in; once it proves that no masses in the boxes meet the targets the
    # run ends with status 2, and the initial masses brought inside their
    # boxes at total n come back. Before, the weights of the last active set
    # came back, 4e-6 apart between scales and row orders of the same data.
    w, codes, cats, targets, lo, hi = list(random_bounded_problems(index + 1))[index]
    assert not lp_feasible(w, codes, cats, targets, lo, hi)
    for k in range(len(cats)):  # each margin alone fits
        assert lp_feasible(w, [codes[k]], [cats[k]], [targets[k]], lo, hi)
    st, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi)
    assert (st, res["message"]) == (2, TOGETHER_MESSAGE)
    assert 1 <= res["iterations"] < 50
    # The active-set budget is greg's own, whatever the iteration settings say.
    st1, out1, res1 = run(w, codes, cats, targets, min_weight=lo, max_weight=hi, inner_max_iter=1,
                          outer_max_iter=1)
    assert (st1, res1["iterations"]) == (st, res["iterations"])
    np.testing.assert_array_equal(out1, out)
    cell_masses_in_their_boxes(w, out, codes, lo, hi)
    n = w.size
    for scale, order in [(3.0, np.arange(n)), (1e-3, np.arange(n)[::-1]),
                         (1.0, np.random.default_rng(index).permutation(n))]:
        st2, out2, res2 = run(w[order] * scale, [c[order] for c in codes], cats, targets, min_weight=lo,
                              max_weight=hi)
        back = np.empty_like(out2)
        back[order] = out2
        assert (st2, res2["message"]) == (2, TOGETHER_MESSAGE)
        np.testing.assert_allclose(back, out, rtol=1e-12)


def test_unreachable_targets_are_never_success():
    # Random problems, some of them beyond the bounds: status 0 exactly where
    # the cell boxes admit the targets (linprog), with the targets met by the
    # returned weights; status 2 everywhere else, with the initial masses
    # brought inside their boxes.
    seen = set()
    for w, codes, cats, targets, lo, hi in random_bounded_problems(40):
        st, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi)
        seen.add(st)
        err = valid_share_error(out, codes, cats, targets)
        if lp_feasible(w, codes, cats, targets, lo, hi):
            assert st == 0 and err <= 1e-6, res["message"]
            continue
        assert st == 2 and err > 1e-6, res["message"]
        # A category its cells' bounds cannot hold, or margins that fit only apart.
        assert res["message"].startswith("greg: infeasible \u2014 margin ") or res["message"] == TOGETHER_MESSAGE
        cell_masses_in_their_boxes(w, out, codes, lo, hi)
    assert seen == {0, 2}


def test_bounds_mode_one():
    w, codes, cats, targets = random_survey(2000, (3, 4), 12, skew=1.5)
    # Cell masses inside their boxes: the clamping inside the cells keeps
    # every cell total, so the targets stay met.
    st, out, res = run(w, codes, cats, targets, min_weight=0.2, max_weight=4.0, bounds_mode=1)
    assert st == 0, res["message"]
    assert out.min() >= 0.2 - 1e-12 and out.max() <= 4.0 + 1e-12
    assert valid_share_error(out, codes, cats, targets) < 1e-9
    assert res["n_bounds_clamped"] > 0
    # Cells on their bounds (mean weight max_weight up to a rounding): the
    # clamping puts each of their weights on the bound and keeps the cell
    # totals, so the targets stay met.
    st, out, res = run(w, codes, cats, targets, min_weight=0.5, max_weight=1.8, bounds_mode=1)
    cell = np.unique(np.stack(codes, axis=1), axis=0, return_inverse=True)[1].ravel()
    mean = np.bincount(cell, weights=out) / np.bincount(cell)
    assert np.isclose(mean.max(), 1.8, rtol=1e-12)
    assert st == 0, res["message"]
    assert valid_share_error(out, codes, cats, targets) < 1e-9
    assert out.min() >= 0.5 - 1e-12 and out.max() <= 1.8 + 1e-12
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


def test_every_feasible_bounded_problem_converges():
    # Random small problems; the ones whose cell boxes admit the targets (a
    # linear programme decides) must end at the truncated linear calibration.
    # Plain active-set steps cycle on some of them (seeds 56 and 70).
    from scipy.optimize import linprog

    feasible = 0
    for seed in range(100):
        rng = np.random.default_rng(seed)
        cats = tuple(int(c) for c in rng.integers(2, 6, rng.integers(1, 5)))
        n = int(rng.integers(50, 800))
        w, codes, cats, targets = random_survey(n, cats, seed, skew=rng.uniform(0.5, 2))
        if rng.random() < 0.5:
            for c in codes:
                c[rng.random(n) < 0.05] = -1
        lo, hi = rng.uniform(0, 0.8), rng.uniform(1.2, 3)
        _, inv = cells(codes)
        M = inv.max() + 1
        count = np.bincount(inv, minlength=M)
        Z, b = constraint_matrix(codes, cats, targets)
        first = np.zeros(M, dtype=int)
        first[inv[::-1]] = np.arange(n)[::-1]
        lp = linprog(np.zeros(M), A_eq=Z[first].T, b_eq=b, bounds=list(zip(lo * count, hi * count)),
                     method="highs")
        if lp.status != 0:
            continue
        feasible += 1
        st, out, res = run(w, codes, cats, targets, min_weight=lo, max_weight=hi)
        assert st == 0, (seed, res["message"])
        assert valid_share_error(out, codes, cats, targets) < 1e-9
    assert feasible > 50


# n = 16, one margin with a missing code, bounds [0.3274, 2.013]: the cell of
# category 0 ends on its upper box, and the rescale to n put its mass a
# rounding above it for some scales of the weights (x5 and x10 here), where the
# clamping inside the cell then left a weight at the lower bound.
SIXTEEN = (
    [1.9911, 2.9713, 2.7755, 2.1977, 2.6268, 0.2945, 0.2473, 1.9257, 1.2554, 1.5351, 2.3007, 0.2582,
     2.6868, 0.4068, 1.7247, 2.1763],
    [1, 1, 0, 1, 1, 0, -1, 1, 1, 1, 0, 0, 0, 1, 1, 1],
    [0.6859760725557069, 0.3140239274442931],
)


@pytest.mark.parametrize("scale, shuffle", [(1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (10, 0), (1, 1), (3, 2),
                                            (0.7, 3)])
@pytest.mark.parametrize("mode", [0, 1, 2])
def test_scale_and_row_order_change_neither_status_nor_weights(scale, shuffle, mode):
    w, code, t = (np.array(v, float) for v in SIXTEEN)
    code = code.astype(np.int32)
    lo, hi = 0.3274, 2.013
    order = np.random.default_rng(shuffle).permutation(w.size) if shuffle else np.arange(w.size)
    bounds = dict(min_weight=lo, max_weight=hi, bounds_mode=mode)
    s1, out1, _ = run(w, [code], [2], [t], **bounds)
    s2, out2, r2 = run(w[order] * scale, [code[order]], [2], [t], **bounds)
    back = np.empty_like(out2)
    back[order] = out2
    assert s1 == s2 == 0, r2["message"]
    np.testing.assert_allclose(back, out1, rtol=1e-9, atol=0)
    assert back.sum() == pytest.approx(w.size, rel=1e-12)
    if mode == 0:
        check_truncated_linear(w, back, [code], [2], [t], lo, hi)
    else:
        # The clamping inside the cells keeps the cells of the truncated
        # linear calibration: category 0's cell sits on its upper box, so
        # every weight in it is on max_weight.
        assert back.min() >= lo - 1e-12 and back.max() <= hi + 1e-12
        assert valid_share_error(back, [code], [2], [t]) < 1e-12
        np.testing.assert_allclose(back[code == 0], hi, rtol=1e-12)


def test_apistrat_beyond_its_bounds_is_infeasible_with_weights_in_units():
    # R's apistrat: 100 elementary, 50 high and 50 middle schools at their
    # design weights, calibrated to the population's school types (4421, 755
    # and 1018 of 6194) and awards (4167 yes): with weights of at least 0.75
    # the 100 high and middle schools hold 37.5 % of the total, more than the
    # 28.6 % their targets allow. No step can reach the targets: status 2 at
    # once, and the weights handed back are the design weights in units of
    # the mean weight, brought inside the bounds, their bound count true.
    stype = np.repeat([0, 1, 2], [100, 50, 50]).astype(np.int32)
    w = np.repeat([44.21, 15.10, 20.36], [100, 50, 50])
    awards = np.concatenate([np.repeat([1, 0], [73, 27]), np.repeat([1, 0], [16, 34]),
                             np.repeat([1, 0], [24, 26])]).astype(np.int32)
    targets = [np.array([4421, 755, 1018]) / 6194, np.array([2027, 4167]) / 6194]
    lo, hi = 0.75, 3.2
    assert not lp_feasible(w, [stype, awards], [3, 2], targets, lo, hi)
    for mode in (1, 2):
        st, out, res = run(w, [stype, awards], [3, 2], targets, min_weight=lo, max_weight=hi,
                           bounds_mode=mode)
        assert st == 2
        assert res["message"] == ("greg: infeasible \u2014 margin 0 category 1: target 0.121892 cannot be "
                                  "met inside the cell bounds (relax min_weight/max_weight)")
        assert out.sum() == pytest.approx(200, rel=1e-12)
        outside = np.count_nonzero((out < lo * (1 - 1e-12)) | (out > hi * (1 + 1e-12)))
        assert outside == res["n_bounds_violated"] == 0
        # Every school type keeps one weight: the design weights are equal
        # within a type, and the boxes only move whole cells.
        for j in range(3):
            assert np.ptp(out[stype == j]) <= 1e-12
