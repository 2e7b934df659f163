"""The tallowmere package: its weights against the raw module's and against
plain iterative proportional fitting, the scale of the weights, every user
error, the report, design effects, diagnosis of missed targets, warnings,
logging, containers and the picture."""

import logging
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _tallowmere
import tallowmere
from tallowmere._columns import factorize
from package_data import MARGINS, as_container, load, mixed_kinds, raw_inputs, with_missing
from reference import ipf_fixed_point

METHODS = [m for m in tallowmere.METHOD_NAMES if m != "linear"]
BUILT_IDS = {_tallowmere.methods[name] for name in _tallowmere.built_methods}
# Methods that need finite bounds, and the bounds they get here.
BOUNDS_FOR = {"logit": (0.2, 8.0)}


@pytest.fixture(scope="module")
def survey():
    return load()


def need(library):
    if library != "mapping":
        pytest.importorskip(library)


def raw_weights(cols, w0, targets, params):
    codes, counts, shares = raw_inputs(cols, targets)
    if params["algorithm"] not in BUILT_IDS:
        pytest.skip(f"method {params['algorithm']} is not in this build")
    return _tallowmere.calibrate(w0.size, len(codes), w0, codes, counts, shares, params)


def valid_shares(w, codes, count):
    ok = codes >= 0
    return np.bincount(codes[ok], weights=w[ok], minlength=count) / w[ok].sum()


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return fn(*args, **kwargs)


# --- the same weights as the raw module


@pytest.mark.parametrize("library", ["mapping", "pandas", "polars"])
@pytest.mark.parametrize("kinds", ["strings", "mixed"])
@pytest.mark.parametrize("method", METHODS)
def test_weights_equal_the_raw_modules_with_every_column_kind_and_missing_values(survey, library, kinds, method):
    need(library)
    cols, w0, targets = survey
    cols = with_missing(cols)
    lo, hi = BOUNDS_FOR.get(method, (0.0, math.inf))
    status, raw, res = raw_weights(cols, w0, targets, {"algorithm": int(tallowmere.Method.from_name(method)),
                                                       "min_weight": lo, "max_weight": hi,
                                                       "bounds_mode": int(method in BOUNDS_FOR)})
    data_cols, data_targets = mixed_kinds(cols, targets) if kinds == "mixed" else (cols, targets)
    categorical = ("education",) if library != "mapping" else ()
    data = as_container(data_cols, library, categorical=categorical)
    result = quiet(tallowmere.calibrate, data, data_targets, weights=w0, method=method, bounds=(lo, hi))
    assert int(result.status) == status
    assert result.method_used == str(tallowmere.Method(res["algorithm_used"]))
    np.testing.assert_allclose(np.asarray(result.weights), raw * (w0.sum() / raw.sum()), rtol=1e-13, atol=0)
    assert result.native == res


def test_raking_reaches_the_fixed_point_of_plain_ipf_and_the_report_shows_it(survey):
    cols, w0, targets = survey
    codes, counts, shares = raw_inputs(cols, targets)
    result = tallowmere.calibrate(cols, targets, weights=w0, method="raking", pct_tol=0.0,
                                  absolute_tol=1e-14, inner_max_iter=5000)
    assert result.converged
    ref = ipf_fixed_point(w0, codes, counts, shares) * (w0.sum() / w0.size)
    np.testing.assert_allclose(result.weights, ref, rtol=1e-10)
    assert result.weights.sum() == pytest.approx(w0.sum(), rel=1e-12)
    rep = result.report
    rows = [(m, str(l)) for m in MARGINS for l in targets[m]]
    got = list(zip(rep["margin"], rep["category"]))
    assert got == rows
    before = np.concatenate([valid_shares(w0, c, C) for c, C in zip(codes, counts)])
    np.testing.assert_allclose(np.asarray(rep["before"]), before, rtol=1e-12)
    np.testing.assert_allclose(np.asarray(rep["target"]), np.concatenate(shares))
    np.testing.assert_allclose(np.asarray(rep["after"]), np.concatenate(shares), atol=1e-12)
    np.testing.assert_allclose(np.asarray(rep["difference"]),
                               np.asarray(rep["after"]) - np.asarray(rep["target"]), atol=1e-15)
    respondents = np.concatenate([np.bincount(c, minlength=C) for c, C in zip(codes, counts)])
    np.testing.assert_array_equal(np.asarray(rep["respondents"]), respondents)


def test_report_counts_shares_among_respondents_valid_in_the_margin(survey):
    cols, w0, targets = survey
    cols = with_missing(cols)
    codes, counts, _ = raw_inputs(cols, targets)
    result = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="raking")
    rep = result.report
    w = np.asarray(result.weights)
    after = np.concatenate([valid_shares(w, c, C) for c, C in zip(codes, counts)])
    np.testing.assert_allclose(np.asarray(rep["after"]), after, rtol=1e-12)
    respondents = np.concatenate([np.bincount(c[c >= 0], minlength=C) for c, C in zip(codes, counts)])
    np.testing.assert_array_equal(np.asarray(rep["respondents"]), respondents)
    # the targets are shares among the respondents with a value in that margin
    assert result.converged
    np.testing.assert_allclose(np.asarray(rep["after"]), np.asarray(rep["target"]), atol=1e-9)


