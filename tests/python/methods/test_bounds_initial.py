"""Bounds on each weight's ratio to its initial weight (bounds_on="initial"):
lo <= w_i / d_i <= hi with w at its returned total, R survey's g-bounds.

References computed here: R survey's calibrate(..., bounds=, calfun=) run
as a peer on apistrat and apiclus1 from their design weights (skipped
without Rscript and the survey package), and an independent NumPy Newton on
the calibration equations X'(d g(X lam)) = T over the respondents with R's
g-functions (truncated linear, truncated exponential, logit); the
feasibility of the g-box by SciPy linprog. Every method either meets the
targets inside the bounds with status 0 (checked here on the returned
weights) or says it did not; scaling the initial weights and reordering
the rows change nothing; the cells, DuckDB and the command line give the
weights calibrate gives."""

import csv
import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy.optimize import linprog

import _tallowmere
import tallowmere
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

MARGINS = ["stype", "sch.wide", "comp.imp", "awards"]
ALL_METHODS = ["auto", "oris", "oris_soft", "raking", "newton_kl", "logit", "greg", "greenkhorn", "sinkhorn",
               "chebyshev"]
KL_FAMILY = ["raking", "oris", "oris_soft", "sinkhorn", "greenkhorn"]
TIGHT = dict(tol_abs=1e-12, inner_max_iter=5000)

# --- the independent reference: Newton on X'(d g(X lam)) = T over the respondents


def design_matrix(frame, margins):
    """Intercept and one dummy per category but the first of each margin."""
    cols = [np.ones(len(frame))]
    for m in margins:
        for v in sorted(frame[m].unique())[1:]:
            cols.append((frame[m] == v).to_numpy(float))
    return np.column_stack(cols)


def g_function(calfun, lo, hi):
    """R's g-function of a calibration distance, its derivative and (for the
    truncated forms) its integral G from 0, the dual's potential."""
    if calfun in ("linear", "raking"):
        if calfun == "linear":
            inner, inner_d, inner_int, a, b = (lambda u: 1 + u, lambda u: np.ones_like(u),
                                               lambda u: u + u * u / 2, lo - 1, hi - 1)
        else:
            inner, inner_d, inner_int, a, b = (np.exp, np.exp, lambda u: np.exp(u) - 1,
                                               np.log(lo) if lo > 0 else -np.inf, np.log(hi))

        def G(u):
            with np.errstate(invalid="ignore", over="ignore"):  # the branches an infinite bound never takes
                below = inner_int(a) + lo * (u - a) if np.isfinite(a) else 0.0
                above = inner_int(b) + hi * (u - b) if np.isfinite(b) else 0.0
                return np.where(u < a, below, np.where(u > b, above, inner_int(np.clip(u, a, b))))
        return (lambda u: np.clip(inner(u), lo, hi),
                lambda u: np.where((u > a) & (u < b), inner_d(u), 0.0), G)
    A = (hi - lo) / ((1 - lo) * (hi - 1))

    def g(u):
        e = np.exp(np.clip(A * u, -700, 700))
        return (lo * (hi - 1) + hi * (1 - lo) * e) / ((hi - 1) + (1 - lo) * e)

    def dg(u):
        e = np.exp(np.clip(A * u, -700, 700))
        den = (hi - 1) + (1 - lo) * e
        return A * e * (hi - lo) * (1 - lo) * (hi - 1) / den ** 2
    return g, dg, None


