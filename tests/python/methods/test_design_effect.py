"""_design_effect: Kish and Henry-Valliant design effects against an
independent NumPy least-squares fit, the worked cases, every error text and
the argument shapes."""

import math

import numpy as np
import pytest

import _tallowmere as tlm
from reference import random_survey

DOC = (
    "Compute Kish (1965) deff_K and H&V (2015) Eq 3.5 deff_H.\n"
    "Returns dict with keys: deff_K, deff_H, rank_def, message.\n"
    "Henry, K.A. & Valliant, R. (2015) Survey Methodology 41(2), 315-331."
)
SIGNATURE = (
    "_design_effect(weights: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
    "outcome: object = None, data_codes: object = None, cat_counts: object = None, "
    "K: int = 0) -> dict"
)
RANK_MESSAGE = "calibration margins rank-deficient; deff_H=deff_K"


def kish(w):
    return w.size * np.sum(w * w) / np.sum(w) ** 2


def weighted_variance(w, v):
    m = np.sum(w * v) / np.sum(w)
    return np.sum(w * (v - m) ** 2) / np.sum(w)


def reference_deff_h(w, y, codes, cat_counts):
    """deff_K * V_e / V_y with e the residuals of the weighted least-squares
    fit of y on an intercept and the dummies of categories 1.. of every
    margin, solved by lstsq on sqrt(w)-scaled columns."""
    cols = [np.ones(w.size)]
    for c, C in zip(codes, cat_counts):
        cols += [(c == j).astype(float) for j in range(1, C)]
    X = np.column_stack(cols)
    sw = np.sqrt(w)
    beta = np.linalg.lstsq(X * sw[:, None], y * sw, rcond=None)[0]
    e = y - X @ beta
    return kish(w) * weighted_variance(w, e) / weighted_variance(w, y)


def survey_outcome(n, cat_counts, seed, offset=0.0, correlated=0.0):
    w, codes, _, _ = random_survey(n, cat_counts, seed, correlated=correlated)
    rng = np.random.default_rng(seed + 1000)
    y = offset + rng.normal(size=n)
    for c, C in zip(codes, cat_counts):
        y += rng.normal(size=C)[c]
    return w, y, codes


def call(w, y, codes, cat_counts):
    data = np.column_stack(codes).astype(np.int32)
    return tlm._design_effect(w, y, data, np.asarray(cat_counts, dtype=np.int32), len(codes))


def test_documentation_and_signature():
    assert tlm._design_effect.__doc__ == SIGNATURE + "\n\n" + DOC + "\n"


@pytest.mark.parametrize(
    "cat_counts, seed, offset, correlated",
    [
        ([3, 4], 1, 0.0, 0.0),
        ([2, 5, 3], 2, 0.0, 0.0),
        ([4, 4, 6], 3, 0.0, 0.6),
        # A large common level must not leak into the residuals: the fit has
        # an intercept, so the figure does not depend on where y is centred.
        ([3, 4], 4, 1e3, 0.0),
        ([2, 5, 3], 5, -1e6, 0.3),
        # More category combinations than observations: gathered observation
        # by observation rather than through cells.
        ([10, 12, 9], 6, 0.0, 0.2),
        ([10, 12, 9], 7, 1e3, 0.0),
    ],
)
def test_henry_valliant_matches_independent_least_squares(cat_counts, seed, offset, correlated):
    w, y, codes = survey_outcome(400, cat_counts, seed, offset, correlated)
    got = call(w, y, codes, cat_counts)
    assert list(got) == ["deff_K", "deff_H", "rank_def", "message"]
    assert got["rank_def"] == 0 and got["message"] == ""
    assert got["deff_K"] == pytest.approx(kish(w), rel=1e-12)
    assert got["deff_H"] == pytest.approx(reference_deff_h(w, y, codes, cat_counts), rel=1e-6)
    # The margins explain part of y, so precision is never worse than Kish's.
    assert got["deff_H"] < got["deff_K"]