# --- the scale of the weights


@pytest.mark.parametrize("case, expected_total", [
    ("design weights", "w0"),
    ("equal weights", "n"),
    ("counts", 2_500_000.0),
    ("total given", 1234.5),
    ("counts and total given", 99.0),
])
def test_weights_keep_the_initial_total_or_take_the_population_total(survey, case, expected_total):
    cols, w0, targets = survey
    kwargs = {"method": "raking"}
    t = targets
    if case != "equal weights":
        kwargs["weights"] = w0
    if case.startswith("counts"):
        t = {m: {c: s * 2_500_000 for c, s in cats.items()} for m, cats in targets.items()}
    if case == "total given":
        kwargs["total"] = 1234.5
    if case == "counts and total given":
        kwargs["total"] = 99.0
    result = tallowmere.calibrate(cols, t, **kwargs)
    total = {"w0": w0.sum(), "n": float(w0.size)}.get(expected_total, expected_total)
    assert result.weights.sum() == pytest.approx(total, rel=1e-12)
    assert result.total == pytest.approx(total, rel=1e-12)
    base = tallowmere.calibrate(cols, targets, **{k: v for k, v in kwargs.items() if k != "total"})
    np.testing.assert_allclose(result.weights / result.weights.sum(), base.weights / base.weights.sum(),
                               rtol=1e-12)


def test_bounds_default_to_none_and_the_shorthand_equals_the_settings(survey):
    cols, w0, targets = survey
    _, raw, _ = raw_weights(cols, w0, targets, {"algorithm": 3, "min_weight": 0.0, "max_weight": math.inf})
    free = tallowmere.calibrate(cols, targets, weights=w0, method="raking")
    np.testing.assert_allclose(free.weights, raw * (w0.sum() / raw.sum()), rtol=1e-13)
    assert free.weights.max() / free.weights.mean() > 5  # the module's default max_weight would bind
    # bounds=(lo, hi) holds for every weight (bounds_mode 1); the module's keys keep its bounds_mode 0
    a = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="oris", bounds=(0.3, 4.0))
    b = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="oris", min_weight=0.3, max_weight=4.0,
              bounds_mode=1)
    np.testing.assert_array_equal(a.weights, b.weights)
    _, raw, _ = raw_weights(cols, w0, targets, {"algorithm": 1, "min_weight": 0.3, "max_weight": 4.0,
                                                "bounds_mode": 1})
    np.testing.assert_allclose(a.weights, raw * (w0.sum() / raw.sum()), rtol=1e-13)
    rel = a.weights / a.weights.mean()
    assert a.converged and rel.min() >= 0.3 * (1 - 1e-12) and rel.max() <= 4.0 * (1 + 1e-12)
    _, raw, _ = raw_weights(cols, w0, targets, {"algorithm": 1, "min_weight": 0.3, "max_weight": 4.0})
    c = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="oris", min_weight=0.3, max_weight=4.0)
    np.testing.assert_allclose(c.weights, raw * (w0.sum() / raw.sum()), rtol=1e-13)


@pytest.mark.parametrize("settings", [
    {"inner_max_iter": 3},
    {"pct_tol": 0.0, "absolute_tol": 1e-13, "tol_abs": 1e-12},
    {"accelerate": 1, "bounds_mode": 1, "max_weight": 6.0},
    {"metric": 2, "rule": 0, "pct_tol": 1e-4},
])
def test_settings_reach_the_module_under_their_keys(survey, settings):
    cols, w0, targets = survey
    params = dict({"algorithm": 3, "max_weight": math.inf}, **settings)
    status, raw, res = raw_weights(cols, w0, targets, params)
    result = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="raking", **settings)
    np.testing.assert_allclose(result.weights, raw * (w0.sum() / raw.sum()), rtol=1e-13)
    assert result.native == res and int(result.status) == status


@pytest.mark.parametrize("method", ["raking", "oris", "auto"])
def test_epsilon_has_no_effect_and_warns_at_the_callers_line(survey, method):
    cols, w0, targets = survey
    plain = quiet(tallowmere.calibrate, cols, targets, weights=w0, method=method)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        given = tallowmere.calibrate(cols, targets, weights=w0, method=method, epsilon=1e-3)
    deprecated = [w for w in caught if issubclass(w.category, DeprecationWarning)]
    assert len(deprecated) == 1 and "epsilon" in str(deprecated[0].message)
    assert deprecated[0].filename == __file__  # the caller's line, not the package's
    np.testing.assert_array_equal(given.weights, plain.weights)
    assert given.native == plain.native
    with pytest.raises(TypeError, match="setting epsilon must be a number"):
        tallowmere.calibrate(cols, targets, weights=w0, method=method, epsilon="small")


# --- user errors, before the module is called


