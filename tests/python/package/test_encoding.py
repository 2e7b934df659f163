"""A category column's codes against the targets' categories, as the
package hands them to the module: a categorical's own codes pass through in
their own width when its categories are the targets' in order, and every
other column is mapped. Each case is checked against the codes and counts
worked out here from the values themselves."""

import numpy as np
import pandas as pd
import pytest

import tallowmere
from tallowmere._columns import encode


def _expected(values, labels):
    codes = np.array([-1 if v is None or v != v else labels.index(v) for v in values], dtype=np.int32)
    return codes, np.bincount(codes[codes >= 0], minlength=len(labels)), int((codes < 0).sum())


rng = np.random.default_rng(5)
SMALL = ["a", "b", "c"]
WIDE = [f"k{j}" for j in range(300)]  # more categories than a 1-byte code holds
VALUES = rng.choice(SMALL, 500).tolist()
WIDE_VALUES = rng.choice(WIDE, 2000).tolist()
WITH_MISSING = [None if i % 7 == 0 else v for i, v in enumerate(VALUES)]

CASES = [  # (name, column, target labels, the width of the codes handed through)
    ("categorical in the targets' order", pd.Series(pd.Categorical(VALUES, categories=SMALL)), SMALL, np.int8),
    ("categorical with missing values", pd.Series(pd.Categorical(WITH_MISSING, categories=SMALL)), SMALL, np.int8),
    ("categorical of 300 categories", pd.Series(pd.Categorical(WIDE_VALUES, categories=WIDE)), WIDE, np.int16),
    # remapped into codes of the narrowest type that holds them
    ("categorical in another order", pd.Series(pd.Categorical(VALUES, categories=SMALL[::-1])), SMALL, np.int8),
    ("categorical with an unused category", pd.Series(pd.Categorical(VALUES, categories=SMALL + ["d"])),
     SMALL + ["d"], np.int8),
    ("strings", pd.Series(VALUES, dtype=object), SMALL, None),
    ("strings with missing values", pd.Series(WITH_MISSING, dtype=object), SMALL, None),
    ("NumPy strings", np.array(VALUES), SMALL, None),
]


@pytest.mark.parametrize("column, labels, width", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_codes_and_counts_against_the_values(column, labels, width):
    values = list(column)
    e = encode(column, labels)
    codes, respondents, missing = _expected(values, labels)
    assert e.codes.dtype == np.int32
    np.testing.assert_array_equal(e.codes, codes)
    np.testing.assert_array_equal(np.asarray(e.given, dtype=np.int64), codes)
    np.testing.assert_array_equal(e.respondents, respondents)
    assert e.missing == missing and e.unknown == [] and e.merged == []
    if width is not None:
        assert e.given.dtype == width


@pytest.mark.parametrize("method, bounds", [
    ("raking", None), ("raking", (0.5, 2.0)), ("newton_kl", None), ("greg", (0.5, 2.0)), ("auto", (0.5, 2.0)),
])
def test_narrow_codes_give_the_weights_of_int32_codes(method, bounds):
    """The module reads the categoricals' 1-byte codes as they are: the
    weights are those of the same survey given as strings (codes remapped by
    the package), bit for bit, and the categoricals' codes are left as they
    were. (contract/test_code_widths.py compares int8, int16 and int32 codes
    at the module.)"""
    n = 3000
    r = np.random.default_rng(11)
    cols = {"a": r.choice(SMALL, n), "b": r.choice(["x", "y"], n)}
    w = r.uniform(1, 3, n)
    targets = {"a": {"a": 0.2, "b": 0.3, "c": 0.5}, "b": {"x": 0.45, "y": 0.55}}
    as_categories = pd.DataFrame({k: pd.Categorical(v, categories=sorted(set(v))) for k, v in cols.items()})
    as_strings = pd.DataFrame({k: v.astype(object) for k, v in cols.items()})
    before = {k: as_categories[k].cat.codes.to_numpy().copy() for k in cols}
    got = [tallowmere.calibrate(frame, targets, weights=w, method=method, bounds=bounds).weights.to_numpy()
           for frame in (as_categories, as_strings)]
    assert got[0].tobytes() == got[1].tobytes()
    for k in cols:
        np.testing.assert_array_equal(as_categories[k].cat.codes.to_numpy(), before[k])
    for m, t in targets.items():
        shares = np.array([got[0][cols[m] == c].sum() for c in t]) / got[0].sum()
        np.testing.assert_allclose(shares, list(t.values()), atol=1e-6)


BIG = 70_000  # past the size from which a categorical's counts are made only when read

EMPTY_CASES = [  # (name, weights, share of the empty category "c")
    ("positive weights: left to the module's run", "positive", 0.2),
    ("a zero weight: counted first", "one zero", 0.2),
    ("a target below the module's own limit: counted first", "positive", 1e-13),
]


@pytest.mark.parametrize("weights, share", [c[1:] for c in EMPTY_CASES], ids=[c[0] for c in EMPTY_CASES])
def test_a_category_without_respondents_is_refused_by_name(weights, share):
    r = np.random.default_rng(3)
    a = pd.Categorical(r.choice(["a", "b"], BIG), categories=["a", "b", "c"])
    w = r.uniform(1, 2, BIG)
    if weights == "one zero":
        w[0] = 0.0
    targets = {"a": {"a": 0.5 - share / 2, "b": 0.5 - share / 2, "c": share},
               "b": {"x": 0.5, "y": 0.5}}
    frame = pd.DataFrame({"a": a, "b": pd.Categorical(r.choice(["x", "y"], BIG))})
    with pytest.raises(tallowmere.CalibrationInputError, match=r"a = c: target .* but no respondent has this category"):
        tallowmere.calibrate(frame, targets, weights=w, method="raking")


def test_counts_made_when_read_are_the_values_counts():
    r = np.random.default_rng(4)
    values = r.choice(SMALL, BIG).astype(object)
    values[::11] = None
    e = encode(pd.Series(pd.Categorical(values, categories=SMALL + ["d"])), SMALL + ["d"])
    codes, respondents, missing = _expected(list(values), SMALL + ["d"])
    assert not e.counted
    np.testing.assert_array_equal(e.respondents, respondents)
    assert e.missing == missing and e.counted
    np.testing.assert_array_equal(e.codes, codes)