def newton_reference(X, d, T, calfun, lo, hi, tol=1e-11):
    """The g-weights d g(X lam) that meet X'w = T, by Newton on the convex
    dual sum d G(X lam) - lam'T with a backtracking line search (on the
    residual for the logit form, which is smooth)."""
    g, dg, G = g_function(calfun, lo, hi)
    lam = np.zeros(X.shape[1])
    scale = np.abs(T).max()

    def merit(v):
        if G is not None:
            return float(d @ G(X @ v) - v @ T)
        return float(np.abs(T - X.T @ (d * g(X @ v))).max())
    for _ in range(500):
        u = X @ lam
        r = T - X.T @ (d * g(u))
        if np.abs(r).max() < tol * scale:
            return d * g(u)
        J = X.T @ (X * (d * dg(u))[:, None])
        step = np.linalg.lstsq(J + 1e-12 * scale * np.eye(len(lam)), r, rcond=None)[0]
        base, slope, t = merit(lam), -float(r @ step), 1.0
        while t > 1e-14:
            target = base + 1e-4 * t * slope if G is not None else base * (1 - 1e-4 * t)
            if merit(lam + t * step) <= target:
                break
            t *= 0.5
        lam = lam + t * step
    raise AssertionError("the Newton reference did not converge")


def g_box_feasible(X, d, T, lo, hi):
    """Whether some g in [lo, hi] per respondent meets X'(d g) = T (linprog)."""
    res = linprog(np.zeros(len(d)), A_eq=(X * d[:, None]).T, b_eq=T, bounds=[(lo, hi)] * len(d),
                  method="highs")
    return res.status == 0


# --- the data: R's api samples when R is there, a synthetic survey always


R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
pop <- c(`(Intercept)` = nrow(apipop), stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
         sch.wideYes = sum(apipop$sch.wide == "Yes"), comp.impYes = sum(apipop$comp.imp == "Yes"),
         awardsYes = sum(apipop$awards == "Yes"))
designs <- list(
  strat = svydesign(id = ~1, strata = ~stype, weights = ~pw, fpc = ~fpc, data = apistrat),
  clus1 = svydesign(id = ~dnum, weights = ~pw, fpc = ~fpc, data = apiclus1))
specs <- list(c("linear", 0.75, 3.2), c("logit", 0.5, 3.3), c("raking", 0.5, 3.3), c("linear", 0.5, 3.3))
for (name in names(designs)) {
  d <- designs[[name]]
  df <- d$variables[, c("stype", "sch.wide", "comp.imp", "awards")]
  df <- data.frame(lapply(df, as.character), stringsAsFactors = FALSE)
  df$pw <- weights(d)
  for (s in specs) {
    key <- paste(s[1], s[2], s[3], sep = "_")
    r <- tryCatch(calibrate(d, ~stype + sch.wide + comp.imp + awards, pop, calfun = s[1],
                            bounds = as.numeric(s[2:3]), maxit = 500, epsilon = 1e-12),
                  warning = function(w) NULL, error = function(e) NULL)
    df[[key]] <- if (is.null(r)) NA else weights(r)
  }
  # stype counts with the total of api99 (a numeric auxiliary), g in a tight box
  popn <- c(`(Intercept)` = nrow(apipop), stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
            api99 = sum(apipop$api99))
  for (cf in c("linear", "raking")) {
    r <- tryCatch(calibrate(d, ~stype + api99, popn, calfun = cf, bounds = c(0.97, 1.03), maxit = 500,
                            epsilon = 1e-12), warning = function(w) NULL, error = function(e) NULL)
    df[[paste0("api99_", cf)]] <- if (is.null(r)) NA else weights(r)
  }
  df$api99 <- d$variables$api99
  write.csv(df, file.path(out, paste0(name, ".csv")), row.names = FALSE)
}
cat(sum(apipop$api99), file = file.path(out, "api99_total.txt"))
popdf <- data.frame(lapply(apipop[, c("stype", "sch.wide", "comp.imp", "awards")], as.character))
write.csv(popdf, file.path(out, "pop.csv"), row.names = FALSE)
"""


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """apistrat and apiclus1 with R's calibrated weights per case, and the
    population counts from apipop; skipped without R survey."""
    folder = run_r_script(tmp_path_factory, R_SCRIPT, "r_api")
    pop = read_r(folder, "pop.csv")
    targets = {m: {v: int((pop[m] == v).sum()) for v in sorted(pop[m].unique())} for m in MARGINS}
    frames = {name: read_r(folder, f"{name}.csv") for name in ("strat", "clus1")}
    targets["api99_total"] = float((folder / "api99_total.txt").read_text())
    return frames, targets


def totals_of(targets, margins=MARGINS):
    """The calibration totals in the order of design_matrix's columns."""
    T = [sum(targets[margins[0]].values())]
    for m in margins:
        T += [targets[m][v] for v in sorted(targets[m])[1:]]
    return np.array(T, float)