def _edit(cols, w0, targets, what):
    cols = {k: v.copy() for k, v in cols.items()}
    w0 = w0.copy()
    targets = {m: dict(c) for m, c in targets.items()}
    kwargs = {}
    if what == "missing column":
        targets["regoin"] = targets.pop("region")
    elif what == "unlisted categories":
        cols["region"][[3, 9, 11]] = "Nrth"
        cols["urban"][5] = "suburb"
    elif what == "no respondent":
        cols["age_group"][cols["age_group"] == "75+"] = "60-74"
    elif what == "no respondent with weight":
        w0[cols["age_group"] == "75+"] = 0.0
    elif what == "shares short":
        targets["education"]["primary"] = 0.16
    elif what == "shares over":
        targets["sex"]["female"] = 0.56
    elif what == "negative target":
        targets["sex"] = {"female": 1.1, "male": -0.1}
    elif what == "counts disagree":
        targets = {m: {c: s * 1000 for c, s in cats.items()} for m, cats in targets.items()}
        targets["urban"] = {"rural": 400.0, "urban": 700.0}
    elif what == "negative weight":
        w0[5] = -1.0
    elif what == "zero weights":
        w0[:] = 0.0
    elif what == "nan weight":
        w0[7] = np.nan
    elif what == "infinite weight":
        w0[2] = np.inf
    elif what == "weight column":
        kwargs["weights"] = "base_wieght"
    elif what == "short weights":
        w0 = w0[:-1]
    elif what == "bounds without 1":
        kwargs["bounds"] = (1.2, 3.0)
    elif what == "empty targets":
        targets = {}
    return cols, w0, targets, kwargs


USER_ERRORS = [
    ("missing column", r"^the targets name columns that are not in the data: 'regoin' \(did you mean 'region'\?\)$"),
    ("unlisted categories", r"^the data have categories that the targets do not list: region: 'Nrth' \(3 respondents\); "
                            r"urban: 'suburb' \(1 respondent\) \(give each a target"),
    ("no respondent", r"^age_group = 75\+: target 10 % but no respondent has this category — such a target can never be met$"),
    ("no respondent with weight", r"^age_group = 75\+: target 10 % but no respondent with a positive weight has this category"),
    ("shares short", r"^education: the shares sum to 0\.98, 0\.02 short of 1 \(the shares of each margin must sum to 1"),
    ("shares over", r"^sex: the shares sum to 1\.05, 0\.05 over 1"),
    ("negative target", r"^sex = male: the target -0\.1 is negative$"),
    ("counts disagree", r"^targets given as counts must describe one population: sex sums to 1,000 but urban to 1,100$"),
    ("negative weight", r"^the weights hold 1 negative values \(first at position 5: -1\)$"),
    ("zero weights", r"^the weights sum to 0; at least one must be positive$"),
    ("nan weight", r"^the weights hold 1 missing or non-finite values \(first at position 7\)$"),
    ("infinite weight", r"^the weights hold 1 missing or non-finite values \(first at position 2\)$"),
    ("weight column", r"^the weight column 'base_wieght' is not in the data"),
    ("short weights", r"^the weights have 3999 values for 4000 rows of data$"),
    ("bounds without 1", r"^bounds \(1\.2, 3\) are in units of the mean weight, so they must have lo < hi and hold 1"),
    ("empty targets", r"^targets must be a non-empty mapping"),
]


@pytest.mark.parametrize("library", ["mapping", "pandas", "polars"])
@pytest.mark.parametrize("what, message", USER_ERRORS, ids=[c[0] for c in USER_ERRORS])
def test_user_errors_are_told_in_the_users_words_before_the_module_runs(survey, monkeypatch, library, what, message):
    need(library)
    cols, w0, targets = survey
    cols, w0, targets, kwargs = _edit(cols, w0, targets, what)
    data = as_container(cols, library, categorical=())
    if kwargs.get("weights") == "base_wieght" and library == "mapping":
        data["base_weight"] = w0
    kwargs.setdefault("weights", w0)
    snapshot = _snapshot(data)
    w_before = w0.copy()

    def refuse(*args, **kw):
        raise AssertionError("the module was called")

    monkeypatch.setattr(_tallowmere, "calibrate", refuse)
    with pytest.raises(tallowmere.CalibrationInputError, match=message):
        tallowmere.calibrate(data, targets, **kwargs)
    _assert_unchanged(data, snapshot)
    np.testing.assert_array_equal(w0, w_before)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"max_weigth": 3.0}, TypeError, r"unknown setting 'max_weigth'; did you mean 'max_weight'\?"),
    ({"algorithm": 3}, TypeError, r"give the method as method="),
    ({"inner_max_iter": 2.5}, TypeError, r"inner_max_iter must be an integer"),
    ({"method": "rakeing"}, ValueError, r"unknown method 'rakeing'; the methods are auto, oris, raking"),
    ({"bounds": (0.5, 2.0), "max_weight": 3.0}, TypeError, r"either as bounds=\(lo, hi\) or as min_weight="),
    ({"method": "logit"}, tallowmere.CalibrationInputError,
     r"^the logit method keeps every weight within bounds and needs a finite upper bound: give bounds="),
])
def test_bad_arguments(survey, kwargs, error, message):
    cols, w0, targets = survey
    with pytest.raises(error, match=message):
        tallowmere.calibrate(cols, targets, **kwargs)


def _snapshot(data):
    mod = type(data).__module__.split(".")[0]
    if mod in ("pandas", "polars"):
        return data.clone() if mod == "polars" else data.copy(deep=True)
    return {k: np.array(v, copy=True) for k, v in data.items()}


