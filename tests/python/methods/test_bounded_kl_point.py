"""Bounded raking has one answer: on the cells, the masses
x_c = clip(X_c exp(sum_k lam_k[code_k(c)]), L_c, U_c) that meet the targets,
whatever the order of the margins or of the rows, the start and the path.
The reference is computed in the test by block coordinate ascent on the dual
over the cell table; raking on every path, ORIS and the automatic choice must
reach it. With missing codes the shares are taken among the valid cells of
each margin; the reference is then the minimum of the dual over the cell
table by semismooth Newton steps, which agrees with the block coordinate
ascent where there are no missing codes."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import (bounded_kl_cells, bounded_kl_dual, cell_table, clipped_scale_sorted, ipf_fixed_point,
                       max_share_error, max_valid_share_error, random_survey, small_survey_with_missing)

TIGHT = {"pct_tol": 0.0, "absolute_tol": 1e-12, "tol_abs": 1e-12, "inner_max_iter": 20000}


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)


def survey():
    """Unequal weights inside the cells, in units far from the mean weight 1."""
    w, codes, cats, targets = random_survey(3000, (2, 4, 5), seed=12, correlated=0.6)
    return 44.0 * w * (1 + 0.5 * np.sin(np.arange(w.size))), codes, cats, targets


# (min_weight, max_weight): both bounds bind, only the upper, only the lower.
BOUNDS = [(0.6, 1.6), (0.0, 1.6), (0.7, 5.0)]
_references = {}


def reference(bounds):
    if bounds not in _references:
        _references[bounds] = bounded_kl_cells(*survey(), *bounds)
    return _references[bounds]


PATHS = [
    ("raking", {"algorithm": 3}, None),
    ("raking_greedy", {"algorithm": 3, "scheduler": 1}, None),
    ("raking_damped", {"algorithm": 3, "sor_omega_init": 0.8, "sor_auto": 0}, None),
    ("raking_sor_auto", {"algorithm": 3}, None),
    ("raking_sraa", {"algorithm": 3, "accelerate": 1}, None),
    ("oris_log", {"algorithm": 1}, "log"),
    ("oris_linear", {"algorithm": 1}, "linear"),
    ("oris_sraa_log", {"algorithm": 1, "accelerate": 1}, "log"),
    ("oris_sraa_linear", {"algorithm": 1, "accelerate": 1}, "linear"),
    ("automatic", {"algorithm": 0}, None),
]


def test_the_bounds_bind_at_the_reference():
    w, codes, cats, targets = survey()
    unbounded = ipf_fixed_point(w, codes, cats, targets)
    _, cell_of = cell_table(codes)
    count = np.bincount(cell_of)
    for lo, hi in BOUNDS:
        ref = reference((lo, hi))
        assert max_share_error(ref, codes, cats, targets) < 1e-12
        mean = np.bincount(cell_of, weights=ref) / count
        assert lo * (1 - 1e-12) <= mean.min() and mean.max() <= hi * (1 + 1e-12)
        assert np.isclose(mean.max(), hi) or np.isclose(mean.min(), lo)
        assert np.max(np.abs(ref / unbounded - 1)) > 0.01


@pytest.mark.parametrize("reverse", [False, True], ids=["given", "reversed"])
@pytest.mark.parametrize("bounds", BOUNDS, ids=["both", "upper", "lower"])
@pytest.mark.parametrize("path, extra, force", PATHS, ids=[p[0] for p in PATHS])
def test_every_path_reaches_the_bounded_reference(monkeypatch, path, extra, force, bounds, reverse):
    w, codes, cats, targets = survey()
    ref = reference(bounds)
    # Rows shuffled, margins in either order.
    perm = np.random.default_rng(len(path) + 7 * reverse).permutation(w.size)
    margins = [2, 1, 0] if reverse else [0, 1, 2]
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, min_weight=bounds[0], max_weight=bounds[1], **extra)
    status, out, res = run(w[perm], [codes[k][perm] for k in margins], [cats[k] for k in margins],
                           [targets[k] for k in margins], params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref[perm], rtol=1e-8, atol=0)
    assert res["max_error"] < 1e-11


def survey_with_missing():
    """The same survey with 3 %, 6 % and 10 % missing in the three margins."""
    w, codes, cats, targets = survey()
    rng = np.random.default_rng(1)
    codes = [np.where(rng.random(w.size) < rate, -1, c).astype(np.int32) for c, rate in zip(codes, (0.03, 0.06, 0.1))]
    return w, codes, cats, targets


_missing_references = {}


def missing_reference(bounds):
    if bounds not in _missing_references:
        _missing_references[bounds] = bounded_kl_dual(*survey_with_missing(), *bounds)
    return _missing_references[bounds]


def test_the_two_bounded_references_agree():
    w, codes, cats, targets = survey()
    np.testing.assert_allclose(bounded_kl_dual(w, codes, cats, targets, 0.6, 1.6), reference((0.6, 1.6)),
                               rtol=1e-10)


@pytest.mark.parametrize("reverse", [False, True], ids=["given", "reversed"])
@pytest.mark.parametrize("bounds", BOUNDS, ids=["both", "upper", "lower"])
@pytest.mark.parametrize("path, extra, force", PATHS, ids=[p[0] for p in PATHS])
def test_missing_codes_under_bounds_reach_the_bounded_reference(monkeypatch, path, extra, force, bounds,
                                                                 reverse):
    w, codes, cats, targets = survey_with_missing()
    ref = missing_reference(bounds)
    margins = [2, 1, 0] if reverse else [0, 1, 2]
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, min_weight=bounds[0], max_weight=bounds[1], **extra)
    status, out, res = run(w, [codes[k] for k in margins], [cats[k] for k in margins],
                           [targets[k] for k in margins], params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
    assert max_valid_share_error(out, codes, cats, targets) < 1e-11


def test_a_category_that_needs_only_its_share_of_the_valid_mass_is_within_reach():
    # Category 0 of margin 0 holds about 350 of the 700 valid respondents: its
    # target 0.55 of the valid mass fits under max_weight 1.5, 0.55 of n would not.
    rng = np.random.default_rng(5)
    n = 1000
    a = rng.integers(0, 2, n).astype(np.int32)
    a[:300] = -1
    b = rng.integers(0, 3, n).astype(np.int32)
    targets = [np.array([0.55, 0.45]), np.array([0.3, 0.3, 0.4])]
    ref = bounded_kl_dual(np.ones(n), [a, b], [2, 3], targets, 0.0, 1.5)
    for algorithm in (3, 1):
        status, out, res = run(np.ones(n), [a, b], [2, 3], targets,
                               dict(TIGHT, algorithm=algorithm, max_weight=1.5))
        assert status == 0, res["message"]
        np.testing.assert_allclose(out, ref, rtol=1e-8)


def heavy_cells():
    """Initial weights eight times larger in the cells of two categories:
    those cells start far above the default max_weight 5, while at the IPF
    point every cell's mean weight is below it."""
    w, codes, cats, _ = random_survey(3000, (3, 4, 5), seed=1)
    w = w * np.where((codes[0] == 0) & (codes[1] == 0), 8.0, 1.0)
    targets = [np.bincount(c, minlength=C) / c.size for c, C in zip(codes, cats)]
    return w, codes, cats, targets


