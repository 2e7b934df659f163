"""Numeric auxiliaries (a population total of a numeric column besides the
category margins) against R survey's calibrate, run beside the tests on the
api samples from their design weights, and against an independent NumPy
Newton on the calibration equations with R's g-functions. R's bounds are on
g = w / d, which is the module's bounds_on=1 (ratios to the initial weight
brought to the returned total) with the bounds times sum(d) / N."""

import csv
import io
import math

import numpy as np
import pytest

import _tallowmere as T
from calibration_equations import calibrate_equations, design_matrix, feasible_in_box, population_totals
from r_peer import run_r_script

M = T.methods
TAKES_NUMERIC = ("greg", "raking", "newton_kl", "logit", "auto")
REFUSES_NUMERIC = ("oris", "oris_soft", "sinkhorn", "greenkhorn", "chebyshev")
STYPES = ("E", "H", "M")

# (auxiliaries, R's calfun, bounds on g or None)
R_CASES = [
    (("api99",), "linear", None),
    (("enroll",), "linear", None),
    (("api99", "enroll"), "linear", None),
    (("api99",), "raking", None),
    (("enroll",), "raking", None),
    (("api99", "enroll"), "raking", None),
    (("api99",), "logit", (0.5, 2.0)),
    (("enroll",), "logit", (0.5, 2.0)),
    (("api99",), "linear", (0.97, 1.03)),
    (("enroll",), "linear", (0.85, 1.2)),
    (("api99",), "raking", (0.97, 1.03)),
    (("enroll",), "raking", (0.85, 1.2)),
    (("api99", "enroll"), "linear", (0.85, 1.2)),
]
DATASETS = ("apistrat", "apiclus1")
# The module's methods of each R calibration function.
METHODS_OF = {"linear": ("greg",), "raking": ("raking", "newton_kl", "auto"), "logit": ("logit",)}


def case_key(dataset, aux, calfun, bounds):
    b = "none" if bounds is None else f"{bounds[0]}_{bounds[1]}"
    return f"{dataset}|{'+'.join(aux)}|{calfun}|{b}"


R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
designs <- list(
  apistrat = svydesign(id=~1, strata=~stype, weights=~pw, fpc=~fpc, data=apistrat),
  apiclus1 = svydesign(id=~dnum, weights=~pw, fpc=~fpc, data=apiclus1))
frames <- list(apistrat=apistrat, apiclus1=apiclus1)
pop_n <- table(apipop$stype)
totals <- c(api99=sum(apipop$api99), enroll=sum(apipop$enroll, na.rm=TRUE))
rows <- NULL
for (ds in names(frames)) {
  f <- frames[[ds]]
  rows <- rbind(rows, data.frame(dataset=ds, row=seq_len(nrow(f)), stype=as.character(f$stype),
                                 api99=f$api99, enroll=f$enroll, pw=f$pw))
}
write.csv(rows, file.path(out, "data.csv"), row.names=FALSE)
write.csv(data.frame(name=c(names(pop_n), names(totals)), value=c(as.numeric(pop_n), totals)),
          file.path(out, "totals.csv"), row.names=FALSE)
cases <- read.csv(file.path(out, "cases.csv"), stringsAsFactors=FALSE)
res <- NULL
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  aux <- strsplit(cs$aux, "\\+")[[1]]
  pop <- c(`(Intercept)`=sum(pop_n), stypeH=pop_n[["H"]], stypeM=pop_n[["M"]], totals[aux])
  fml <- as.formula(paste("~stype +", paste(aux, collapse=" + ")))
  bounds <- if (is.na(cs$lo)) c(-Inf, Inf) else c(cs$lo, cs$hi)
  w <- tryCatch(weights(calibrate(designs[[cs$dataset]], fml, pop, calfun=cs$calfun, bounds=bounds,
                                  epsilon=1e-13, maxit=500)),
                error=function(e) NULL, warning=function(e) NULL)
  if (!is.null(w)) res <- rbind(res, data.frame(key=cs$key, row=seq_along(w), w=as.numeric(w)))
}
write.csv(res, file.path(out, "weights.csv"), row.names=FALSE)
"""


def _read(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def r_reference(tmp_path_factory):
    """R's data, population totals and calibrated weights of every case, or skip."""
    cases = io.StringIO(newline="")
    w = csv.writer(cases)
    w.writerow(["key", "dataset", "aux", "calfun", "lo", "hi"])
    for ds in DATASETS:
        for aux, calfun, bounds in R_CASES:
            lo, hi = bounds if bounds else ("NA", "NA")
            w.writerow([case_key(ds, aux, calfun, bounds), ds, "+".join(aux), calfun, lo, hi])
    tmp = run_r_script(tmp_path_factory, R_SCRIPT, "r_numeric", inputs={"cases.csv": cases.getvalue()})
    data = _read(tmp / "data.csv")
    totals = {r["name"]: float(r["value"]) for r in _read(tmp / "totals.csv")}
    weights = {}
    for r in _read(tmp / "weights.csv"):
        weights.setdefault(r["key"], []).append(float(r["w"]))
    frames = {}
    for ds in DATASETS:
        rows = [r for r in data if r["dataset"] == ds]
        frames[ds] = {
            "stype": np.array([STYPES.index(r["stype"]) for r in rows], dtype=np.int32),
            "api99": np.array([float(r["api99"]) for r in rows]),
            "enroll": np.array([float(r["enroll"]) for r in rows]),
            "pw": np.array([float(r["pw"]) for r in rows]),
        }
    return frames, totals, {k: np.array(v) for k, v in weights.items()}