def _assert_unchanged(data, snapshot):
    mod = type(data).__module__.split(".")[0]
    if mod == "pandas":
        assert data.equals(snapshot) and list(data.dtypes) == list(snapshot.dtypes)
    elif mod == "polars":
        assert data.equals(snapshot)
    else:
        assert list(data) == list(snapshot)
        for k in data:
            np.testing.assert_array_equal(np.asarray(data[k]), snapshot[k])


@pytest.mark.parametrize("library", ["mapping", "pandas", "polars"])
def test_the_callers_data_stay_unchanged_by_a_calibration(survey, library):
    need(library)
    cols, w0, targets = survey
    data = as_container(dict(with_missing(cols), base_weight=w0), library)
    snapshot = _snapshot(data)
    result = quiet(tallowmere.calibrate, data, targets, weights="base_weight", bounds=(0.3, 3.0))
    assert len(result.weights) == w0.size
    _assert_unchanged(data, snapshot)


# --- containers


def test_weights_are_a_series_aligned_to_a_pandas_index_and_a_polars_series():
    pd = pytest.importorskip("pandas")
    cols, w0, targets = load()
    frame = as_container(cols, "pandas")
    frame.index = [f"r{i}" for i in range(len(frame))][::-1]
    result = tallowmere.calibrate(frame, targets, weights=w0)
    assert isinstance(result.weights, pd.Series) and result.weights.index.equals(frame.index)
    assert isinstance(result.report, pd.DataFrame)
    plain = tallowmere.calibrate(cols, targets, weights=w0)
    assert isinstance(plain.weights, np.ndarray)
    np.testing.assert_array_equal(result.weights.to_numpy(), plain.weights)
    pl = pytest.importorskip("polars")
    result = tallowmere.calibrate(as_container(cols, "polars"), targets, weights=w0)
    assert isinstance(result.weights, pl.Series) and isinstance(result.report, pl.DataFrame)
    np.testing.assert_array_equal(result.weights.to_numpy(), plain.weights)


def _arrow_column(pa, values, layout):
    """values (an object array, None for missing) as a pyarrow column laid out
    as `layout` says."""
    plain = pa.array(list(values))
    if layout == "plain":
        return plain
    if layout == "dictionary":
        return plain.dictionary_encode()
    if layout == "chunks":  # three chunks, the last one empty
        cut = len(plain) // 3
        return pa.chunked_array([plain[:cut], plain[cut:], plain[len(plain):]], type=plain.type)
    if layout == "dictionary chunks":  # each chunk with a dictionary of its own
        cut = len(plain) // 2
        return pa.chunked_array([plain[:cut].dictionary_encode(), plain[cut:].dictionary_encode()])
    raise ValueError(layout)


@pytest.mark.parametrize("kinds", ["strings", "mixed"])
@pytest.mark.parametrize("layout", ["plain", "dictionary", "chunks", "dictionary chunks"])
@pytest.mark.parametrize("holder", ["table", "mapping of arrays"])
def test_pyarrow_columns_give_the_weights_of_the_same_values_in_numpy(kinds, layout, holder):
    """Arrow's own dictionary encoding of a pyarrow column (strings, booleans
    and integers with nulls, dictionary-typed and in chunks) finds the same
    categories and missing values as the values held as Python objects."""
    pa = pytest.importorskip("pyarrow")
    pytest.importorskip("narwhals")
    cols, w0, targets = load()
    cols = with_missing(cols)
    if kinds == "mixed":
        cols, targets = mixed_kinds(cols, targets)
        cols["age_group"] = np.array([None if i % 17 == 0 else v for i, v in enumerate(cols["age_group"])],
                                     dtype=object)
    columns = {k: _arrow_column(pa, v, layout) for k, v in cols.items()}
    data = pa.table(columns) if holder == "table" else columns
    a = quiet(tallowmere.calibrate, data, targets, weights=w0, method="raking")
    b = quiet(tallowmere.calibrate, cols, targets, weights=w0, method="raking")
    np.testing.assert_array_equal(a.weights, b.weights)
    assert [e.missing for e in a._encoded] == [e.missing for e in b._encoded]
    if holder == "table":
        assert isinstance(a.report, pa.Table)


def test_pyarrow_floats_count_nan_and_null_as_missing():
    pa = pytest.importorskip("pyarrow")
    codes, uniques = factorize(pa.chunked_array([pa.array([1.0, None, 2.0]), pa.array([float("nan"), 1.0])]))
    assert [uniques[c] if c >= 0 else None for c in codes] == [1.0, None, 2.0, None, 1.0]
    codes, uniques = factorize(pa.array(["b", None, "a", "b", ""]))
    assert [uniques[c] if c >= 0 else None for c in codes] == ["b", None, "a", "b", ""]


# --- design effects