def synthetic(seed=3, n=400):
    """A survey whose initial weights differ inside every cell of its margins,
    with count targets."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], n, p=[0.5, 0.3, 0.2]),
                          "b": rng.choice(["x", "y"], n, p=[0.65, 0.35]),
                          "c": rng.choice(["u", "v", "z"], n, p=[0.2, 0.3, 0.5])})
    frame["d"] = rng.lognormal(0.0, 0.5, n) * 25
    targets = {"a": {"p": 4400, "q": 3300, "r": 2300}, "b": {"x": 6000, "y": 4000},
               "c": {"u": 2400, "v": 3100, "z": 4500}}
    return frame, targets


def quiet_calibrate(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.calibrate(*args, **kwargs)


# --- R and the Newton reference

R_CASES = [  # design, R's calfun, our method, bounds
    ("strat", "linear", "greg", (0.75, 3.2)),
    ("strat", "logit", "logit", (0.5, 3.3)),
    ("strat", "raking", "raking", (0.5, 3.3)),
    ("clus1", "linear", "greg", (0.5, 3.3)),
    ("clus1", "logit", "logit", (0.5, 3.3)),
    ("clus1", "raking", "raking", (0.5, 3.3)),
] + [(design, "raking", m, (0.5, 3.3)) for design in ("strat", "clus1") for m in KL_FAMILY[1:] + ["auto"]]


@pytest.mark.parametrize("design, calfun, method, bounds", R_CASES)
def test_weights_equal_r_and_the_newton_reference(api, design, calfun, method, bounds):
    frames, targets = api
    targets = {m: targets[m] for m in MARGINS}
    frame = frames[design]
    key = f"{calfun}_{bounds[0]:g}_{bounds[1]:g}"
    r_weights = frame[key].to_numpy(float)
    assert np.isfinite(r_weights).all(), f"R did not calibrate {design} {key}"
    d = frame["pw"].to_numpy(float)
    X = design_matrix(frame, MARGINS)
    reference = newton_reference(X, d, totals_of(targets), calfun, *bounds)
    res = quiet_calibrate(frame, targets, weights="pw", method=method, bounds=bounds, bounds_on="initial",
                          **TIGHT)
    w = np.asarray(res.weights, float)
    assert res.converged, res.message
    assert np.abs(w / r_weights - 1).max() < 1e-8
    assert np.abs(w / reference - 1).max() < 1e-8
    assert np.abs(reference / r_weights - 1).max() < 1e-8  # the two references agree


@pytest.mark.parametrize("design", ["strat", "clus1"])
@pytest.mark.parametrize("calfun, method", [("linear", "greg"), ("raking", "raking")])
def test_a_numeric_total_within_bounds_on_the_initial_weight(api, design, calfun, method):
    """stype counts and the population total of api99, g in [0.97, 1.03]
    (binding on apistrat): R's weights, every g inside; on apiclus1 the box
    holds no solution (linprog) and no method may claim one."""
    frames, targets = api
    frame = frames[design]
    these = {"stype": targets["stype"], "api99": {"total": targets["api99_total"]}}
    res = quiet_calibrate(frame, these, weights="pw", method=method, bounds=(0.97, 1.03), bounds_on="initial",
                          **TIGHT)
    X = np.column_stack([design_matrix(frame, ["stype"]), frame["api99"].to_numpy(float)])
    T = np.append(totals_of(targets, ["stype"]), targets["api99_total"])
    if not g_box_feasible(X, frame["pw"].to_numpy(float), T, 0.97, 1.03):
        # apiclus1: no g in the box meets the totals (R fails too): no status 0.
        assert not res.converged and res.message
        return
    r_weights = frame[f"api99_{calfun}"].to_numpy(float)
    assert np.isfinite(r_weights).all()
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    np.testing.assert_allclose(w, r_weights, rtol=1e-8)
    g = w / frame["pw"].to_numpy(float)
    assert g.min() >= 0.97 * (1 - 1e-9) and g.max() <= 1.03 * (1 + 1e-9)
    assert np.count_nonzero((g <= 0.97 * (1 + 1e-9)) | (g >= 1.03 * (1 - 1e-9))) > 0
    assert abs(w @ frame["api99"].to_numpy(float) - targets["api99_total"]) < 1e-6 * targets["api99_total"]


def test_the_cases_bind(api):
    """R's weights sit on a bound in the bounded cases (else they would test nothing)."""
    frames, _ = api
    for design, key, lo, hi in [("strat", "linear_0.75_3.2", 0.75, 3.2), ("strat", "raking_0.5_3.3", 0.5, 3.3),
                                ("clus1", "linear_0.5_3.3", 0.5, 3.3), ("clus1", "raking_0.5_3.3", 0.5, 3.3)]:
        g = frames[design][key].to_numpy(float) / frames[design]["pw"].to_numpy(float)
        assert np.count_nonzero((g <= lo * (1 + 1e-9)) | (g >= hi * (1 - 1e-9))) >= 1, (design, key)


