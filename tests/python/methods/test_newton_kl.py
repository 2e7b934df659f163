"""newton_kl against the independent iterative-proportional-fitting fixed
point: without bounds the KL projection and the raking fixed point agree."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import ipf_fixed_point, max_share_error, random_survey

NEWTON_KL = 11
EXACT = {"algorithm": NEWTON_KL, "max_weight": float("inf"), "tol_abs": 1e-11}


def run(w, codes, cats, targets, settings):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, settings)


@pytest.mark.parametrize(
    "cats, seed, skew, correlated",
    [
        ((2, 3), 1, 1.0, 0.0),
        ((2, 4, 5, 6, 10), 2, 1.0, 0.0),
        ((3, 3, 3, 3, 3, 3), 3, 2.0, 0.6),
        ((12, 2, 7), 4, 0.5, 0.9),
    ],
)
def test_reaches_the_ipf_fixed_point(cats, seed, skew, correlated):
    w, codes, cats, targets = random_survey(4000, cats, seed, skew=skew, correlated=correlated)
    want = ipf_fixed_point(w, codes, cats, targets)
    w_in = w.copy()
    status, out, res = run(w, codes, cats, targets, EXACT)
    assert status == 0, res["message"]
    assert res["algorithm_used"] == NEWTON_KL
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)
    assert res["iterations"] <= 10
    assert res["max_error"] < 1e-9
    np.testing.assert_array_equal(w, w_in)  # the binding works on a copy


def test_zero_weights_stay_zero():
    w, codes, cats, targets = random_survey(3000, (3, 4, 2), 5)
    w[::7] = 0.0
    want = ipf_fixed_point(w, codes, cats, targets)
    status, out, _ = run(w, codes, cats, targets, EXACT)
    assert status == 0
    assert np.all(out[::7] == 0.0)
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)


@pytest.mark.parametrize("rate", [0.01, 0.1])
def test_missing_codes_take_no_part_in_their_margin(rate):
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), 6)
    rng = np.random.default_rng(60)
    for c in codes:
        c[rng.random(c.size) < rate] = -1
    want = ipf_fixed_point(w, codes, cats, targets)
    status, out, res = run(w, codes, cats, targets, EXACT)
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)
    assert res["max_error"] == pytest.approx(max_share_error(out, codes, cats, targets), abs=1e-15)
    assert res["max_error"] < 1e-11
    # Respondents with a missing code keep weights of the same order.
    missing = np.any(np.stack(codes) < 0, axis=0)
    assert np.median(out[missing] / w[missing]) > 0.5 * np.median(out[~missing] / w[~missing])


def test_a_category_without_valid_respondents_and_a_zero_target():
    w, codes, cats, targets = random_survey(2000, (3, 4), 8)
    rng = np.random.default_rng(80)
    codes = [np.where(rng.random(c.size) < 0.05, -1, c).astype(np.int32) for c in codes]
    # Category 3 of margin 1 loses its respondents to the missing code.
    codes[1] = np.where(codes[1] == 3, -1, codes[1]).astype(np.int32)
    t = targets[1].copy()
    t[3] = 0.0
    targets[1] = t / t.sum()
    want = ipf_fixed_point(w, codes, cats, targets)
    for order in ((0, 1), (1, 0)):
        status, out, res = run(w, [codes[k] for k in order], [cats[k] for k in order], [targets[k] for k in order], EXACT)
        assert status == 0, res["message"]
        np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)


def test_automatic_choice_runs_newton_kl_on_many_cells_and_even_targets():
    # K >= 5 margins, nearly every observation its own cell, target ratio < 5.
    w, codes, cats, _ = random_survey(2000, (8, 8, 8, 8, 8, 8), 7)
    targets = [np.linspace(1.0, 2.0, C) / np.linspace(1.0, 2.0, C).sum() for C in cats]
    want = ipf_fixed_point(w, codes, cats, targets)
    status, out, res = run(w, codes, cats, targets, {"max_weight": float("inf"), "tol_abs": 1e-11})
    assert status == 0, res["message"]
    assert res["algorithm_used"] == NEWTON_KL
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=0)


@pytest.mark.parametrize("zero", [(0, 0), (0, 2), (1, 1)])
def test_a_zero_target_weights_its_category_out_exactly(zero):
    # Once 5e-5: the tilt only approached 0. The other respondents take the
    # raking fixed point, which multiplies the category by 0.
    k, j = zero
    w, codes, cats, targets = random_survey(800, (3, 4), 12, skew=1.5)
    t = targets[k].copy()
    t[j] = 0.0
    targets[k] = t / t.sum()
    want = ipf_fixed_point(w, codes, cats, targets)
    status, out, res = run(w, codes, cats, targets, EXACT)
    assert status == 0, res["message"]
    assert np.all(out[codes[k] == j] == 0.0)
    np.testing.assert_allclose(out, want, rtol=1e-8, atol=1e-300)
    assert out.sum() == pytest.approx(w.size, rel=1e-13)


@pytest.mark.parametrize("w", [[2.0], [0.5], [3.0, 1.0, 0.0]])
def test_nothing_to_tilt_brings_the_weights_to_total_n(w):
    # n = 1 once came back with its weight of 2 and status 0.
    w = np.array(w)
    codes = [np.zeros(w.size, np.int32)]
    status, out, res = run(w, codes, [1], [np.array([1.0])], {"algorithm": NEWTON_KL})
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, w * w.size / w.sum(), rtol=1e-15)


def duplicated_margin(seed, delta):
    """A second copy of margin 0 whose targets move delta from category 0 to 1."""
    w, codes, cats, targets = random_survey(300, (3, 4), seed, skew=1.0)
    t = targets[0].copy()
    t[0] += delta
    t[1] -= delta
    return w, codes + [codes[0].copy()], list(cats) + [cats[0]], targets + [t]


def nested_margins(seed, gap):
    """Margin A = B // 2 beside B, A's targets the sums of B's off by gap."""
    rng = np.random.default_rng(seed)
    n = 150
    B = rng.integers(0, 4, n).astype(np.int32)
    B[:4] = np.arange(4)
    t_B = np.bincount(B, minlength=4) / n * rng.uniform(0.7, 1.4, 4)
    t_B /= t_B.sum()
    t_A = np.array([t_B[0] + t_B[1] + gap, t_B[2] + t_B[3] - gap])
    return rng.lognormal(0, 0.5, n), [B // 2, B], [2, 4], [t_A, t_B]


@pytest.mark.parametrize("case", [("duplicated", 1, 3e-3), ("duplicated", 3, 5e-4), ("duplicated", 9, 2e-2),
                                  ("nested", 2, 1e-3), ("nested", 5, -4e-3)])
def test_contradictory_targets_end_alike_at_any_scale_and_row_order(case):
    # Once "budget used" (status 1) for the weights x3 and "the Newton step
    # vanished" (status 5) as given: after the weights stop moving, gradient
    # steps along the direction every predictor shifts alike by (a category
    # of one margin up, its copy down) lowered the dual without changing a
    # weight, and whether the loop took them hung on the rounding.
    kind, seed, gap = case
    w, codes, cats, targets = (duplicated_margin if kind == "duplicated" else nested_margins)(seed, gap)
    n = w.size
    runs = []
    for scale, order in [(1.0, np.arange(n)), (3.0, np.arange(n)), (1e-3, np.arange(n)),
                         (1.0, np.random.default_rng(seed).permutation(n)), (7.0, np.arange(n)[::-1])]:
        status, out, res = run(w[order] * scale, [c[order] for c in codes], cats, targets, {"algorithm": NEWTON_KL})
        runs.append((status, np.asarray(out)[np.argsort(order)], res["message"]))
    status, out, message = runs[0]
    assert status == 5 and "the Newton step vanished" in message, message
    for status2, out2, message2 in runs[1:]:
        assert status2 == status, message2
        np.testing.assert_allclose(out2, out, rtol=1e-9)
    if kind == "duplicated":
        # The copies meet halfway: the raking fixed point of the mean targets.
        mean = [targets[0], targets[1]]
        mean[0] = (targets[0] + targets[2]) / 2
        want = ipf_fixed_point(w, codes[:2], cats[:2], mean)
        np.testing.assert_allclose(out, want, rtol=1e-8)