@pytest.mark.parametrize("path, extra, force", PATHS, ids=[p[0] for p in PATHS])
def test_bounds_that_do_not_bind_at_the_ipf_point_give_the_unbounded_weights(monkeypatch, path, extra,
                                                                               force):
    w, codes, cats, targets = heavy_cells()
    unbounded = ipf_fixed_point(w, codes, cats, targets)
    _, cell_of = cell_table(codes)
    count = np.bincount(cell_of)
    start = np.bincount(cell_of, weights=w) * w.size / w.sum() / count
    assert start.max() > 10 and (np.bincount(cell_of, weights=unbounded) / count).max() < 4.9
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    status, out, res = run(w, codes, cats, targets, dict(TIGHT, **extra))  # default bounds [0, 5]
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, unbounded, rtol=1e-8, atol=0)


@pytest.mark.parametrize("bounds_mode", [0, 1, 2])
def test_accelerated_oris_under_binding_bounds_reports_what_it_returns(bounds_mode):
    w = np.array([1.0, 0.6, 1.0, 1.0, 1.0, 0.8, 1.0, 0.6, 1.0, 0.7])
    codes = [np.array([1, 2, 2, 0, 1, 2, 2, 2, 2, 2], dtype=np.int32),
             np.array([2, 0, 2, 1, 1, 1, 2, 2, 1, 1], dtype=np.int32)]
    targets = [np.array([0.12439632555170631, 0.12674503961473038, 0.7488586348335633]),
               np.array([0.08653270229637092, 0.5343974302279991, 0.37906986747562993])]
    params = {"algorithm": 1, "accelerate": 1, "min_weight": 0.6047, "max_weight": 2.166,
              "tol_abs": 1e-12, "absolute_tol": 1e-12, "pct_tol": 0.0, "bounds_mode": bounds_mode}
    status, out, res = run(w, codes, [3, 3], targets, params)
    error = max_share_error(out, codes, [3, 3], targets)
    assert error == pytest.approx(res["max_error"], abs=1e-15)
    assert status == 0 and error < 1e-12
    ref = bounded_kl_cells(w, codes, [3, 3], targets, 0.6047, 2.166)
    np.testing.assert_allclose(out, ref, rtol=1e-8)


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("algorithm, accelerate", [(3, 0), (3, 1), (1, 0), (1, 1)])
def test_small_bounded_problems_do_not_depend_on_the_row_order(seed, algorithm, accelerate):
    # Twenty rows, two margins, targets taken from weights inside the bounds,
    # so that they can be met with every cell inside its box.
    rng = np.random.default_rng(seed)
    n = 20
    codes = [rng.integers(0, 3, n).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    feasible = rng.uniform(0.7, 2.0, n)
    targets = [np.bincount(c, weights=feasible, minlength=3) / feasible.sum() for c in codes]
    w = rng.uniform(0.5, 1.5, n)
    params = dict(TIGHT, algorithm=algorithm, accelerate=accelerate, min_weight=0.6047, max_weight=2.166)
    status, out, res = run(w, codes, [3, 3], targets, params)
    assert status == 0, res["message"]
    ref = bounded_kl_cells(w, codes, [3, 3], targets, 0.6047, 2.166)
    np.testing.assert_allclose(out, ref, rtol=1e-8)
    for order in (np.argsort(codes[0], kind="stable"), rng.permutation(n)):
        _, shuffled, _ = run(w[order], [c[order] for c in codes], [3, 3], targets, params)
        np.testing.assert_allclose(shuffled, out[order], rtol=1e-9)


def survey_many_cells():
    """Seven margins over 150 000 respondents: about 1e5 cells, most of them
    holding one respondent, lognormal weights that depend on two margins."""
    rng = np.random.default_rng(77)
    n = 150_000
    cats = [3, 4, 5, 6, 7, 8, 9]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = np.exp(rng.normal(0.0, 0.5, n) + 0.15 * codes[0] - 0.1 * codes[1])
    targets = []
    for k, C in enumerate(cats):
        t = np.bincount(codes[k], minlength=C) * np.linspace(0.9, 1.1, C)[:: (-1) ** k]
        targets.append(t / t.sum())
    return w, codes, cats, targets


_many_cells_reference = {}


@pytest.mark.parametrize("bounds", [(0.0, 2.5), (0.4, 2.5)], ids=["upper", "both"])
@pytest.mark.parametrize("extra", [{}, {"scheduler": 1}, {"accelerate": 1}, {"sor_omega_init": 0.8, "sor_auto": 0}],
                         ids=["plain", "greedy", "sraa", "damped"])
def test_raking_on_many_cells_reaches_the_bounded_reference(extra, bounds):
    # Above the size at which raking keeps lists of every category's cells,
    # its active-set scaling runs in passes over the codes of a margin.
    w, codes, cats, targets = survey_many_cells()
    if bounds not in _many_cells_reference:
        _many_cells_reference[bounds] = bounded_kl_cells(w, codes, cats, targets, *bounds, tol=1e-12, max_sweeps=2000,
                                                          clipped_scale=clipped_scale_sorted)
    ref = _many_cells_reference[bounds]
    _, cell_of = cell_table(codes)
    mean = np.bincount(cell_of, weights=ref) / np.bincount(cell_of)
    assert np.isclose(mean.max(), bounds[1])  # the upper bound binds
    params = dict(TIGHT, algorithm=3, min_weight=bounds[0], max_weight=bounds[1], **extra)
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
    assert res["max_error"] < 1e-11


def survey_far_from_bounds(sigma):
    """About 45 000 cells of one or two respondents with weights spread so widely
    that the ratios of one margin's active-set passes move by more than half
    and many categories meet their bound total only at the exact factor."""
    rng = np.random.default_rng(5)
    n = 50_000
    cats = [3, 4, 5, 6, 7, 8, 9]
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    w = np.exp(rng.normal(0.0, sigma, n) + 0.3 * codes[0])
    targets = []
    for k, C in enumerate(cats):
        t = np.bincount(codes[k], minlength=C) * np.linspace(0.8, 1.2, C)[:: (-1) ** k]
        targets.append(t / t.sum())
    return w, codes, cats, targets


@pytest.mark.parametrize("sigma, bounds", [(1.5, (0.0, 1.6)), (1.0, (0.5, 1.5))], ids=["upper", "both"])
def test_raking_on_many_cells_reaches_the_reference_far_from_the_bounds(sigma, bounds):
    w, codes, cats, targets = survey_far_from_bounds(sigma)
    ref = bounded_kl_cells(w, codes, cats, targets, *bounds, tol=1e-12, max_sweeps=4000,
                           clipped_scale=clipped_scale_sorted)
    _, cell_of = cell_table(codes)
    mean = np.bincount(cell_of, weights=ref) / np.bincount(cell_of)
    assert np.isclose(mean.max(), bounds[1])
    assert bounds[0] == 0 or np.isclose(mean.min(), bounds[0])
    params = dict(TIGHT, algorithm=3, min_weight=bounds[0], max_weight=bounds[1])
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
    assert res["max_error"] < 1e-11


def one_margin_with_a_missing_code():
    """Six respondents, one margin, the last respondent missing in it: at the
    bounds [0.5, 1.22] category 0 (two respondents) sits at its cap, and the
    missing respondent takes 1.12."""
    return np.ones(6), [np.array([0, 0, 1, 1, 1, -1], dtype=np.int32)], [2], [np.array([0.5, 0.5])]


# Small problems with missing codes whose bounded point has a group of cells
# at its bounds: (name, data, (min_weight, max_weight)).
SMALL_MISSING = [
    ("one_margin", one_margin_with_a_missing_code, (0.5, 1.22)),
    ("two_margins_2", lambda: small_survey_with_missing(2), (0.6, 1.5)),
    ("two_margins_19", lambda: small_survey_with_missing(19), (0.5, 1.7)),
    ("two_margins_27", lambda: small_survey_with_missing(27), (0.5, 1.7)),
    ("two_margins_47", lambda: small_survey_with_missing(47), (0.5, 1.7)),
]
SCALING_PATHS = [
    ("raking", {"algorithm": 3}),
    ("raking_greedy", {"algorithm": 3, "scheduler": 1}),
    ("raking_damped", {"algorithm": 3, "sor_omega_init": 0.8, "sor_auto": 0}),
    ("raking_sraa", {"algorithm": 3, "accelerate": 1}),
    ("sinkhorn", {"algorithm": 4}),
    ("greenkhorn", {"algorithm": 9}),
    ("greenkhorn_sraa", {"algorithm": 9, "accelerate": 1}),
]


def test_the_small_missing_problems_have_bounds_that_bind():
    for _, data, bounds in SMALL_MISSING:
        w, codes, cats, targets = data()
        ref = bounded_kl_dual(w, codes, cats, targets, *bounds)
        _, cell_of = cell_table(codes)
        mean = np.bincount(cell_of, weights=ref) / np.bincount(cell_of)
        assert np.isclose(mean.max(), bounds[1]) or np.isclose(mean.min(), bounds[0])
        assert max_valid_share_error(ref, codes, cats, targets) < 1e-11
    # The first: category 0 at its cap 2 x 1.22, the missing respondent at 1.12.
    ref = bounded_kl_dual(*one_margin_with_a_missing_code(), 0.5, 1.22)
    np.testing.assert_allclose(ref, [1.22, 1.22, 2.44 / 3, 2.44 / 3, 2.44 / 3, 1.12], rtol=1e-10)


@pytest.mark.parametrize("bounds_mode", [1, 2])
@pytest.mark.parametrize("name, data, bounds", SMALL_MISSING, ids=[c[0] for c in SMALL_MISSING])
@pytest.mark.parametrize("path, extra", SCALING_PATHS, ids=[p[0] for p in SCALING_PATHS])
def test_scaling_methods_reach_the_bounded_point_with_missing_codes(path, extra, name, data, bounds,
                                                                    bounds_mode):
    w, codes, cats, targets = data()
    ref = bounded_kl_dual(w, codes, cats, targets, *bounds)
    params = dict(TIGHT, min_weight=bounds[0], max_weight=bounds[1], bounds_mode=bounds_mode, **extra)
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
    # Rows shuffled and every weight scaled: the same weights, the same status.
    perm = np.random.default_rng(len(name)).permutation(w.size)
    status2, out2, _ = run(3.0 * w[perm], [c[perm] for c in codes], cats, targets, params)
    assert status2 == status
    np.testing.assert_allclose(out2, out[perm], rtol=1e-9, atol=0)


def survey_missing_at_the_bounds(n, cats, seed, correlated, rate):
    """random_survey with codes set to -1 at the given rate (every category
    keeping two valid codes): unequal weights inside the cells, so that
    under bounds_mode 1 and 2 a cell on its box has weights on both sides of
    the point's common ratio."""
    w, codes, cats, targets = random_survey(n, cats, seed, correlated=correlated)
    rng = np.random.default_rng(seed)
    out = []
    for c, C in zip(codes, cats):
        drop = rng.random(n) < rate
        for j in range(C):
            drop[np.flatnonzero(c == j)[:2]] = False
        out.append(np.where(drop, -1, c).astype(np.int32))
    return w, out, cats, targets


# Problems with missing codes whose bounded point has cells on their boxes,
# in the last three holding unequal weights, at the caller's threshold:
# (name, data, (min_weight, max_weight), threshold). The masses a run
# projects sum to n only to about that threshold: rescaled to n as they were,
# a cell at its lower box fell below it, where the clamp inside the cell no
# longer held its mass (ORIS ended 0.07 to 0.15 from the point, status 5);
# elsewhere that clamp, or oris_soft's final projection onto the boxes, took
# the error past the threshold (status 5).
MISSING_AT_THE_BOUNDS = [
    ("one_margin", one_margin_with_a_missing_code, (0.5, 1.22), 1e-10),
    ("two_margins_2", lambda: small_survey_with_missing(2), (0.6, 1.5), 1e-12),
    ("unequal_90", lambda: survey_missing_at_the_bounds(63, (3, 2), 90, 0.3, 0.19), (0.666, 1.79), 1e-10),
    ("unequal_143", lambda: survey_missing_at_the_bounds(64, (4, 2), 143, 0.1, 0.09), (0.722, 1.95), 1e-10),
    ("unequal_1", lambda: survey_missing_at_the_bounds(112, (4, 2), 1, 0.2, 0.22), (0.801, 1.89), 1e-10),
]
ORIS_PATHS = [
    ("oris", {"algorithm": 1}, None),
    ("oris_log", {"algorithm": 1}, "log"),
    ("oris_sraa", {"algorithm": 1, "accelerate": 1}, None),
    ("oris_soft", {"algorithm": 8}, None),
    ("automatic", {"algorithm": 0}, None),
]


@pytest.mark.parametrize("bounds_mode", [1, 2])
@pytest.mark.parametrize("name, data, bounds, threshold", MISSING_AT_THE_BOUNDS,
                         ids=[c[0] for c in MISSING_AT_THE_BOUNDS])
@pytest.mark.parametrize("path, extra, force", ORIS_PATHS, ids=[p[0] for p in ORIS_PATHS])
def test_oris_reaches_the_bounded_point_with_missing_codes(monkeypatch, path, extra, force, name, data,
                                                           bounds, threshold, bounds_mode):
    w, codes, cats, targets = data()
    ref = bounded_kl_dual(w, codes, cats, targets, *bounds)
    _, cell_of = cell_table(codes)
    ref_cells = np.bincount(cell_of, weights=ref)
    # The point's weights cross the bounds inside some cells: there the clamp
    # moves them, the cell's mass stays.
    count = np.bincount(cell_of)
    assert np.any(np.isclose(ref_cells / count, bounds[0]) | np.isclose(ref_cells / count, bounds[1]))
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, absolute_tol=threshold, tol_abs=threshold, min_weight=bounds[0],
                  max_weight=bounds[1], bounds_mode=bounds_mode, **extra)
    status, out, res = run(w, codes, cats, targets, params)
    out = np.asarray(out)
    assert status == 0, res["message"]
    np.testing.assert_allclose(np.bincount(cell_of, weights=out), ref_cells, rtol=1e-8, atol=0)
    inside = (ref >= bounds[0]) & (ref <= bounds[1])
    inside_cells = np.bincount(cell_of, weights=~inside) == 0
    np.testing.assert_allclose(out[inside_cells[cell_of]], ref[inside_cells[cell_of]], rtol=1e-8, atol=0)
    assert np.all(out >= bounds[0] * (1 - 1e-12)) and np.all(out <= bounds[1] * (1 + 1e-12))
    assert max_valid_share_error(out, codes, cats, targets) <= threshold
    # Rows shuffled and every weight scaled: the same weights, the same status.
    perm = np.random.default_rng(len(name)).permutation(w.size)
    status2, out2, _ = run(1e-3 * w[perm], [c[perm] for c in codes], cats, targets, params)
    assert status2 == status
    np.testing.assert_allclose(out2, out[perm], rtol=1e-9, atol=0)