def check_honest(res, frame, targets, bounds, margins):
    """Status 0 only with every target met and every g inside the bounds;
    any other status says so in a message."""
    w = np.asarray(res.weights, float)
    d = frame["d" if "d" in frame else "pw"].to_numpy(float)
    if res.converged:
        g = w / d
        assert g.min() >= bounds[0] * (1 - 1e-9) and g.max() <= bounds[1] * (1 + 1e-9)
        for m in margins:
            total = sum(targets[m].values())
            for v, t in targets[m].items():
                assert abs(w[(frame[m] == v).to_numpy()].sum() / w.sum() - t / total) < 1e-6
        assert abs(w.sum() - sum(targets[margins[0]].values())) < 1e-6 * w.sum()
    else:
        assert res.message or res.warnings


@pytest.mark.parametrize("design, bounds", [("strat", (0.75, 3.2)), ("strat", (0.5, 3.3)),
                                            ("clus1", (0.5, 3.3)), ("clus1", (0.75, 3.2))])
@pytest.mark.parametrize("method", ALL_METHODS)
def test_every_method_meets_the_bounds_or_says_it_did_not(api, design, bounds, method):
    frames, targets = api
    targets = {m: targets[m] for m in MARGINS}
    frame = frames[design]
    kwargs = dict(TIGHT)
    res = quiet_calibrate(frame, targets, weights="pw", method=method, bounds=bounds, bounds_on="initial",
                          **kwargs)
    check_honest(res, frame, targets, bounds, MARGINS)
    X = design_matrix(frame, MARGINS)
    if not g_box_feasible(X, frame["pw"].to_numpy(float), totals_of(targets), *bounds):
        assert not res.converged  # no weights can: no method may claim it


@pytest.mark.parametrize("method", ALL_METHODS)
def test_synthetic_every_method_against_the_newton_reference(method):
    """Initial weights that differ inside every cell: the cell engine's boxes
    are exact, so the KL family gives the truncated-exponential point of the
    respondents, greg the truncated linear one, logit R's logit."""
    frame, targets = synthetic()
    bounds = (0.55, 1.6)
    margins = ["a", "b", "c"]
    X = design_matrix(frame, margins)
    d = frame["d"].to_numpy(float)
    T = totals_of(targets, margins)
    res = quiet_calibrate(frame, targets, weights="d", method=method, bounds=bounds, bounds_on="initial", **TIGHT)
    check_honest(res, frame, targets, bounds, margins)
    calfun = {"greg": "linear", "logit": "logit"}.get(method, "raking")
    reference = newton_reference(X, d, T, calfun, *bounds)
    g_ref = reference / d
    if calfun != "logit":  # the logit form keeps every g strictly inside
        assert np.count_nonzero((g_ref <= bounds[0] * (1 + 1e-9)) | (g_ref >= bounds[1] * (1 - 1e-9))) > 0
    if method in KL_FAMILY + ["greg", "logit", "auto"]:
        assert res.converged, res.message
        assert np.abs(np.asarray(res.weights, float) / reference - 1).max() < 1e-8


