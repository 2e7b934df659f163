"""The tightest bounds the targets allow: bounds="tightest",
max_weight="tightest", min_weight="tightest".

Reference computed here: SciPy linprog (HiGHS) on the respondents
themselves (one variable per respondent, not the groups the package builds):
the smallest upper bound (the largest lower bound) on w_i / s_i over weights
w >= 0 of total 1 meeting every margin and numeric mean, s_i = 1 / n on the
mean weight and d_i / T on the initial weight (T the returned total), and for
both the smallest ratio U / L. Cases: random surveys (missing codes, numeric
totals, a bound kept beside "tightest") and R's apistrat and apiclus1
(exported by Rscript; skipped without it), on the mean weight and on the
initial weight. The returned weights then meet the targets, recomputed here
from the weights, inside the bounds widened by the slack, with status 0."""

import io
import math
import warnings
from contextlib import redirect_stdout

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.optimize import linprog

import _tallowmere
import tallowmere
from tallowmere import _cli
from r_peer import run_r_script

pd = pytest.importorskip("pandas")

BOUNDED = ["auto", "raking", "greg", "logit", "oris", "chebyshev"]
# HiGHS to 1e-10 (its default 1e-7 feasibility moves the optimum by about that).
HIGHS = {"primal_feasibility_tolerance": 1e-10, "dual_feasibility_tolerance": 1e-10}


# --- the reference: one linear programme over the respondents


def target_rows(frame, targets):
    """Rows R with R w = 0 for weights w meeting the share targets (a
    category's weight minus its share of the weight with a valid code) and
    the numeric means (sum w (x - mean) with the weights of total 1)."""
    rows = []
    for name, cats in targets.items():
        column = frame[name]
        if set(cats) == {"mean"}:
            rows.append(column.to_numpy(float) - cats["mean"])
            continue
        total = sum(cats.values())
        valid = column.notna().to_numpy(float)
        for cat, value in cats.items():
            rows.append((column == cat).to_numpy(float) - value / total * valid)
    return np.array(rows)


def reference_bound(frame, targets, side, s, fixed_lower=0.0, fixed_upper=math.inf):
    """The tightest bound by linprog: side "upper" -> U, "lower" -> L, "both"
    -> the ratio U / L; None when no weights exist."""
    R = target_rows(frame, targets)
    n = len(frame)
    eye = sp.identity(n, format="csr")
    column = sp.csr_matrix(s.reshape(-1, 1))
    A_eq = sp.hstack([sp.csr_matrix(R), sp.csr_matrix((R.shape[0], 1))])
    b_eq = np.zeros(R.shape[0])
    if side != "both":
        A_eq = sp.vstack([A_eq, sp.csr_matrix(np.r_[np.ones(n), 0.0])])
        b_eq = np.r_[b_eq, 1.0]
    if side == "upper":  # min t: w - t s <= 0, w >= L0 s
        c = np.r_[np.zeros(n), 1.0]
        A_ub, b_ub = sp.hstack([eye, -column]), np.zeros(n)
        bounds = [(fixed_lower * si, None) for si in s] + [(0, None)]
    elif side == "lower":  # max t: t s - w <= 0, w <= U0 s
        c = np.r_[np.zeros(n), -1.0]
        A_ub, b_ub = sp.hstack([-eye, column]), np.zeros(n)
        bounds = [(0, None if math.isinf(fixed_upper) else fixed_upper * si) for si in s] + [(0, None)]
    else:  # min r: y >= s, y - r s <= 0, homogeneous targets
        c = np.r_[np.zeros(n), 1.0]
        A_ub, b_ub = sp.hstack([eye, -column]), np.zeros(n)
        bounds = [(si, None) for si in s] + [(0, None)]
    res = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method="highs", options=HIGHS)
    if res.status != 0:
        return None
    return -res.fun if side == "lower" else res.fun


def scales(frame, d, bounds_on, total):
    """s_i: the bound's unit for respondent i with weights of total 1."""
    if bounds_on == "initial":
        return np.asarray(d, float) / total
    return np.full(len(frame), 1.0 / len(frame))