def reference_deff_h_missing(w, y, codes, cat_counts):
    """As reference_deff_h, with a missing code (-1) in a margin: the
    margin's regressors are the calibration's constraint directions
    d_j - s_j v, v the indicator of a valid code and s_j the weighted share of
    category j among the valid observations."""
    cols = [np.ones(w.size)]
    for c, C in zip(codes, cat_counts):
        valid = (c >= 0).astype(float)
        for j in range(1, C):
            d = (c == j).astype(float)
            if valid.min() < 1:
                d = d - np.sum(w * d) / np.sum(w * valid) * valid
            cols.append(d)
    X = np.column_stack(cols)
    sw = np.sqrt(w)
    beta = np.linalg.lstsq(X * sw[:, None], y * sw, rcond=None)[0]
    e = y - X @ beta
    return kish(w) * weighted_variance(w, e) / weighted_variance(w, y)


@pytest.mark.parametrize("cat_counts, seed, rate", [((3, 4), 1, 0.05), ((2, 5, 3), 2, 0.1), ((4,), 3, 0.2)])
def test_missing_codes_take_no_part_in_their_margin(cat_counts, seed, rate):
    w, y, codes = survey_outcome(3000, cat_counts, seed)
    rng = np.random.default_rng(seed + 7)
    codes = [np.where(rng.random(c.size) < rate, -1, c).astype(np.int32) for c in codes]
    got = call(w, y, codes, cat_counts)
    assert got["rank_def"] == 0 and got["message"] == ""
    assert got["deff_H"] == pytest.approx(reference_deff_h_missing(w, y, codes, cat_counts), rel=1e-9)
    # Complete margins keep their plain dummies.
    complete = [np.maximum(c, 0) if k else c for k, c in enumerate(codes)]
    both = call(w, y, complete, cat_counts)
    assert both["deff_H"] == pytest.approx(reference_deff_h_missing(w, y, complete, cat_counts), rel=1e-9)


def test_figure_is_unchanged_by_location_and_scale_of_outcome():
    cat_counts = [3, 4]
    w, y, codes = survey_outcome(300, cat_counts, 7)
    base = call(w, y, codes, cat_counts)["deff_H"]
    for a, c in [(1.0, 50.0), (-2.0, 0.0), (1e-4, 3.0)]:
        assert call(w, a * y + c, codes, cat_counts)["deff_H"] == pytest.approx(base, rel=1e-8)


@pytest.mark.parametrize("n", [1, 2, 17, 1000])
def test_equal_weights_give_kish_one(n):
    assert tlm._design_effect(np.full(n, 2.5))["deff_K"] == pytest.approx(1.0, rel=1e-14)


def test_kish_of_two_weights():
    assert tlm._design_effect([1.0, 3.0])["deff_K"] == 1.25


def test_no_outcome_leaves_henry_valliant_undefined():
    got = tlm._design_effect(np.array([1.0, 2.0, 4.0]), data_codes="ignored", cat_counts=None, K=3)
    assert math.isnan(got["deff_H"])
    assert got["rank_def"] == 0 and got["message"] == ""
    assert isinstance(got["rank_def"], int) and isinstance(got["deff_K"], float)


def test_no_margins_give_kish():
    w = np.array([1.0, 2.0, 4.0, 0.5])
    got = tlm._design_effect(w, np.array([1.0, -2.0, 3.0, 0.0]))
    assert got["deff_H"] == got["deff_K"] == pytest.approx(kish(w))


@pytest.mark.parametrize("value", [0.0, 0.1, -3.5, 1e9, 1e-12])
def test_constant_outcome_gives_kish(value):
    w, _, codes = survey_outcome(200, [3, 2], 8)
    got = call(w, np.full(200, value), codes, [3, 2])
    assert got["rank_def"] == 0
    assert got["deff_H"] == got["deff_K"]