def test_bounds_that_cannot_average_the_total_are_refused():
    """The ratios average T / sum(d): bounds that leave it out are refused
    before any computation, naming it."""
    frame, targets = synthetic()
    mean_ratio = 10000 / frame["d"].sum()
    with pytest.raises(tallowmere.CalibrationInputError, match="ratios average"):
        tallowmere.calibrate(frame, targets, weights="d", bounds=(mean_ratio * 1.01, mean_ratio * 3),
                             bounds_on="initial")
    with pytest.raises(tallowmere.CalibrationInputError, match="bounds_on"):
        tallowmere.calibrate(frame, targets, weights="d", bounds=(0.5, 2), bounds_on="design")


# --- properties


@pytest.mark.parametrize("method", KL_FAMILY + ["greg", "logit"])
def test_scaling_the_initial_weights_changes_nothing(method):
    """Shares as targets keep the initial total: weights from c d are c times
    those from d, whatever c; the module's own call returns the same weights
    (at total n) for both."""
    frame, targets = synthetic(seed=5)
    shares = {m: {k: v / sum(t.values()) for k, v in t.items()} for m, t in targets.items()}
    base = quiet_calibrate(frame, shares, weights="d", method=method, bounds=(0.55, 1.6), bounds_on="initial",
                           **TIGHT)
    assert base.converged, base.message
    for c in (1e-3, 7.0, 1e4):
        scaled = frame.assign(d=frame["d"] * c)
        res = quiet_calibrate(scaled, shares, weights="d", method=method, bounds=(0.55, 1.6),
                              bounds_on="initial", **TIGHT)
        assert res.converged
        np.testing.assert_allclose(np.asarray(res.weights, float) / c, np.asarray(base.weights, float),
                                   rtol=1e-10)


@pytest.mark.parametrize("method", KL_FAMILY)
def test_row_order_changes_nothing(method):
    frame, targets = synthetic(seed=7)
    base = quiet_calibrate(frame, targets, weights="d", method=method, bounds=(0.55, 1.6), bounds_on="initial",
                           **TIGHT)
    order = np.random.default_rng(1).permutation(len(frame))
    res = quiet_calibrate(frame.iloc[order].reset_index(drop=True), targets, weights="d", method=method,
                          bounds=(0.55, 1.6), bounds_on="initial", **TIGHT)
    assert base.converged and res.converged
    np.testing.assert_allclose(np.asarray(res.weights, float), np.asarray(base.weights, float)[order],
                               rtol=1e-10)


def test_mean_bounds_stay_what_they_were():
    """bounds_on="mean" (the default) bounds w / mean(w): the same weights as
    before this setting existed, and not those of bounds on the initial weight."""
    frame, targets = synthetic()
    default = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6))
    mean = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6), bounds_on="mean")
    initial = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6),
                              bounds_on="initial")
    assert np.array_equal(np.asarray(default.weights), np.asarray(mean.weights))
    assert not np.allclose(np.asarray(initial.weights), np.asarray(mean.weights))
    assert "x mean weight" in mean.summary() and "x initial weight" in initial.summary()


# --- the report and the diagnosis