def check_weights(result, frame, targets, d, bounds_on):
    """Status 0, every target met by the returned weights, every weight in
    the bounds the calibration ran with (the found ones widened)."""
    assert result.status == 0, result.warnings
    w = np.asarray(result.weights, float)
    for name, cats in targets.items():
        column = frame[name]
        if set(cats) == {"mean"}:
            assert np.dot(w, column.to_numpy(float)) / w.sum() == pytest.approx(cats["mean"], rel=1e-6)
            continue
        valid = column.notna().to_numpy()
        total = sum(cats.values())
        for cat, value in cats.items():
            share = w[(column == cat).to_numpy()].sum() / w[valid].sum()
            assert share == pytest.approx(value / total, abs=2e-6), (name, cat)
    ratio = w / w.mean() if bounds_on == "mean" else w / np.asarray(d, float)
    lo, hi = result.tightest.bounds
    assert ratio.min() >= lo * (1 - 1e-7) and ratio.max() <= hi * (1 + 1e-7)


def found_value(t, side):
    return {"upper": t.upper, "lower": t.lower, "both": t.ratio}[side]


# --- the data


def survey(seed, n=300, missing=False, numeric=False):
    """A random survey whose targets some positive weights meet (the shares
    of weights drawn around the initial ones), with initial weights that vary
    inside every cell."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], n, p=[0.5, 0.3, 0.2]),
                          "b": rng.choice(["x", "y"], n, p=[0.6, 0.4]),
                          "c": rng.choice(["u", "v", "z", "t"], n)})
    if missing:
        frame.loc[rng.random(n) < 0.1, "b"] = None
    if numeric:
        frame["income"] = rng.gamma(2.0, 10.0, n).round(0)
    d = rng.lognormal(0.0, 0.4, n) * 10
    g = np.exp(rng.normal(0.0, 0.3, n))
    w = d * g
    targets = {}
    for name in ("a", "b", "c"):
        valid = frame[name].notna().to_numpy()
        cats = sorted(frame[name].dropna().unique())
        targets[name] = {cat: float(w[(frame[name] == cat).to_numpy()].sum() / w[valid].sum()) for cat in cats}
    if numeric:
        targets["income"] = {"mean": float(np.dot(w, frame["income"]) / w.sum())}
    return frame, d, targets


SIDES = [("upper", dict(max_weight="tightest")), ("lower", dict(min_weight="tightest")),
         ("both", dict(bounds="tightest"))]


@pytest.mark.parametrize("seed,missing,numeric", [(1, False, False), (2, True, False), (3, False, True),
                                                  (4, True, True)])
@pytest.mark.parametrize("bounds_on", ["mean", "initial"])
@pytest.mark.parametrize("side,keywords", SIDES, ids=[s for s, _ in SIDES])
def test_random_surveys_match_linprog(seed, missing, numeric, bounds_on, side, keywords):
    frame, d, targets = survey(seed, missing=missing, numeric=numeric)
    result = tallowmere.calibrate(frame, targets, weights=d, method="raking", bounds_on=bounds_on, **keywords)
    t = result.tightest
    expected = reference_bound(frame, targets, side, scales(frame, d, bounds_on, float(np.sum(d))))
    assert found_value(t, side) == pytest.approx(expected, rel=1e-6)
    assert t.side == side and t.bounds_on == bounds_on and t.slack == 0.01
    check_weights(result, frame, targets, d, bounds_on)


@pytest.mark.parametrize("bounds_on", ["mean", "initial"])
@pytest.mark.parametrize("side,keywords", SIDES, ids=[s for s, _ in SIDES])
def test_nested_margins_match_linprog(bounds_on, side, keywords):
    """A margin that coarsens another (c's categories paired) makes the
    target rows dependent; the search drops the dependent ones."""
    frame, d, targets = survey(5, n=500)
    frame["pair"] = frame["c"].map({"u": "A", "v": "A", "z": "B", "t": "B"})
    targets["pair"] = {"A": targets["c"]["u"] + targets["c"]["v"], "B": targets["c"]["z"] + targets["c"]["t"]}
    result = tallowmere.calibrate(frame, targets, weights=d, method="raking", bounds_on=bounds_on, **keywords)
    expected = reference_bound(frame, targets, side, scales(frame, d, bounds_on, float(np.sum(d))))
    assert found_value(result.tightest, side) == pytest.approx(expected, rel=1e-6)
    check_weights(result, frame, targets, d, bounds_on)


@pytest.mark.parametrize("method", BOUNDED)
@pytest.mark.parametrize("side,keywords", SIDES, ids=[s for s, _ in SIDES])
def test_every_bounded_method_calibrates_inside_the_widened_bound(method, side, keywords):
    frame, d, targets = survey(7)
    if method == "logit" and side == "lower":
        pytest.skip("logit needs a finite upper bound")
    result = tallowmere.calibrate(frame, targets, weights=d, method=method, **keywords)
    check_weights(result, frame, targets, d, "mean")
    t = result.tightest
    if side == "upper":
        assert t.bounds == (0.0, pytest.approx(t.upper * 1.01, rel=1e-12))
    elif side == "lower":
        assert t.bounds == (pytest.approx(t.lower / 1.01, rel=1e-12), math.inf)
    else:
        assert t.bounds == (pytest.approx(t.lower / 1.01, rel=1e-12), pytest.approx(t.upper * 1.01, rel=1e-12))
        # The box found is one of the narrowest: weights exist inside it.
        assert t.upper / t.lower == pytest.approx(t.ratio, rel=1e-12)


@pytest.mark.parametrize("keywords,side,fixed", [
    (dict(bounds=(0.6, "tightest")), "upper", dict(fixed_lower=0.6)),
    (dict(min_weight=0.6, max_weight="tightest"), "upper", dict(fixed_lower=0.6)),
    (dict(bounds=("tightest", 2.0)), "lower", dict(fixed_upper=2.0)),
    (dict(bounds=("tightest", "tightest")), "both", {}),
])
def test_a_bound_kept_beside_tightest(keywords, side, fixed):
    frame, d, targets = survey(11)
    result = tallowmere.calibrate(frame, targets, weights=d, method="raking", **keywords)
    expected = reference_bound(frame, targets, side, scales(frame, d, "mean", 1.0), **fixed)
    assert found_value(result.tightest, side) == pytest.approx(expected, rel=1e-6)
    check_weights(result, frame, targets, d, "mean")
    if "fixed_lower" in fixed:
        assert result.tightest.bounds[0] == fixed["fixed_lower"]


@pytest.mark.parametrize("slack", [0.0, 0.05])
def test_the_slack_widens_the_bound_found(slack):
    frame, d, targets = survey(12)
    result = tallowmere.calibrate(frame, targets, weights=d, method="raking", max_weight="tightest",
                                  tightest_slack=slack)
    t = result.tightest
    assert t.slack == slack and t.bounds[1] == pytest.approx(t.upper * (1 + slack), rel=1e-12)
    if slack > 0:
        check_weights(result, frame, targets, d, "mean")


def test_count_targets_and_the_returned_total_on_the_initial_weight():
    """Bounds on g = w / d with w at the population total: the LP's unit
    d_i / T moves with T."""
    frame, d, targets = survey(13)
    counts = {name: {cat: share * 5000 for cat, share in cats.items()} for name, cats in targets.items()}
    result = tallowmere.calibrate(frame, counts, weights=d, method="raking", bounds="tightest", bounds_on="initial")
    expected = reference_bound(frame, counts, "both", scales(frame, d, "initial", 5000.0))
    assert result.tightest.ratio == pytest.approx(expected, rel=1e-6)
    upper = reference_bound(frame, counts, "upper", scales(frame, d, "initial", 5000.0))
    result = tallowmere.calibrate(frame, counts, weights=d, method="greg", max_weight="tightest",
                                  bounds_on="initial")
    assert result.tightest.upper == pytest.approx(upper, rel=1e-6)
    assert float(np.sum(result.weights)) == pytest.approx(5000.0)
    check_weights(result, frame, counts, d, "initial")


# --- R's api samples


R_EXPORT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
keep <- c("stype", "sch.wide", "comp.imp", "awards", "api99", "pw")
write.csv(apistrat[, keep], file.path(out, "strat.csv"), row.names = FALSE)
write.csv(apiclus1[, keep], file.path(out, "clus1.csv"), row.names = FALSE)
write.csv(apipop[, c("stype", "sch.wide", "comp.imp", "awards", "api99")], file.path(out, "pop.csv"),
          row.names = FALSE)
"""


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """apistrat, apiclus1 and apipop, exported by R."""
    folder = run_r_script(tmp_path_factory, R_EXPORT, "api_tightest")
    pop = pd.read_csv(folder / "pop.csv")
    return {name: pd.read_csv(folder / f"{name}.csv") for name in ("strat", "clus1")}, pop


@pytest.mark.parametrize("sample", ["strat", "clus1"])
@pytest.mark.parametrize("with_api99", [False, True], ids=["categorical", "api99 total"])
@pytest.mark.parametrize("bounds_on", ["mean", "initial"])
@pytest.mark.parametrize("side,keywords", SIDES, ids=[s for s, _ in SIDES])
def test_api_samples_match_linprog(api, sample, with_api99, bounds_on, side, keywords):
    frames, pop = api
    frame = frames[sample]
    margins = ["stype", "sch.wide", "comp.imp", "awards"] if not with_api99 else ["stype", "awards"]
    targets = {m: {v: int((pop[m] == v).sum()) for v in sorted(pop[m].unique())} for m in margins}
    if with_api99:
        targets["api99"] = {"total": float(pop["api99"].sum())}
    d = frame["pw"].to_numpy(float)
    result = tallowmere.calibrate(frame, targets, weights="pw", method="raking", bounds_on=bounds_on, **keywords)
    reference_targets = dict(targets)
    if with_api99:
        reference_targets["api99"] = {"mean": float(pop["api99"].mean())}
    expected = reference_bound(frame, reference_targets, side, scales(frame, d, bounds_on, float(len(pop))))
    assert found_value(result.tightest, side) == pytest.approx(expected, rel=1e-6)
    check_weights(result, frame, reference_targets, d, bounds_on)


# --- cells, engines, the command line


def cells_of(frame, d, names):
    g = frame.assign(_d=d).groupby(names, dropna=False)
    return g.size().rename("n").to_frame().join(g["_d"].sum().rename("w")).reset_index()


@pytest.mark.parametrize("bounds_on", ["mean", "initial"])
@pytest.mark.parametrize("side,keywords", SIDES, ids=[s for s, _ in SIDES])
def test_cells_find_the_bound_the_respondents_give(bounds_on, side, keywords):
    frame, d, targets = survey(21, missing=True)
    cells = cells_of(frame, d, ["a", "b", "c"])
    result = tallowmere.calibrate_cells(cells, targets, method="raking", bounds_on=bounds_on, **keywords)
    expected = reference_bound(frame, targets, side, scales(frame, d, bounds_on, float(np.sum(d))))
    assert found_value(result.tightest, side) == pytest.approx(expected, rel=1e-6)
    assert result.status == 0
    lo, hi = result.tightest.bounds
    rel = (result.factors.to_numpy() * cells["w"].to_numpy() / cells["n"].to_numpy()
           / (float(np.dot(result.factors, cells["w"])) / cells["n"].sum()))
    if bounds_on == "initial":
        rel = result.factors.to_numpy()
    assert rel.min() >= lo * (1 - 1e-7) and rel.max() <= hi * (1 + 1e-7)
    assert "tightest" in result.summary()


def test_duckdb_engine_finds_the_bound(tmp_path):
    duckdb_adapter = pytest.importorskip("tallowmere.duckdb")
    pytest.importorskip("duckdb")
    frame, d, targets = survey(22)
    frame = frame.assign(d=d)
    path = tmp_path / "survey.csv"
    frame.to_csv(path, index=False)
    result = duckdb_adapter.calibrate(str(path), targets, weights="d", method="raking", max_weight="tightest")
    expected = reference_bound(frame, targets, "upper", scales(frame, d, "mean", 1.0))
    assert result.tightest.upper == pytest.approx(expected, rel=1e-6)
    assert result.status == 0


@pytest.mark.parametrize("flags,expect", [
    (["--max-weight", "tightest"], "x mean weight (the tightest max_weight the targets allow, "),
    (["--min-weight", "tightest", "--max-weight", "3"], "(the tightest min_weight the targets allow, "),
    (["--bounds", "tightest", "--tightest-slack", "0.02"], "widened by tightest_slack 0.02)"),
    (["--bounds", "0.5", "tightest", "--bounds-on", "initial"], "x initial weight (the tightest max_weight"),
])
def test_command_line_prints_the_bound(tmp_path, flags, expect):
    frame, d, targets = survey(23)
    frame.assign(d=d).to_csv(tmp_path / "s.csv", index=False)
    (tmp_path / "t.json").write_text(pd.Series(targets).to_json())
    out = io.StringIO()
    with redirect_stdout(out):
        code = _cli.main([str(tmp_path / "s.csv"), "--targets", str(tmp_path / "t.json"), "--weights", "d",
                          "--method", "raking"] + flags)
    assert code == 0, out.getvalue()
    assert expect in out.getvalue()


# --- targets no weights meet


@pytest.mark.parametrize("keywords,message", [
    (dict(max_weight="tightest"), "cannot be met by any weights"),
    (dict(min_weight="tightest"), "cannot be met by any weights"),
    (dict(bounds="tightest"), "cannot be met by any weights"),
])
def test_infeasible_targets_are_refused(keywords, message):
    """Two copies of a margin with different targets: no weights at all."""
    frame, d, targets = survey(31)
    frame["a2"] = frame["a"]
    targets["a2"] = {"p": 0.2, "q": 0.3, "r": 0.5}
    with pytest.raises(tallowmere.CalibrationInputError, match=message):
        tallowmere.calibrate(frame, targets, weights=d, method="raking", **keywords)


def test_a_kept_bound_too_tight_is_named():
    frame, d, targets = survey(32)
    upper = reference_bound(frame, targets, "upper", scales(frame, d, "mean", 1.0))
    with pytest.raises(tallowmere.CalibrationInputError, match=r"min_weight 0\.99 kept beside"):
        tallowmere.calibrate(frame, targets, weights=d, bounds=(0.99, "tightest"))
    assert reference_bound(frame, targets, "upper", scales(frame, d, "mean", 1.0), fixed_lower=0.99) is None
    assert upper is not None


def test_a_zero_target_leaves_no_positive_lower_bound():
    """A category whose target is 0 must lose all its weight: the tightest
    lower bound is 0 and no box with a positive lower bound exists."""
    frame, d, targets = survey(33)
    targets["c"] = {"u": 0.0, "v": 0.4, "z": 0.3, "t": 0.3}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        result = tallowmere.calibrate(frame, targets, weights=d, method="raking", min_weight="tightest")
    assert result.tightest.lower == 0.0 and "leave some respondents no weight" in result.summary()
    with pytest.raises(tallowmere.CalibrationInputError, match="no lower bound above 0"):
        tallowmere.calibrate(frame, targets, weights=d, method="raking", bounds="tightest")


@pytest.mark.parametrize("keywords,error,match", [
    (dict(bounds=(0.2, 3.0), tightest_slack=0.02), tallowmere.CalibrationInputError, "tightest_slack= is for"),
    (dict(max_weight="tightest", tightest_slack=-0.1), tallowmere.CalibrationInputError, "must be a number >= 0"),
    (dict(bounds="tightest", max_weight=3.0), TypeError, "not both"),
    (dict(bounds=("low", "tightest")), tallowmere.CalibrationInputError, "must be a number or"),
    (dict(max_weight="tightest", cluster="a"), tallowmere.CalibrationInputError, "cluster"),
])
def test_requests_refused(keywords, error, match):
    frame, d, targets = survey(34)
    with pytest.raises(error, match=match):
        tallowmere.calibrate(frame, targets, weights=d, **keywords)


def test_trim_recalibrates_a_tightest_result_within_its_own_limits():
    """trim(..., recalibrate=True) calls the calibration again with its
    limits in place of the tightest bound (and of its slack)."""
    frame, d, targets = survey(36)
    result = tallowmere.calibrate(frame, targets, weights=d, method="raking", max_weight="tightest",
                                  tightest_slack=0.05)
    mean = float(np.sum(result.weights)) / len(frame)
    hi = result.tightest.upper * 1.2 * mean
    trimmed = tallowmere.trim(result, lower=0.0, upper=hi, recalibrate=True)
    again = trimmed.result
    assert again.tightest is None and again.status == 0
    assert float(np.max(np.asarray(again.weights))) <= hi * (1 + 1e-9)


def test_cells_with_numeric_totals_are_refused():
    frame, d, targets = survey(35, numeric=True)
    frame["dx"] = d * frame["income"]
    frame["dxx"] = d * frame["income"] ** 2
    g = frame.assign(_d=d).groupby(["a", "b", "c"])
    cells = g.size().rename("n").to_frame().join(g["_d"].sum().rename("w")).join(g[["dx", "dxx"]].sum())
    with pytest.raises(tallowmere.CalibrationInputError, match="need each respondent's values"):
        tallowmere.calibrate_cells(cells.reset_index(), targets, method="greg", max_weight="tightest",
                                   sums={"income": "dx"}, products={("income", "income"): "dxx"})


def uneven_cells(rng):
    """Cells whose scales span orders of magnitude (lognormal, sigma up to
    2.5), up to five margins (every fourth problem with missing codes) and
    up to two numeric columns, with targets some positive weights meet."""
    K, M = int(rng.integers(1, 6)), 0
    counts = [int(c) for c in rng.integers(2, 9, size=K)]
    M = int(rng.integers(10, 1500))
    codes = [rng.integers(0, c, size=M).astype(np.int32) for c in counts]
    return counts, M, codes


@pytest.mark.parametrize("seed", [1, 2])
def test_the_module_search_on_uneven_cells(seed):
    """40 problems per seed, each side with and without a kept bound: the
    module's bound against linprog over the same cells (one row per cell,
    scale a), to 1e-8."""
    rng = np.random.default_rng(seed)
    for problem in range(40):
        counts, M, codes = uneven_cells(rng)
        if problem % 4 == 0:
            codes[0][rng.random(M) < 0.2] = -1
        a = rng.lognormal(0.0, float(rng.uniform(0.1, 2.5)), M)
        a /= a.sum()
        x = a * np.exp(rng.normal(0.0, float(rng.uniform(0.05, 1.0)), size=M))
        x /= x.sum()
        shares, targets, frame = [], {}, pd.DataFrame(index=range(M))
        for k, (c, C) in enumerate(zip(codes, counts)):
            valid = c >= 0
            total = np.bincount(c[valid], weights=x[valid], minlength=C)
            shares.append(total / total.sum())
            frame[f"m{k}"] = pd.Series(c.astype(float)).where(valid)
            targets[f"m{k}"] = {float(j): float(shares[-1][j]) for j in range(C)}
        values = [rng.gamma(2.0, 50.0, size=M).round() for _ in range(int(rng.integers(0, 3)))]
        means = [float(np.dot(x, v)) for v in values]
        for j, (v, m) in enumerate(zip(values, means)):
            frame[f"v{j}"] = v
            targets[f"v{j}"] = {"mean": m}
        for side, code, fixed in [("upper", 1, {}), ("lower", 2, {}), ("both", 3, {}),
                                  ("upper", 1, dict(fixed_lower=0.3)), ("lower", 2, dict(fixed_upper=5.0))]:
            expected = reference_bound(frame, targets, side, a, **fixed)
            out = _tallowmere._tightest_bound(code, codes, counts, shares, a, values, np.array(means),
                                              fixed.get("fixed_lower", 0.0), fixed.get("fixed_upper", math.inf))
            if expected is None:
                assert out["status"] == 1, (problem, side, fixed, out)
                continue
            assert out["status"] == 0, (problem, side, fixed, out)
            found = {"upper": out["upper"], "lower": out["lower"], "both": out["ratio"]}[side]
            assert found == pytest.approx(expected, rel=1e-8), (problem, side, fixed)


def test_the_module_search_takes_cells_in_any_order():
    """The bound is a function of the groups: permuting the cells changes
    nothing."""
    rng = np.random.default_rng(41)
    M = 60
    codes = [rng.integers(0, 3, M).astype(np.int32), rng.integers(0, 4, M).astype(np.int32)]
    a = rng.random(M) + 0.1
    a /= a.sum()
    x = a * np.exp(rng.normal(0, 0.3, M))
    shares = [np.bincount(c, weights=x, minlength=k) / x.sum() for c, k in zip(codes, (3, 4))]
    first = _tallowmere._tightest_bound(3, codes, [3, 4], shares, a, [], np.array([]))
    order = rng.permutation(M)
    second = _tallowmere._tightest_bound(3, [c[order] for c in codes], [3, 4], shares, a[order], [], np.array([]))
    assert first["status"] == second["status"] == 0
    assert second["ratio"] == pytest.approx(first["ratio"], rel=1e-9)
