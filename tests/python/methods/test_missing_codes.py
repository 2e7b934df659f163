"""Missing codes in raking and ORIS: a respondent with -1 in margin k takes no
part in margin k, the targets are shares among the valid respondents, and the
answer is the one point nearest the initial weights in Kullback-Leibler
divergence, whatever the order of the margins and the path the method takes.
The point is computed independently in the test, by cyclic exact projections
and through the dual, which must agree with each other."""

import numpy as np
import pytest

import _tallowmere as tlm
from reference import (kl_projection_cyclic, kl_projection_dual, max_valid_share_error,
                       random_survey, valid_shares)

TIGHT = {"pct_tol": 0.0, "absolute_tol": 1e-12, "tol_abs": 1e-12, "inner_max_iter": 20000,
         "max_weight": float("inf")}


def run(w, codes, cats, targets, params):
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)


def with_missing(w, codes, rates, seed):
    rng = np.random.default_rng(seed)
    codes = [c.copy() for c in codes]
    for c, rate in zip(codes, rates):
        c[rng.random(c.size) < rate] = -1
    return codes


def survey_missing():
    """Unequal weights, three margins, 1 %, 5 % and 10 % missing."""
    w, codes, cats, targets = random_survey(3000, (3, 4, 5), seed=31, skew=1.5, correlated=0.5)
    return w, with_missing(w, codes, (0.01, 0.05, 0.10), seed=1), cats, targets


def survey_empty_category():
    """Four margins with 2-10 % missing; in the third margin category 2 has
    no valid respondent and a zero target."""
    w, codes, cats, targets = random_survey(2000, (2, 4, 3, 5), seed=32, skew=1.2, correlated=0.4)
    codes[2][codes[2] == 2] = 1
    t = np.bincount(codes[2], minlength=3) / codes[2].size * np.array([0.8, 1.2, 0.0])
    targets[2] = t / t.sum()
    return w, with_missing(w, codes, (0.03, 0.08, 0.02, 0.10), seed=2), cats, targets


SURVEYS = {"missing": survey_missing, "empty_category": survey_empty_category}
_references = {}


def reference(name):
    if name not in _references:
        _references[name] = kl_projection_cyclic(*SURVEYS[name]())
    return _references[name]


@pytest.mark.parametrize("name", list(SURVEYS))
def test_the_two_references_agree_and_do_not_depend_on_the_margin_order(name):
    w, codes, cats, targets = SURVEYS[name]()
    ref = reference(name)
    assert max_valid_share_error(ref, codes, cats, targets) < 1e-14
    backwards = kl_projection_cyclic(w, codes[::-1], cats[::-1], targets[::-1])
    np.testing.assert_allclose(backwards, ref, rtol=1e-12)
    np.testing.assert_allclose(kl_projection_dual(w, codes, cats, targets), ref, rtol=1e-10)


PATHS = [
    ("raking", {"algorithm": 3}, None),
    ("raking_greedy", {"algorithm": 3, "scheduler": 1}, None),
    ("raking_damped", {"algorithm": 3, "max_weight": 50.0, "sor_omega_init": 0.7, "sor_auto": 0}, None),
    ("raking_sraa", {"algorithm": 3, "accelerate": 1}, None),
    ("oris_log", {"algorithm": 1}, "log"),
    ("oris_linear", {"algorithm": 1}, "linear"),
    ("oris_greedy", {"algorithm": 1, "scheduler": 1}, None),
    ("oris_sraa_log", {"algorithm": 1, "accelerate": 1}, "log"),
    ("oris_sraa_linear", {"algorithm": 1, "accelerate": 1}, "linear"),
    ("oris_homotopy", {"algorithm": 1, "homotopy_levels": 3, "homotopy_start_factor": 0.5,
                       "max_weight": 200.0}, None),
    ("automatic", {"algorithm": 0}, None),
]