def test_design_effects_against_numpy(survey):
    cols, w0, targets = survey
    codes, counts, _ = raw_inputs(cols, targets)
    result = tallowmere.calibrate(cols, targets, weights=w0)
    w = np.asarray(result.weights)
    kish = w.size * np.sum(w * w) / w.sum() ** 2
    d = result.design_effect()
    assert d.kish == pytest.approx(kish, rel=1e-12)
    assert math.isnan(d.henry_valliant)
    assert d.effective_sample_size == pytest.approx(w.size / kish, rel=1e-12)
    rng = np.random.default_rng(3)
    y = rng.normal(size=w.size) + np.array([0.0, 1.5, 2.0, 1.0, -0.5])[codes[1]]
    X = np.column_stack([np.ones(w.size)] + [(c == j).astype(float) for c, C in zip(codes, counts)
                                               for j in range(1, C)])
    sw = np.sqrt(w)
    e = y - X @ np.linalg.lstsq(X * sw[:, None], y * sw, rcond=None)[0]

    def var(v):
        m = np.sum(w * v) / w.sum()
        return np.sum(w * (v - m) ** 2) / w.sum()

    d = result.design_effect(y)
    assert d.henry_valliant == pytest.approx(kish * var(e) / var(y), rel=1e-6)
    assert d.henry_valliant < d.kish and not d.rank_deficient
    with pytest.raises(tallowmere.CalibrationInputError, match="1 missing or non-finite values"):
        result.design_effect(np.where(np.arange(w.size) == 4, np.nan, y))
    # with missing values the margins' codes reach the module as they are, -1 included
    gappy = with_missing(cols)
    codes, counts, _ = raw_inputs(gappy, targets)
    result = quiet(tallowmere.calibrate, gappy, targets, weights=w0)
    direct = _tallowmere._design_effect(np.asarray(result.weights), y, np.column_stack(codes).astype(np.int32),
                                        np.array(counts, dtype=np.int32), len(codes))
    d = result.design_effect(y)
    assert (d.kish, d.henry_valliant, d.rank_deficient) == (direct["deff_K"], direct["deff_H"],
                                                            bool(direct["rank_def"]))


# --- why the targets were missed


def small_survey(n_north):
    """100 respondents, n_north of them in the north."""
    region = np.array(["north"] * n_north + ["south"] * (100 - n_north), dtype=object)
    sex = np.array(["f", "m"] * 50, dtype=object)
    return {"region": region, "sex": sex}


def test_a_category_that_cannot_carry_its_share_is_named():
    data = small_survey(10)
    targets = {"region": {"north": 0.31, "south": 0.69}, "sex": {"f": 0.5, "m": 0.5}}
    result = quiet(tallowmere.calibrate, data, targets, method="raking", bounds=(0.0, 3.0))
    assert not result.converged
    assert result.warnings[0].endswith("Why: region = north: needs 31 % of the weight, its 10 respondents "
                                       "can carry at most 30 % within max_weight 3")
    # 10 respondents at 3 times the mean weight carry 30 of the 100 mean weights
    assert result.diagnosis == ["region = north: needs 31 % of the weight, its 10 respondents can carry "
                                "at most 30 % within max_weight 3"]
    result = quiet(tallowmere.calibrate, small_survey(50), {"region": {"north": 0.1, "south": 0.9},
                                                            "sex": {"f": 0.5, "m": 0.5}},
                   method="raking", bounds=(0.5, 3.0))
    # 50 respondents at half the mean weight carry 25 of 100, leaving at most 75 to the others
    assert result.diagnosis == ["region = south: needs 90 % of the weight, its 50 respondents can carry at most "
                                "75 % within max_weight 3",
                                "region = north: needs 10 % of the weight, its 50 respondents carry at least "
                                "25 % within min_weight 0.5"]


def test_margins_that_conflict_jointly_get_the_chebyshev_measure():
    scipy_optimize = pytest.importorskip("scipy.optimize")
    n = 40
    a = np.array(["a1"] * 20 + ["a2"] * 20, dtype=object)
    b = a.copy()
    b[[0, 1, 25]] = ["a2", "a2", "a1"]
    b = np.where(b == "a1", "b1", "b2").astype(object)
    data = {"a": a, "b": b}
    targets = {"a": {"a1": 0.6, "a2": 0.4}, "b": {"b1": 0.4, "b2": 0.6}}
    lo, hi = 0.5, 2.0
    result = quiet(tallowmere.calibrate, data, targets, method="raking", bounds=(lo, hi))
    assert not result.converged and len(result.diagnosis) == 1
    line = result.diagnosis[0]
    if "is not in this build" in line:
        assert line == ("every category can reach its target on its own, so the margins conflict jointly "
                        "(the chebyshev method, which measures by how much, is not in this build)")
        return
    # min z subject to |share - target| <= z, sum w = n, lo <= w <= hi
    rows, rhs = [], []
    for col, cats in (("a", targets["a"]), ("b", targets["b"])):
        for cat, t in cats.items():
            ind = (data[col] == cat).astype(float) / n
            rows += [np.append(ind, -1.0), np.append(-ind, -1.0)]
            rhs += [t, -t]
    res = scipy_optimize.linprog(np.append(np.zeros(n), 1.0), A_ub=np.array(rows), b_ub=rhs,
                                 A_eq=[np.append(np.ones(n), 0.0)], b_eq=[n],
                                 bounds=[(lo, hi)] * n + [(0, None)], method="highs")
    best = 100 * res.fun
    assert line.startswith(f"the best any weights within [0.5, 2] can do is {best:.2g} points off, in ")