def run_native(frame, totals, aux, method, bounds, bounds_mode=None):
    """The module on one case; weights brought to the population total N."""
    d = frame["pw"]
    N = sum(totals[s] for s in STYPES)
    shares = np.array([totals[s] / N for s in STYPES])
    params = {"algorithm": M[method], "max_weight": math.inf}
    if bounds is not None:
        # R's bounds on g = w / d (w at total N): ratios to d brought to the returned total.
        ratio = d.sum() / N
        params.update(min_weight=bounds[0] * ratio, max_weight=bounds[1] * ratio, bounds_on=1,
                      bounds_mode=1 if bounds_mode is None else bounds_mode)
    status, w, res = T.calibrate(len(d), 1, d, [frame["stype"]], [3], [shares], params,
                                 numeric=[frame[a] for a in aux],
                                 numeric_means=[totals[a] / N for a in aux])
    return status, w * (N / w.sum()), res


def numpy_reference(frame, totals, aux, calfun, bounds):
    N = sum(totals[s] for s in STYPES)
    X = design_matrix([frame["stype"]], [3], [frame[a] for a in aux])
    Tv = population_totals(N, [np.array([totals[s] / N for s in STYPES])], [totals[a] for a in aux])
    L, U = bounds if bounds else (-np.inf, np.inf)
    return calibrate_equations(frame["pw"], X, Tv, calfun, L, U)


CASES = [(ds, aux, calfun, bounds, method)
         for ds in DATASETS for aux, calfun, bounds in R_CASES for method in METHODS_OF[calfun]]


@pytest.mark.parametrize("dataset, aux, calfun, bounds, method", CASES,
                         ids=[f"{c[0]}-{'+'.join(c[1])}-{c[2]}-{c[3]}-{c[4]}" for c in CASES])
def test_matches_r_survey_and_the_calibration_equations(r_reference, dataset, aux, calfun, bounds, method):
    frames, totals, r_weights = r_reference
    frame = frames[dataset]
    status, w, res = run_native(frame, totals, aux, method, bounds)
    ref = numpy_reference(frame, totals, aux, calfun, bounds)
    r = r_weights.get(case_key(dataset, aux, calfun, bounds))
    if r is None and ref is None:
        # Neither R nor the plain Newton reach the equations: when a linear
        # programme finds no weights in the box either, the module proves it
        # (status 2) and says so.
        pytest.importorskip("scipy")
        assert bounds is not None
        N = sum(totals[s] for s in STYPES)
        X = design_matrix([frame["stype"]], [3], [frame[a] for a in aux])
        Tv = population_totals(N, [np.array([totals[s] / N for s in STYPES])], [totals[a] for a in aux])
        assert not feasible_in_box(frame["pw"], X, Tv, *bounds)
        assert status == 2 and "infeasible" in res["message"], res["message"]
        return
    assert status == 0, res["message"]
    assert "Newton steps" in res["message"]  # the solver's own convergence, not a rescue
    if bounds is not None and ref is not None:
        # The linear programme agrees that the box holds a solution.
        N = sum(totals[s] for s in STYPES)
        X = design_matrix([frame["stype"]], [3], [frame[a] for a in aux])
        Tv = population_totals(N, [np.array([totals[s] / N for s in STYPES])], [totals[a] for a in aux])
        assert feasible_in_box(frame["pw"], X, Tv, *bounds)
    for other in (r, ref):
        if other is not None:
            np.testing.assert_allclose(w, other, rtol=1e-8, atol=0)
    assert _meets(frame, totals, aux, w, bounds)