@pytest.mark.parametrize("order", ["given", "reversed", "shuffled"])
@pytest.mark.parametrize("name", list(SURVEYS))
@pytest.mark.parametrize("path, extra, force", PATHS, ids=[p[0] for p in PATHS])
def test_every_path_reaches_the_divergence_minimum(monkeypatch, path, extra, force, name, order):
    w, codes, cats, targets = SURVEYS[name]()
    ref = reference(name)
    margins = list(range(len(cats)))
    if order == "reversed":
        margins = margins[::-1]
    elif order == "shuffled":
        margins = list(np.random.default_rng(len(path)).permutation(margins))
    if force:
        monkeypatch.setenv("TLM_ORIS_FORCE_PATH", force)
    status, out, res = run(w, [codes[k] for k in margins], [cats[k] for k in margins],
                           [targets[k] for k in margins], dict(TIGHT, **extra))
    assert status == 0, res["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)
    assert max_valid_share_error(out, codes, cats, targets) < 1e-9
    assert res["max_error"] < 1e-9
    assert out.sum() == pytest.approx(len(w), rel=1e-12)


@pytest.mark.parametrize("algorithm", [3, 1])
def test_respondents_with_missing_codes_keep_weights_of_normal_order(algorithm):
    w, full, cats, targets = random_survey(3000, (3, 4, 5), seed=31, skew=1.5, correlated=0.5)
    codes = with_missing(w, full, (0.01, 0.05, 0.10), seed=1)
    status, out, res = run(w, codes, cats, targets, {"algorithm": algorithm})
    assert status == 0, res["message"]
    _, complete, _ = run(w, full, cats, targets, {"algorithm": algorithm})
    missing = np.any(np.stack(codes) < 0, axis=0)
    ratio = out[missing] / complete[missing]
    assert 0.5 < ratio.min() and ratio.max() < 2.0
    for s, t in zip(valid_shares(out, codes, cats), targets):
        np.testing.assert_allclose(s, t, atol=0.01)


@pytest.mark.parametrize("algorithm", [3, 1, 0])
def test_a_margin_without_any_valid_code_is_structurally_infeasible(algorithm):
    w, codes, cats, targets = random_survey(300, (2, 3), seed=4)
    codes[1][:] = -1
    status, out, res = run(w, codes, cats, targets, {"algorithm": algorithm})
    assert status == 2
    assert res["message"].startswith("margin 1, category 0: target=")
    assert res["message"].endswith("structurally infeasible problem")


def survey_of_margins(n, cats, missing, seed, bump):
    """Uniform codes over margins of cats categories with the given missing
    fractions; lognormal weights raised in one category (margin, category,
    log step); targets tilted 0.9 to 1.1 from the valid shares."""
    rng = np.random.default_rng(seed)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cats]
    codes = with_missing(None, codes, missing, seed=seed - 42)
    k, j, step = bump
    w = np.exp(rng.normal(0.0, 0.4, n) + step * (codes[k] == j))
    targets = []
    for c, C in zip(codes, cats):
        t = np.bincount(c[c >= 0], minlength=C) * np.linspace(0.9, 1.1, C)
        targets.append(t / t.sum())
    return w, codes, cats, targets


def survey_wide_margins():
    """Margins of 300 and 70000 categories (cell codes of two and four bytes)
    beside one of 4 (one byte), each with missing codes; nearly every
    respondent is a cell of its own."""
    return survey_of_margins(120_000, [300, 70_000, 4], (0.02, 0.01, 0.05), 44, (2, 1, 0.1))


@pytest.mark.parametrize("extra", [{"algorithm": 3}, {"algorithm": 3, "accelerate": 1}, {"algorithm": 1},
                                   {"algorithm": 0}], ids=["raking", "raking_sraa", "oris", "automatic"])
def test_wide_margins_reach_the_divergence_minimum(extra):
    w, codes, cats, targets = survey_wide_margins()
    ref = kl_projection_cyclic(w, codes, cats, targets, tol=1e-13)
    status, out, res = run(w, codes, cats, targets, {**TIGHT, **extra})
    assert status == 0
    out = np.asarray(out)
    assert max_valid_share_error(out, codes, cats, targets) < 1e-10
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)


def survey_two_byte_margin():
    """A margin of 300 categories (two-byte cell codes) beside margins of 6 and
    3 categories, each with missing codes, within the category-column limit
    of the dense and scaling methods."""
    return survey_of_margins(20_000, [300, 6, 3], (0.03, 0.02, 0.04), 45, (1, 2, 0.15))


@pytest.mark.parametrize("algorithm", [4, 9, 8, 1], ids=["sinkhorn", "greenkhorn", "oris_soft", "oris"])
def test_two_byte_codes_reach_the_divergence_minimum(algorithm):
    w, codes, cats, targets = survey_two_byte_margin()
    ref = kl_projection_cyclic(w, codes, cats, targets, tol=1e-13)
    status, out, res = run(w, codes, cats, targets, {**TIGHT, "algorithm": algorithm})
    assert status == 0
    out = np.asarray(out)
    assert max_valid_share_error(out, codes, cats, targets) < 1e-9
    np.testing.assert_allclose(out, ref, rtol=1e-7, atol=0)


def test_two_byte_codes_give_the_closed_form_linear_calibration():
    from linear_reference import greg_closed_form

    w, codes, cats, targets = survey_two_byte_margin()
    status, out, res = run(w, codes, cats, targets, {**TIGHT, "algorithm": 6, "min_weight": -1e9,
                                                     "max_weight": 1e9})
    assert status == 0
    np.testing.assert_allclose(np.asarray(out), greg_closed_form(w, codes, cats, targets),
                               rtol=1e-9, atol=1e-12)