def test_a_method_left_out_of_the_build_is_refused_before_the_module_runs(monkeypatch):
    # The package takes the built methods from the module; without chebyshev
    # a call naming it is refused, and a diagnosis that would run it says so.
    from tallowmere import _native

    monkeypatch.setattr(_native, "BUILT", _native.BUILT - {"chebyshev"})
    data = {"a": np.array(["a1"] * 20 + ["a2"] * 20, dtype=object)}
    data["b"] = data["a"].copy()
    data["b"][[0, 1, 25]] = ["a2", "a2", "a1"]
    data["b"] = np.where(data["b"] == "a1", "b1", "b2").astype(object)
    targets = {"a": {"a1": 0.6, "a2": 0.4}, "b": {"b1": 0.4, "b2": 0.6}}
    calls = []
    real = _tallowmere.calibrate
    monkeypatch.setattr(_tallowmere, "calibrate", lambda *a, **k: calls.append(a[6]["algorithm"]) or real(*a, **k))
    with pytest.raises(NotImplementedError, match=r"^the method chebyshev is not available in this build"):
        tallowmere.calibrate(data, targets, method="chebyshev", bounds=(0.5, 2.0))
    assert calls == []
    result = quiet(tallowmere.calibrate, data, targets, method="raking", bounds=(0.5, 2.0))
    assert calls == [int(tallowmere.Method.RAKING)]
    assert result.diagnosis == ["every category can reach its target on its own, so the margins conflict jointly "
                                "(the chebyshev method, which measures by how much, is not in this build)"]


# --- warnings and logging


def test_weights_outside_the_bounds_and_missed_targets_warn(survey):
    cols, w0, targets = survey
    with pytest.warns(tallowmere.CalibrationWarning) as record:
        result = tallowmere.calibrate(cols, targets, weights=w0, method="raking", min_weight=0.5, max_weight=1.6)
    texts = [str(r.message) for r in record]
    assert any(t.startswith("the targets were not met") for t in texts)
    assert any("weights are left outside the bounds [0.5, 1.6] (units of the mean weight); bounds_mode=1 "
               "clamps them inside their cells" in t for t in texts)
    assert result.warnings == [t for t in texts]
    assert result.native["n_bounds_violated"] > 0
    assert "at or above max_weight 1.6" in result.summary()


def test_the_automatic_retry_is_reported():
    rng = np.random.default_rng(11)
    n = 60
    data = {f"m{k}": rng.integers(0, 6, n) for k in range(4)}
    targets = {f"m{k}": {j: 1 / 6 for j in range(6)} for k in range(4)}
    lines = []
    handler = logging.Handler()
    handler.emit = lambda record: lines.append(record.getMessage())
    logger = logging.getLogger("tallowmere")
    logger.addHandler(handler)
    try:
        result = quiet(tallowmere.calibrate, data, targets, inner_max_iter=1, verbose=True)
    finally:
        logger.removeHandler(handler)
    retried = any("retrying with newton_kl" in line for line in lines)
    assert retried == any("retry with newton_kl" in w for w in result.warnings)
    assert retried, lines


def test_no_retry_is_reported_when_the_automatic_choice_starts_with_newton_kl():
    # Six margins of five categories on 200 respondents: nearly every one in
    # a cell of its own, even targets, so the choice runs newton_kl, which has
    # no retry, however short its budget.
    rng = np.random.default_rng(1)
    data = {f"m{k}": rng.integers(0, 5, 200) for k in range(6)}
    targets = {f"m{k}": {j: 0.2 for j in range(5)} for k in range(6)}
    result = quiet(tallowmere.calibrate, data, targets, outer_max_iter=1)
    assert result.method_used == "newton_kl" and not result.converged
    assert result.native["first_algorithm"] == int(tallowmere.Method.NEWTON_KL)
    assert not any("retry" in w for w in result.warnings)


def test_a_retry_that_did_no_better_is_reported():
    from test_auto_bounded import skewed_problem

    w, codes, cats, targets = skewed_problem(10_000, 14, 2, 2.6)
    data = {f"m{k}": c for k, c in enumerate(codes)}
    shares = {f"m{k}": {j: float(t[j]) for j in range(len(t))} for k, t in enumerate(targets)}
    result = quiet(tallowmere.calibrate, data, shares, weights=w, bounds=(0, 3))
    assert result.method_used == "oris" and result.status != 0
    assert any("retry with newton_kl did no better" in note for note in result.warnings)
    assert result.weights.max() <= 3 * result.weights.mean() * (1 + 1e-9)


def test_verbose_sends_the_progress_lines_to_the_tallowmere_logger(survey, caplog):
    cols, w0, targets = survey
    with caplog.at_level(logging.INFO, logger="tallowmere"):
        tallowmere.calibrate(cols, targets, weights=w0, method="raking")
    assert not caplog.records
    with caplog.at_level(logging.INFO, logger="tallowmere"):
        tallowmere.calibrate(cols, targets, weights=w0, method="raking", verbose=True)
    assert caplog.records and all(r.name == "tallowmere" for r in caplog.records)
    assert any("raking" in r.getMessage() for r in caplog.records)


# --- names, text and picture


