"""tallowmere.calibrate_cells: cells aggregated from the example survey give
the weights of tallowmere.calibrate on the respondents, raking on cells
reaches the plain IPF fixed point, and bad cells are refused in the user's
words (and by the compiled module, whatever reaches it)."""

import numpy as np
import pandas as pd
import pytest

import tallowmere
from package_data import MARGINS, load, with_missing
from reference import ipf_fixed_point

METHODS = ["raking", "oris", "logit", "greg", "chebyshev", "newton_kl", "auto"]
# Bounds that hold every method's weights and that only count (bounds_mode
# 0), so that no clamp inside a cell acts on the respondents' path.
# newton_kl runs unbounded: its 5 % rule counts respondents outside the bounds,
# which cells can tell only by their mean weight.
SETTINGS = dict(min_weight=0.3, max_weight=4.0)


def settings_for(method):
    return {} if method == "newton_kl" else SETTINGS


@pytest.fixture(scope="module")
def survey():
    cols, w, targets = load()
    frame = pd.DataFrame(with_missing(cols))
    frame["base_weight"] = w
    return frame, targets


def cells_of(frame, weights="base_weight"):
    """One row per combination of the margins (a missing value as a group of
    its own), with the respondents and their weight sum, and the cell row of
    every respondent."""
    g = frame.groupby(MARGINS, dropna=False, sort=False)
    cells = g.agg(n=("base_weight", "size"), w=(weights, "sum")).reset_index()
    return cells, g.ngroup().to_numpy()


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.filterwarnings("ignore::tallowmere.CalibrationWarning")
def test_factors_give_the_weights_of_calibrate(survey, method):
    frame, targets = survey
    expected = tallowmere.calibrate(frame, targets, weights="base_weight", method=method, **settings_for(method))
    cells, row = cells_of(frame)
    result = tallowmere.calibrate_cells(cells, targets, method=method, **settings_for(method))
    assert result.status == expected.status == tallowmere.Status.CONVERGED
    assert result.method_used == expected.method_used
    weights = frame["base_weight"].to_numpy() * result.factors.to_numpy()[row]
    np.testing.assert_allclose(weights, expected.weights.to_numpy(), rtol=1e-12, atol=0)
    assert result.n == len(frame) and result.cells == len(cells)
    assert list(result.factors.index) == list(cells.index)


def test_epsilon_has_no_effect_on_cells_and_warns_at_the_callers_line(survey):
    frame, targets = survey
    cells, _ = cells_of(frame)
    plain = tallowmere.calibrate_cells(cells, targets, method="oris")
    with pytest.warns(DeprecationWarning, match="epsilon") as caught:
        given = tallowmere.calibrate_cells(cells, targets, method="oris", epsilon=0.5)
    assert [w.filename for w in caught if issubclass(w.category, DeprecationWarning)] == [__file__]
    np.testing.assert_array_equal(given.factors, plain.factors)
    assert given.native == plain.native


def test_raking_on_cells_reaches_the_ipf_fixed_point():
    # Without missing values, plain IPF on the respondents is the reference.
    cols, w, targets = load()
    frame = pd.DataFrame(cols)
    frame["base_weight"] = w
    cells, row = cells_of(frame)
    result = tallowmere.calibrate_cells(cells, targets, method="raking", tol_abs=1e-13, pct_tol=0)
    codes = [np.array([list(targets[m]).index(v) for v in cols[m]], dtype=np.int64) for m in MARGINS]
    shares = [np.array(list(targets[m].values())) for m in MARGINS]
    ref = ipf_fixed_point(w, codes, [len(targets[m]) for m in MARGINS], shares)
    ref = ref * (w.sum() / ref.sum())
    np.testing.assert_allclose(w * result.factors.to_numpy()[row], ref, rtol=1e-10)