def test_report_and_diagnosis_count_in_ratios_to_the_initial_weight():
    frame, targets = synthetic()
    res = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6), bounds_on="initial")
    g = np.asarray(res.weights, float) / frame["d"].to_numpy(float)
    at_lo, at_hi = res.bound_counts()
    assert at_lo == np.count_nonzero(g <= 0.55 * (1 + 1e-6))
    assert at_hi == np.count_nonzero(g >= 1.6 * (1 - 1e-6))
    assert at_lo + at_hi > 0
    assert "bounds [0.55, 1.6] x initial weight" in res.summary()
    # A category that cannot reach its target with every g in the box: named,
    # its reach computed from the initial weights (checked here by hand).
    tight = {**targets, "b": {"x": 8000, "y": 2000}}
    with pytest.warns(tallowmere.CalibrationWarning):
        bad = tallowmere.calibrate(frame, tight, weights="d", method="greg", bounds=(0.8, 1.25),
                                   bounds_on="initial")
    assert not bad.converged
    d = frame["d"].to_numpy(float)
    dx = d[(frame["b"] == "x").to_numpy()].sum()
    dy = d.sum() - dx
    # The largest share of b = x with g in [0.8, 1.25] and the weights at total T.
    T = 10000.0
    most = min(1.25 * dx, T - 0.8 * dy) / T
    assert most < 0.8
    line = next(s for s in bad.diagnosis if s.startswith("b = x"))
    assert f"at most {100 * most:.0f} %" in line and "w / d" in line


# --- cells, DuckDB and the command line


def cells_of(frame, margins, weight="d"):
    grouped = frame.groupby(margins, as_index=False).agg(n=(weight, "size"), w=(weight, "sum"))
    return grouped


@pytest.mark.parametrize("method", KL_FAMILY + ["greg", "logit", "newton_kl", "auto"])
def test_cells_give_the_weights_of_the_respondents(method):
    """The cells of respondents whose initial weights differ: factor x initial
    weight equals calibrate's weights (bounds on the factor are exact)."""
    frame, targets = synthetic()
    margins = ["a", "b", "c"]
    cells = cells_of(frame, margins)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        cres = tallowmere.calibrate_cells(cells, targets, method=method, bounds=(0.55, 1.6), bounds_on="initial",
                                          **TIGHT)
    res = quiet_calibrate(frame, targets, weights="d", method=method, bounds=(0.55, 1.6), bounds_on="initial",
                          **TIGHT)
    assert cres.status == res.status
    factor = frame.merge(cells.assign(f=np.asarray(cres.factors, float)), on=margins, how="left")["f"]
    w = frame["d"].to_numpy(float) * factor.to_numpy(float)
    if res.converged:
        np.testing.assert_allclose(w, np.asarray(res.weights, float), rtol=1e-8)
        f = np.asarray(cres.factors, float)
        assert f.min() >= 0.55 * (1 - 1e-9) and f.max() <= 1.6 * (1 + 1e-9)
    assert "x initial weight" in cres.summary()


def test_cells_with_counts_beyond_32_bits_take_bounds_on_the_initial_weight():
    """The counts do not enter bounds on the factor: cells of more than 2^31
    respondents are calibrated within them (bounds on the mean weight need
    the counts and are refused)."""
    frame, targets = synthetic()
    cells = cells_of(frame, ["a", "b", "c"])
    big = cells.assign(n=cells["n"] * 10_000_000)
    shares = {m: {k: v / sum(t.values()) for k, v in t.items()} for m, t in targets.items()}
    res = tallowmere.calibrate_cells(big, shares, method="raking", bounds=(0.55, 1.6), bounds_on="initial",
                                     **TIGHT)
    small = tallowmere.calibrate_cells(cells, shares, method="raking", bounds=(0.55, 1.6), bounds_on="initial",
                                       **TIGHT)
    assert res.converged
    np.testing.assert_allclose(np.asarray(res.factors, float), np.asarray(small.factors, float), rtol=1e-10)
    with pytest.raises(tallowmere.CalibrationInputError, match="32 bits"):
        tallowmere.calibrate_cells(big, shares, method="raking", bounds=(0.55, 1.6))


def test_duckdb_gives_the_weights_of_calibrate(tmp_path):
    pytest.importorskip("duckdb")
    pytest.importorskip("pyarrow")
    import tallowmere.duckdb as tdb

    frame, targets = synthetic()
    path = tmp_path / "survey.parquet"
    frame.to_parquet(path)
    out = tmp_path / "weighted.parquet"
    res = tdb.calibrate(str(path), targets, weights="d", out=str(out), method="raking", bounds=(0.55, 1.6),
                        bounds_on="initial", **TIGHT)
    ref = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6), bounds_on="initial",
                          **TIGHT)
    assert res.converged
    written = pd.read_parquet(out)
    merged = frame.assign(row=np.arange(len(frame)), w=np.asarray(ref.weights, float))
    joined = written.merge(merged, on=["a", "b", "c", "d"])
    np.testing.assert_allclose(joined["calibrated_weight"], joined["w"], rtol=1e-8)