def test_method_and_status_names():
    M, S = tallowmere.Method, tallowmere.Status
    ids = {"auto": 0, "oris": 1, "raking": 3, "sinkhorn": 4, "chebyshev": 5, "greg": 6, "linear": 6,
           "oris_soft": 8, "greenkhorn": 9, "logit": 10, "newton_kl": 11}
    assert set(tallowmere.METHOD_NAMES) == set(ids)
    for name, i in ids.items():
        assert M.from_name(name) == i and M.from_name(name.upper()) == i and M.from_name(i) == i
    assert M.LINEAR is M.GREG and str(M.NEWTON_KL) == "newton_kl"
    assert [str(s) for s in S] == ["converged", "not converged", "infeasible", "invalid input",
                                   "budget exhausted", "stalled"]
    assert [int(s) for s in S] == list(range(6))


def test_summary_and_repr(survey):
    cols, w0, targets = survey
    result = tallowmere.calibrate(cols, targets, weights=w0, method="raking")
    text = result.summary()
    assert text.splitlines()[0].startswith("raking converged: ")
    assert "margin     category    respondents  before  target   after  difference" in text
    assert "design effect (Kish): " in text and "bounds: none" in text
    assert repr(result).startswith("<tallowmere.Result raking converged: ")
    assert result.converged and result.status is tallowmere.Status.CONVERGED
    assert result.iterations == result.native["iterations"] and result.max_error < 1e-6