def test_equal_weights_duplicates_and_the_report(survey):
    frame, targets = survey
    cells, row = cells_of(frame)
    # Equal initial weights: no weight column, the factors are the weights.
    plain = tallowmere.calibrate_cells(cells, targets, weights=None, method="raking")
    expected = tallowmere.calibrate(frame, targets, method="raking")
    np.testing.assert_allclose(plain.factors.to_numpy()[row], expected.weights.to_numpy(), rtol=1e-12)
    # A cell given as two rows is one cell: both rows take its factor.
    big = int(np.argmax(cells["n"].to_numpy()))
    n0, w0 = int(cells.loc[big, "n"]), float(cells.loc[big, "w"])
    split = pd.concat([cells, cells.iloc[[big]]], ignore_index=True)
    split["n"] = split["n"].astype(np.int64)
    split.loc[big, ["n", "w"]] = [n0 // 2, w0 / 2]
    split.loc[len(cells), ["n", "w"]] = [n0 - n0 // 2, w0 / 2]
    again = tallowmere.calibrate_cells(split, targets, method="raking")
    merged = tallowmere.calibrate_cells(cells, targets, method="raking")
    assert again.factors.iloc[big] == again.factors.iloc[-1]
    np.testing.assert_allclose(again.factors.to_numpy()[:-1], merged.factors.to_numpy(), rtol=1e-12)
    # The report counts respondents, not cells.
    report = plain.report
    sex = report[report["margin"] == "sex"]
    assert sex["respondents"].sum() == frame["sex"].notna().sum()
    np.testing.assert_allclose(sex["after"].to_numpy(), sex["target"].to_numpy(), atol=1e-9)


def test_weights_take_the_total_asked_for(survey):
    frame, targets = survey
    cells, _ = cells_of(frame)
    result = tallowmere.calibrate_cells(cells, targets, method="oris", total=1e6)
    assert float(np.dot(cells["w"], result.factors)) == pytest.approx(1e6, rel=1e-12)


def _cells(survey):
    return cells_of(survey[0])[0]


BAD_CELLS = [
    ("negative count", lambda c: c.assign(n=c["n"].where(c.index != 3, -2)),
     "the count column 'n' holds 1 negative counts (first in cell 3: -2)"),
    ("zero count", lambda c: c.assign(n=c["n"].where(c.index != 1, 0)),
     "the count column 'n' holds 1 zero counts (first in cell 1: 0)"),
    ("fractional count", lambda c: c.assign(n=c["n"].astype(float).where(c.index != 2, 1.5)),
     "the count column 'n' holds 1 fractional counts (first in cell 2: 1.5)"),
    ("missing count", lambda c: c.assign(n=c["n"].astype(float).where(c.index != 0, np.nan)),
     "the count column 'n' holds 1 missing or non-finite values (first in cell 0)"),
    ("mass not finite", lambda c: c.assign(w=c["w"].where(c.index != 4, np.inf)),
     "the weight column 'w' holds 1 missing or non-finite values (first in cell 4)"),
    ("mass negative", lambda c: c.assign(w=c["w"].where(c.index != 5, -1.0)),
     "the weight column 'w' holds 1 negative weight sums (first in cell 5: -1)"),
    ("masses zero", lambda c: c.assign(w=0.0), "the weight column 'w' sums to 0"),
    ("no count column", lambda c: c.drop(columns="n"), "the count column 'n' is not in the cells"),
    ("no weight column", lambda c: c.drop(columns="w"), "the weight column 'w' is not in the cells"),
    ("no target column", lambda c: c.drop(columns="sex"), "the targets name columns that are not in the data: 'sex'"),
    ("unknown category", lambda c: c.assign(sex=c["sex"].where(c.index != 0, "other")),
     "the data have categories that the targets do not list: sex: 'other'"),
    ("count is a target", lambda c: c.assign(n=c["n"]).rename(columns={"n": "sex", "sex": "n"}),
     "does not hold numbers"),
]


@pytest.mark.parametrize("what, spoil, message", BAD_CELLS, ids=[c[0] for c in BAD_CELLS])
def test_bad_cells_are_refused_in_the_users_words(survey, what, spoil, message):
    cells = spoil(_cells(survey))
    before = cells.copy()
    with pytest.raises(tallowmere.CalibrationInputError) as err:
        tallowmere.calibrate_cells(cells, survey[1], method="raking")
    assert message in str(err.value)
    pd.testing.assert_frame_equal(cells, before)


def test_the_compiled_module_refuses_what_reaches_it():
    import _tallowmere as T

    codes = [np.array([0, 1, 1], dtype=np.int32)]
    counts = np.array([2, 3, 1], dtype=np.int64)
    masses = np.array([2.0, 3.0, 1.0])
    targets = [np.array([0.5, 0.5])]
    cases = [
        (dict(counts=counts[:2]), ValueError, "masses must be a 1D array of the length of counts (M=2)"),
        (dict(masses=masses[:2]), ValueError, "masses must be a 1D array of the length of counts (M=3)"),
        (dict(codes=[codes[0][:2]]), ValueError, "codes[0] must be a 1D array of length M=3"),
        (dict(codes=[]), ValueError, "codes must have length K=1 (got 0)"),
        (dict(counts=counts[:0], masses=masses[:0], codes=[codes[0][:0]]), ValueError, "no cells"),
    ]
    for change, error, message in cases:
        args = dict(codes=codes, counts=counts, masses=masses)
        args.update(change)
        with pytest.raises(error) as err:
            T.calibrate_cells(1, args["codes"], args["counts"], args["masses"], [2], targets)
        assert message in str(err.value)
    statuses = [
        (dict(codes=[np.array([0, 2, 1], dtype=np.int32)]), 3,
         "cell 1, margin 0: code 2 outside -1..1 (-1 marks a missing value)"),
        (dict(counts=np.array([2, -3, 1])), 3, "cell 1: count -3 is negative"),
        (dict(masses=np.array([2.0, np.nan, 1.0])), 3, "cell 1: mass is NaN or Inf"),
        (dict(counts=np.array([2**40, 3, 1])), 3, "more than 2147483647: bounds on the weights need counts"),
    ]
    for change, status, message in statuses:
        args = dict(codes=codes, counts=counts, masses=masses)
        args.update(change)
        st, f, res = T.calibrate_cells(1, args["codes"], args["counts"], args["masses"], [2], targets)
        assert st == status and message in res["message"]
        assert np.all(f == 1.0)
    st, f, res = T.calibrate_cells(1, codes, counts, masses, [2], targets, {"algorithm": 3})
    assert st == 0
    # 2 x f0 + 4 x f1 = 6 with shares 1/2: f0 = 1.5, f1 = 0.75.
    np.testing.assert_allclose(f, [1.5, 0.75, 0.75], rtol=1e-12)


def test_summary_repr_and_what_needs_the_respondents(survey):
    frame, targets = survey
    cells, _ = cells_of(frame)
    result = tallowmere.calibrate_cells(cells, targets, method="raking", bounds=(0.3, 3))
    text = result.summary()
    assert "raking converged" in text and f"over {len(cells)} cells" in text and f"n = {len(frame)}" in text
    assert "CellResult" in repr(result) and not hasattr(result, "weights")
    with pytest.raises(NotImplementedError, match="design effects need every respondent's weight"):
        result.design_effect()
    # Bounds hold for every cell's mean weight.
    mean = cells["w"].to_numpy() * result.factors.to_numpy() / cells["n"].to_numpy()
    mean *= cells["n"].sum() / (cells["w"].to_numpy() * result.factors.to_numpy()).sum()
    assert mean.min() >= 0.3 * (1 - 1e-9) and mean.max() <= 3 * (1 + 1e-9)


@pytest.mark.parametrize("seed, bounds", [(2, (0.6, 1.5)), (19, (0.5, 1.7)), (47, (0.5, 1.7))])
@pytest.mark.parametrize("algorithm", [3, 4, 9], ids=["raking", "sinkhorn", "greenkhorn"])
def test_cells_with_missing_codes_under_binding_bounds_give_the_bounded_point(algorithm, seed, bounds):
    # Respondents of equal weight inside each cell: the cells' mean-weight
    # bounds are the respondents' bounds, and the cell path, the respondent
    # path and the bounded reference on the cells give the same weights.
    import _tallowmere as T

    from reference import bounded_kl_dual, small_survey_with_missing

    w, codes, cats, targets = small_survey_with_missing(seed)
    keys, row = np.unique(np.stack(codes, axis=1), axis=0, return_inverse=True)
    row = row.ravel()
    counts = np.bincount(row).astype(np.int64)
    masses = np.bincount(row, weights=w)
    cell_codes = [np.ascontiguousarray(keys[:, k], dtype=np.int32) for k in range(len(cats))]
    params = {"algorithm": algorithm, "min_weight": bounds[0], "max_weight": bounds[1], "bounds_mode": 1,
              "tol_abs": 1e-12, "absolute_tol": 1e-12, "pct_tol": 0.0, "inner_max_iter": 20000}
    ref = bounded_kl_dual(w, codes, cats, targets, *bounds)
    st, f, res = T.calibrate_cells(len(cats), cell_codes, counts, masses, cats, targets, params)
    assert st == 0, res["message"]
    from_cells = w * f[row]
    np.testing.assert_allclose(from_cells * (w.size / from_cells.sum()), ref, rtol=1e-8, atol=0)
    st_rows, out, res_rows = T.calibrate(w.size, len(cats), w, codes, cats, targets, params)
    assert st_rows == 0, res_rows["message"]
    np.testing.assert_allclose(out, ref, rtol=1e-8, atol=0)