def test_command_line_bounds_on_initial(tmp_path):
    frame, targets = synthetic()
    data = tmp_path / "survey.csv"
    frame.to_csv(data, index=False)
    tfile = tmp_path / "targets.json"
    tfile.write_text(json.dumps(targets))
    out = tmp_path / "weighted.csv"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-m", "tallowmere", str(data), "--targets", str(tfile), "--weights", "d",
                           "--method", "raking", "--bounds", "0.55", "1.6", "--bounds-on", "initial", "--report",
                           "--out", str(out)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "x initial weight" in done.stdout
    with open(out, newline="") as f:
        w = np.array([float(r["calibrated_weight"]) for r in csv.DictReader(f)])
    ref = quiet_calibrate(frame, targets, weights="d", method="raking", bounds=(0.55, 1.6), bounds_on="initial")
    np.testing.assert_allclose(w, np.asarray(ref.weights, float), rtol=1e-9)
    g = w / frame["d"].to_numpy(float)
    assert g.min() >= 0.55 * (1 - 1e-9) and g.max() <= 1.6 * (1 + 1e-9)


def test_the_module_bounds_each_ratio_scale_free():
    """The compiled module's own reading: lo <= w_i / (d_i sum(w) / sum(d)) <= hi,
    the count and the final check on the returned weights."""
    frame, targets = synthetic()
    codes, counts, shares = [], [], []
    for m in ["a", "b", "c"]:
        cats = sorted(targets[m])
        codes.append(np.array([cats.index(v) for v in frame[m]], dtype=np.int32))
        counts.append(len(cats))
        shares.append(np.array([targets[m][c] / sum(targets[m].values()) for c in cats]))
    d = frame["d"].to_numpy(float)
    lo, hi = 0.7, 1.6  # binding on the unbounded point, whose ratios span about 0.66 to 2.2
    for mode, expect_inside in ((1, True), (0, False)):
        params = dict(algorithm=_tallowmere.methods["raking"], min_weight=lo, max_weight=hi, bounds_mode=1,
                      bounds_on=mode, tol_abs=1e-12)
        status, w, info = _tallowmere.calibrate(len(d), 3, d.copy(), codes, counts, shares, params)
        w = np.asarray(w, float)
        ratio = w / (d * w.sum() / d.sum())
        inside = ratio.min() >= lo * (1 - 1e-12) and ratio.max() <= hi * (1 + 1e-12)
        assert inside == expect_inside
        if mode == 1:
            assert status == 0 and info["n_bounds_violated"] == 0
    # newton_kl does not bound: the unbounded KL point (the NumPy reference),
    # its ratios outside an upper bound that a few of them pass counted, and
    # with the bounds enforced no status 0.
    X = design_matrix(frame, ["a", "b", "c"])
    free = newton_reference(X, d, totals_of(targets, ["a", "b", "c"]), "raking", 0.0, np.inf)
    free_ratio = free / (d * free.sum() / d.sum())
    hi = float(np.quantile(free_ratio, 0.98))
    for mode in (0, 1):
        params = dict(algorithm=_tallowmere.methods["newton_kl"], min_weight=0.0, max_weight=hi, bounds_on=1,
                      bounds_mode=mode, tol_abs=1e-12)
        status, w, info = _tallowmere.calibrate(len(d), 3, d.copy(), codes, counts, shares, params)
        w = np.asarray(w, float)
        np.testing.assert_allclose(w * free.sum() / w.sum(), free, rtol=1e-9)
        ratio = w / (d * w.sum() / d.sum())
        outside = np.count_nonzero(ratio > hi * (1 + 1e-12))
        assert outside > 0 and info["n_bounds_violated"] == outside
        assert (status == 0) == (mode == 0)