def test_outcome_explained_by_one_margin_leaves_almost_nothing():
    w, _, codes = survey_outcome(300, [4, 3], 9)
    y = np.array([5.0, -1.0, 2.0, 7.0])[codes[0]]
    got = call(w, y, codes, [4, 3])
    assert got["rank_def"] == 0
    assert 0.0 <= got["deff_H"] < 1e-8 * got["deff_K"]


def test_duplicated_margin_still_factors():
    w, y, codes = survey_outcome(300, [4, 3], 10)
    got = call(w, y, [codes[0], codes[0], codes[1]], [4, 4, 3])
    assert got["rank_def"] == 0 and got["message"] == ""
    assert got["deff_H"] == pytest.approx(reference_deff_h(w, y, codes, [4, 3]), rel=1e-6)


def test_too_many_dummy_columns_fall_back_to_kish():
    n = 2050
    rng = np.random.default_rng(11)
    w = rng.uniform(0.5, 2.0, n)
    codes = np.arange(n, dtype=np.int32).reshape(n, 1)  # 2049 dummy columns
    got = tlm._design_effect(w, rng.normal(size=n), codes, [n], 1)
    assert got == {"deff_K": got["deff_K"], "deff_H": got["deff_K"], "rank_def": 1,
                   "message": RANK_MESSAGE}
    assert got["deff_K"] == pytest.approx(kish(w))


def test_indefinite_normal_matrix_falls_back_to_kish():
    # Category 1 of the margin carries negative total weight.
    w = np.array([3.0, 2.0, -1.0, -1.5])
    got = tlm._design_effect(w, np.array([1.0, 2.0, 3.0, 5.0]), [[0], [0], [1], [1]], [2], 1)
    assert got["rank_def"] == 1 and got["message"] == RANK_MESSAGE
    assert got["deff_H"] == got["deff_K"]


def test_accepts_lists_other_integer_types_and_keywords():
    w, y, codes = survey_outcome(120, [3, 2], 12)
    expected = call(w, y, codes, [3, 2])
    got = tlm._design_effect(
        K=2,
        cat_counts=[3, 2],
        data_codes=np.column_stack(codes).astype(np.int64),
        outcome=list(y),
        weights=list(w),
    )
    assert got == expected


W = [1.0, 2.0, 1.5, 0.5]
Y = [1.0, 0.0, 2.0, 1.0]
CODES = [[0, 1], [1, 0], [1, 2], [0, 1]]
NAN, INF = float("nan"), float("inf")
PREFIX = "design_effect: "