# One margin with missing codes, a cell at its upper box (six respondents)
# or at its lower one (unequal weights): the margin's exact step meets the
# bounded point at once, so the second sweep (the first whose cap factors know
# the boxes) ends on it; the closed-form step took 180 sweeps to 1e-10.
ONE_MARGIN = [
    ("six_respondents", one_margin_with_a_missing_code, (0.5, 1.22)),
    ("unequal_weights", lambda: survey_missing_at_the_bounds(80, (4,), 5, 0.0, 0.2), (0.8, 1.4)),
]


@pytest.mark.parametrize("accelerate", [0, 1], ids=["plain", "sraa"])
@pytest.mark.parametrize("force", ["linear", "log"])
@pytest.mark.parametrize("name, data, bounds", ONE_MARGIN, ids=[c[0] for c in ONE_MARGIN])
def test_oris_meets_one_margin_with_missing_codes_in_its_second_sweep(monkeypatch, name, data, bounds, force,
                                                                     accelerate):
    w, codes, cats, targets = data()
    ref = bounded_kl_dual(w, codes, cats, targets, *bounds)
    _, cell_of = cell_table(codes)
    ref_cells = np.bincount(cell_of, weights=ref)
    mean = ref_cells / np.bincount(cell_of)
    assert np.isclose(mean.max(), bounds[1]) or np.isclose(mean.min(), bounds[0])
    monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    params = dict(TIGHT, algorithm=1, accelerate=accelerate, inner_max_iter=2, min_weight=bounds[0],
                  max_weight=bounds[1])
    status, out, res = run(w, codes, cats, targets, params)
    assert status == 0, res["message"]
    np.testing.assert_allclose(np.bincount(cell_of, weights=out), ref_cells, rtol=1e-12, atol=0)
    assert max_valid_share_error(out, codes, cats, targets) < 1e-12