def _meets(frame, totals, aux, w, bounds, tol=1e-8):
    """The weights (at total N) meet the stype counts and the numeric totals,
    and lie inside the bounds on g = w / d."""
    N = sum(totals[s] for s in STYPES)
    counts = np.bincount(frame["stype"], weights=w, minlength=3)
    ok = np.allclose(counts, [totals[s] for s in STYPES], rtol=tol, atol=0)
    for a in aux:
        ok &= abs(np.dot(w, frame[a]) - totals[a]) <= tol * np.dot(w, np.abs(frame[a]))
    if bounds is not None:
        g = w / frame["pw"]
        ok &= bool(np.all(g >= bounds[0] * (1 - 1e-10)) and np.all(g <= bounds[1] * (1 + 1e-10)))
    return bool(ok) and abs(w.sum() - N) <= 1e-9 * N


@pytest.mark.parametrize("method", REFUSES_NUMERIC)
def test_methods_without_a_numeric_row_refuse_and_name_those_with_one(method):
    rng = np.random.default_rng(5)
    n = 300
    codes = rng.integers(0, 3, n).astype(np.int32)
    w0 = rng.uniform(0.5, 2.0, n)
    x = rng.uniform(0, 10, n)
    status, w, res = T.calibrate(n, 1, w0, [codes], [3], [np.array([0.3, 0.3, 0.4])],
                                 {"algorithm": M[method]}, numeric=[x], numeric_means=[5.0])
    assert status == 3
    for name in ("greg", "raking", "newton_kl", "logit"):
        assert name in res["message"]
    np.testing.assert_array_equal(w, w0)


def test_auto_takes_the_kullback_leibler_distance_and_says_so():
    rng = np.random.default_rng(6)
    n = 400
    codes = [rng.integers(0, 3, n).astype(np.int32), rng.integers(0, 2, n).astype(np.int32)]
    targets = [np.array([0.3, 0.3, 0.4]), np.array([0.45, 0.55])]
    w0 = rng.uniform(0.5, 2.0, n)
    x = rng.gamma(2.0, 3.0, n)
    m = 1.05 * np.dot(w0, x) / w0.sum()
    status, w, res = T.calibrate(n, 2, w0, codes, [3, 2], targets, {"algorithm": 0},
                                 numeric=[x], numeric_means=[m])
    assert status == 0 and "raking" in res["message"] and "Kullback" in res["message"]
    X = design_matrix(codes, [3, 2], [x])
    Tv = population_totals(n, targets, [m * n])
    ref = calibrate_equations(w0 * n / w0.sum(), X, Tv, "raking")
    np.testing.assert_allclose(w, ref, rtol=1e-9)


@pytest.mark.parametrize("column, message", [
    (np.zeros(50), "zero for every respondent"),
    (np.r_[np.ones(49), np.nan], "not finite"),
    (np.r_[np.ones(49), np.inf], "not finite"),
])
def test_numeric_columns_that_cannot_be_met_are_refused(column, message):
    codes = (np.arange(50) % 2).astype(np.int32)
    w0 = np.ones(50)
    status, w, res = T.calibrate(50, 1, w0, [codes], [2], [np.array([0.5, 0.5])], {"algorithm": M["greg"]},
                                 numeric=[column], numeric_means=[1.0])
    assert status == 3 and message in res["message"]
    np.testing.assert_array_equal(w, w0)


def test_out_of_reach_total_is_reported_not_claimed():
    """A mean above every value of the column: no weights meet it, and the
    dual's certificate says so (status 2) for each distance."""
    rng = np.random.default_rng(7)
    n = 200
    codes = rng.integers(0, 2, n).astype(np.int32)
    x = rng.uniform(0, 1, n)
    for method, extra in (("greg", {}), ("raking", {}), ("logit", {"min_weight": 0.2, "max_weight": 3.0})):
        params = {"algorithm": M[method], "max_weight": math.inf, **extra}
        status, w, res = T.calibrate(n, 1, np.ones(n), [codes], [2], [np.array([0.5, 0.5])], params,
                                     numeric=[x], numeric_means=[1.5])
        assert status in (2, 5), (method, res["message"])
        assert status == 2, res["message"]
        assert "infeasible" in res["message"]