def test_plot_draws_every_margin_and_the_weights(survey, tmp_path):
    pytest.importorskip("matplotlib")
    cols, w0, targets = survey
    result = quiet(tallowmere.calibrate, cols, targets, weights=w0, bounds=(0.3, 3.0))
    path = tmp_path / "calibration.png"
    fig = result.plot(path)
    visible = [ax for ax in fig.axes if ax.get_visible()]
    assert [ax.get_title() for ax in visible] == MARGINS + ["calibrated weights"]
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_import_on_another_python_says_which_version_it_needs():
    code = ("import sys; sys.version_info = (3, 12, 1, 'final', 0)\n"
            "try:\n    import tallowmere\nexcept ImportError as e:\n    print(e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=_env()).stdout
    assert out.startswith("tallowmere needs Python 3.11: its compiled module _tallowmere is built for "
                          "CPython 3.11 only, and this is Python 3.12.1")


def _env():
    import os
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


# --- ambiguous input refused or stated; every refusal a CalibrationInputError


def _frame_case(what):
    """(data, targets, keyword arguments) of a case, in pandas."""
    pd = pytest.importorskip("pandas")
    cols, w0, targets = load()
    frame = pd.DataFrame(cols)
    frame["w"] = w0
    kwargs = {"weights": "w"}
    if what == "shuffled weights, other labels":
        kwargs["weights"] = pd.Series(w0, index=np.arange(w0.size) + 1)
    elif what == "zero and one":
        frame = pd.DataFrame({"x": ["01", "1", "2", "2"]})
        targets, kwargs = {"x": {"1": 0.5, "2": 0.5}}, {}
    elif what == "a number and its text":
        frame = pd.DataFrame({"x": np.array([1, "1", "2", "2"], dtype=object)})
        targets, kwargs = {"x": {"1": 0.5, "2": 0.5}}, {}
    elif what == "boolean targets":
        targets = {"sex": {"female": True, "male": False}}
    elif what == "Series with a repeated label":
        targets = {"sex": pd.Series([0.5, 0.5], index=["female", "female"], name="share")}
    elif what == "counts off by 0.09 %":
        targets = {"sex": {"female": 510_900, "male": 490_000}, "urban": {"rural": 350_000, "urban": 650_000}}
    elif what == "shares too far for a rounding":
        targets = {"sex": {"female": 0.55, "male": 0.49}}
        kwargs["normalize"] = True
    elif what == "counts beyond the largest float":
        targets = {"sex": {"female": 1e308, "male": 1e308}}
    elif what == "no rows":
        frame = frame.iloc[:0]
    elif what == "duplicate column names":
        frame = pd.concat([frame, frame[["sex"]]], axis=1)
    return frame, targets, kwargs


API_REFUSALS = [
    ("shuffled weights, other labels",
     "the weights is a Series whose index is not the data's: 1 row of the data (first 0) has no label in it; "
     "give a Series on the data's index, or its .to_numpy() to take the values in row order"),
    ("zero and one", "the data have categories that the targets do not list: x: '01' (1 respondent)"),
    ("a number and its text", "the data write one category in more than one way: x: 1, '1' all meet the "
                              "category '1' (make them one value in the data, or give each its own target)"),
    ("boolean targets", "sex = female: the target True is a boolean, not a share or a count"),
    ("Series with a repeated label", "the Series 'share' lists the category 'female' more than once"),
    ("counts off by 0.09 %", "targets given as counts must describe one population: sex sums to 1,000,900 "
                             "but urban to 1,000,000"),
    ("shares too far for a rounding", "sex: the shares sum to 1.04, 0.04 over 1, more than rounding 2 shares "
                                      "to whole percents explains (0.01) (fix the targets)"),
    ("counts beyond the largest float", "the counts of sex sum beyond the largest number a float holds "
                                        "(1.8e308): give shares, or counts in larger units"),
    ("no rows", "the data have no rows"),
    ("duplicate column names", "the data have 2 columns named 'sex'; give each column its own name"),
]


@pytest.mark.parametrize("what, message", API_REFUSALS, ids=[c[0] for c in API_REFUSALS])
def test_ambiguous_input_is_refused_with_what_to_change(what, message):
    frame, targets, kwargs = _frame_case(what)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy RuntimeWarning on the way
        with pytest.raises(tallowmere.CalibrationInputError) as err:
            tallowmere.calibrate(frame, targets, **kwargs)
    assert str(err.value).startswith(message), str(err.value)


def _shares(w, labels):
    return {c: float(w[labels == c].sum() / w.sum()) for c in np.unique(labels)}


def test_a_weights_series_is_taken_by_the_frames_index():
    pd = pytest.importorskip("pandas")
    cols, w0, targets = load()
    frame = pd.DataFrame(cols, index=[f"r{i}" for i in range(w0.size)])
    by_row = tallowmere.calibrate(frame, targets, weights=w0, method="raking").weights
    shuffled = pd.Series(w0, index=frame.index).sample(frac=1, random_state=3)
    assert not shuffled.index.equals(frame.index)
    by_index = tallowmere.calibrate(frame, targets, weights=shuffled, method="raking").weights
    np.testing.assert_array_equal(by_index.to_numpy(), by_row.to_numpy())
    outcome = pd.Series(w0 * 2.0 + 1.0, index=frame.index)
    result = tallowmere.calibrate(frame, targets, weights=w0)
    assert (result.design_effect(outcome.sample(frac=1, random_state=5)).henry_valliant
            == result.design_effect(outcome.to_numpy()).henry_valliant)


def test_series_targets_rescaled_shares_counts_near_the_float_limit_and_tiny_weights():
    pd = pytest.importorskip("pandas")
    cols, w0, targets = load()
    frame = pd.DataFrame(cols)
    sex = frame["sex"].to_numpy()
    # value_counts(): counts of a population, so the weights reproduce the sample's own shares.
    counts = frame["urban"].value_counts()
    result = tallowmere.calibrate(frame, {"urban": counts}, weights=w0)
    assert result.total == pytest.approx(w0.size)
    for c, k in counts.items():
        assert _shares(result.weights.to_numpy(), frame["urban"].to_numpy())[c] == pytest.approx(
            k / w0.size, abs=1e-12)
    # Shares rounded to 4 decimals: rescaled with normalize=True, with a warning saying by how much.
    with pytest.warns(tallowmere.CalibrationWarning, match=r"^sex: the shares sum to 1\.0001, 0\.0001 over 1; "
                      r"they were rescaled to sum to 1 \(each multiplied by 0\.9999\)$"):
        result = tallowmere.calibrate(frame, {"sex": {"female": 0.5101, "male": 0.49}}, normalize=True)
    assert _shares(result.weights.to_numpy(), sex)["female"] == pytest.approx(0.5101 / 1.0001, abs=1e-12)
    # Counts of 1e308: no overflow warning, the weights total the population.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = tallowmere.calibrate(frame, {"sex": {"female": 1e308, "male": 5e307}})
    w = result.weights.to_numpy()
    assert np.all(np.isfinite(w)) and w.sum() == pytest.approx(1.5e308, rel=1e-12)
    assert _shares(w, sex)["female"] == pytest.approx(2 / 3, abs=1e-12)
    # Equal weights of 1e-150 (and 1e-300): the weights of equal weights 1, on their own scale.
    ones = tallowmere.calibrate(frame, targets).weights.to_numpy()
    for tiny in (1e-150, 1e-300):
        w = tallowmere.calibrate(frame, targets, weights=np.full(w0.size, tiny)).weights.to_numpy()
        np.testing.assert_allclose(w / tiny, ones, rtol=1e-12)


def test_the_report_names_a_bound_that_binds_and_design_effect_an_unknown_column():
    # 10 of 100 respondents must carry 35 %: 3.5 times the mean, above the cap of 3. The
    # chebyshev method holds them at 3 to its own precision, a little below it.
    data = {"a": np.array(["x"] * 10 + ["y"] * 40 + ["z"] * 50, dtype=object)}
    result = quiet(tallowmere.calibrate, data, {"a": {"x": 0.35, "y": 0.25, "z": 0.4}}, method="chebyshev",
                   bounds=(0.0, 3.0))
    rel = np.asarray(result.weights) / np.mean(result.weights)
    assert rel[:10].max() == pytest.approx(3.0, rel=1e-6) and rel[:10].max() < 3.0
    assert result._bounds_line() == "bounds [0, 3] x mean weight: 10 at or above max_weight 3"
    assert result.bound_counts() == (0, 10)
    loose = tallowmere.calibrate(data, {"a": {"x": 0.1, "y": 0.4, "z": 0.5}}, bounds=(0.5, 3.0))
    assert loose._bounds_line() == ("bounds [0.5, 3] x mean weight: min_weight 0.5 does not bind (smallest 1), "
                                    "max_weight 3 does not bind (largest 1)")
    cols, w0, targets = load()
    result = tallowmere.calibrate(dict(cols, y=w0), targets, weights=w0)
    with pytest.raises(tallowmere.CalibrationInputError, match=r"^the outcome column 'some_outcome' is not in "
                                                               r"the data$"):
        result.design_effect("some_outcome")
    with pytest.raises(tallowmere.CalibrationInputError, match=r"^the outcome column 'sex' does not hold numbers$"):
        result.design_effect("sex")