REJECTIONS = [
    ("empty weights", dict(weights=[]), RuntimeError, PREFIX + "n must be >= 1"),
    ("nan weight", dict(weights=[1.0, NAN, INF, 1.0]),
     RuntimeError, PREFIX + "weights[1] not finite"),
    ("zero sum", dict(weights=[1.0, -1.0]),
     RuntimeError, PREFIX + "sum(weights) must be positive (got 0)"),
    ("negative sum", dict(weights=[1.0, -3.5]),
     RuntimeError, PREFIX + "sum(weights) must be positive (got -2.5)"),
    ("weight before outcome", dict(weights=[1.0, INF, 1.0, 1.0], outcome=[NAN] * 4),
     RuntimeError, PREFIX + "weights[1] not finite"),
    ("inf outcome", dict(outcome=[1.0, 2.0, -INF, NAN]),
     RuntimeError, PREFIX + "outcome[2] not finite"),
    ("outcome before margins", dict(outcome=[1.0, NAN, 1.0, 1.0], K=2, cat_counts=[1, 1]),
     RuntimeError, PREFIX + "outcome[1] not finite"),
    ("no codes", dict(outcome=Y, K=2, cat_counts=[2, 3]),
     RuntimeError, PREFIX + "K=2 requires non-null data_codes + cat_counts"),
    ("no counts", dict(outcome=Y, K=2, data_codes=CODES),
     RuntimeError, PREFIX + "K=2 requires non-null data_codes + cat_counts"),
    ("negative K", dict(outcome=Y, K=-1, data_codes=CODES, cat_counts=[2, 3]),
     RuntimeError, PREFIX + "K=-1 requires non-null data_codes + cat_counts"),
    ("single category", dict(outcome=Y, K=2, data_codes=CODES, cat_counts=[2, 1]),
     RuntimeError, PREFIX + "cat_counts[1]=1 must be >= 2"),
    ("more categories than observations", dict(outcome=Y, K=2, data_codes=CODES, cat_counts=[5, 3]),
     RuntimeError, PREFIX + "cat_counts[0]=5 > n=4: more categories than observations"),
    ("code equal to its count", dict(outcome=Y, K=2, data_codes=[[0, 1], [1, 3], [2, 0], [0, 1]],
                                     cat_counts=[2, 3]),
     RuntimeError, PREFIX + "data_codes[1,1]=3 out of range [0,3)"),
    ("negative code", dict(outcome=Y, K=2, data_codes=[[0, 1], [1, 0], [1, 2], [-2, 1]],
                           cat_counts=[2, 3]),
     RuntimeError, PREFIX + "data_codes[3,0]=-2 out of range [0,2)"),
    ("too many columns still checks codes",
     dict(weights=np.ones(2050), outcome=np.arange(2050.0), K=1,
          data_codes=np.r_[np.arange(2049), 2050].reshape(2050, 1), cat_counts=[2050]),
     RuntimeError, PREFIX + "data_codes[2049,0]=2050 out of range [0,2050)"),
    ("2-D weights", dict(weights=[[1.0, 2.0]]), ValueError, "w must be a 1-D array, got ndim=2"),
    ("scalar weights", dict(weights=3.0), ValueError, "w must be a 1-D array, got ndim=0"),
    ("short outcome", dict(outcome=[1.0, 2.0, 3.0]),
     ValueError, "outcome must have shape (n,) = (4,), got (3,)"),
    ("column outcome", dict(outcome=[[1.0]] * 4),
     ValueError, "outcome must have shape (n,) = (4,), got (4, 1)"),
    ("codes with a missing column", dict(outcome=Y, K=2, data_codes=[[0], [1], [1], [0]],
                                         cat_counts=[2, 3]),
     ValueError, "data_codes must have shape (n, K) = (4, 2), got (4, 1)"),
    ("codes flat", dict(outcome=Y, K=2, data_codes=[0, 1, 1, 0, 1, 2, 0, 1], cat_counts=[2, 3]),
     ValueError, "data_codes must have shape (n, K) = (4, 2), got (8,)"),
    ("codes with a missing row", dict(outcome=Y, K=2, data_codes=CODES[:3], cat_counts=[2, 3]),
     ValueError, "data_codes must have shape (n, K) = (4, 2), got (3, 2)"),
    ("one count short", dict(outcome=Y, K=2, data_codes=CODES, cat_counts=[2]),
     ValueError, "cat_counts must have shape (K,) = (2,), got (1,)"),
]


@pytest.mark.parametrize("kwargs, error, text", [c[1:] for c in REJECTIONS],
                         ids=[c[0] for c in REJECTIONS])
def test_rejections_carry_their_text(kwargs, error, text):
    kwargs = {"weights": W, **kwargs}
    with pytest.raises(error) as err:
        tlm._design_effect(**kwargs)
    assert type(err.value) is error
    assert str(err.value) == text


def test_margin_arguments_are_ignored_without_outcome_or_margins():
    w = np.array([1.0, 2.0, 1.5, 0.5])
    assert tlm._design_effect(w, None, "junk", [[1]], 2)["deff_K"] == pytest.approx(kish(w))
    got = tlm._design_effect(w, np.array(Y), [[0]], "junk", 0)
    assert got["deff_H"] == got["deff_K"]
