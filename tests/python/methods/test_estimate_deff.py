"""Design effects of the estimates against R survey, run as a peer (skipped
without Rscript and the survey package): svymean and svytotal (deff = TRUE
and deff = "replace") of a numeric column and of the categories of a
category column, over the whole sample and per domain (svyby), on
calibrate()d designs of apistrat (strata with fpc, and no design), apiclus1
(PSUs with and without fpc) and the bundled example survey (its base
weights, and the same weights rescaled to a mean of 1).

R's design effect without replacement compares with a simple random sample
from a population of the weights' total (the domain's, in a domain); where
that total is at most the respondents R gives NA for a mean and a negative
number or a huge one for a total, and tallowmere gives NaN with a warning
for both; the test decides from the weights themselves which rows those
are. Estimates to 1e-9 and standard errors to 1e-7 relative, so that both
sides have the same design; design effects to 1e-7 relative."""

import json
import math
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import tallowmere

pd = pytest.importorskip("pandas")

EXAMPLES = Path(__file__).resolve().parents[3] / "examples"

# key: (data, design, calibration margins, calfun, weights, numeric y, category y, domains)
CASES = {
    "strat_fpc_raking": ("strat", "strat_fpc", ["stype", "sch.wide"], "raking", "pw", "api00", "yr.rnd", "awards"),
    "strat_none_linear": ("strat", "none", ["stype", "sch.wide"], "linear", "pw", "api00", "yr.rnd", "awards"),
    "clus1_fpc_linear": ("clus1", "clus_fpc", ["stype"], "linear", "pw", "api00", "yr.rnd", "awards"),
    "clus1_nofpc_raking": ("clus1", "clus_nofpc", ["stype", "sch.wide"], "raking", "pw", "api00", "awards",
                           "yr.rnd"),
    "survey_base": ("survey", "none", ["sex", "age_group", "region", "education", "urban"], "raking",
                    "base_weight", "base_weight", "urban", "sex"),
    "survey_rescaled": ("survey", "none", ["sex", "age_group", "region", "education", "urban"], "raking",
                        "mean_one", "base_weight", "education", "sex"),
}
DESIGNS = {"strat_fpc": dict(strata="stype", fpc="fpc"), "none": {},
           "clus_fpc": dict(psu="dnum", fpc="fpc"), "clus_nofpc": dict(psu="dnum")}
METHODS = {"linear": "greg", "raking": "raking"}
MODES = {"TRUE": True, "replace": "replace"}

R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
args <- commandArgs(TRUE); out <- args[1]
survey <- read.csv(args[2], stringsAsFactors = TRUE)
survey$mean_one <- survey$base_weight / mean(survey$base_weight)
frames <- list(strat = apistrat, clus1 = apiclus1, survey = survey)
shares <- read.csv(file.path(out, "shares.csv"), stringsAsFactors = FALSE)
cases <- read.csv(file.path(out, "cases.csv"), stringsAsFactors = FALSE)
rows <- list()
add <- function(...) rows[[length(rows) + 1]] <<- data.frame(...)
population <- function(data, f, margins, weights) {
  if (!identical(data, "survey")) return(colSums(model.matrix(f, apipop)))
  N <- sum(frames$survey[[weights]])
  pop <- c("(Intercept)" = N)
  for (m in margins) for (l in levels(frames$survey[[m]])[-1])
    pop[paste0(m, l)] <- N * shares$share[shares$margin == m & shares$category == l]
  pop[colnames(model.matrix(f, frames$survey))]
}
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  frame <- frames[[cs$data]]
  w <- as.formula(paste("~", cs$weights))
  d <- switch(cs$design,
              strat_fpc = svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = w, data = frame),
              none = svydesign(id = ~1, weights = w, data = frame),
              clus_fpc = svydesign(id = ~dnum, fpc = ~fpc, weights = w, data = frame),
              clus_nofpc = svydesign(id = ~dnum, weights = w, data = frame))
  margins <- strsplit(cs$margins, "+", fixed = TRUE)[[1]]
  f <- as.formula(paste("~", cs$margins))
  cal <- calibrate(d, f, population(cs$data, f, margins, cs$weights), calfun = cs$calfun, maxit = 500,
                   epsilon = 1e-13)
  for (mode in c("TRUE", "replace")) {
    deff <- if (mode == "TRUE") TRUE else "replace"
    for (stat in c("mean", "total")) {
      fun <- if (stat == "mean") svymean else svytotal
      for (y in c(cs$numeric, cs$category)) {
        e <- suppressWarnings(fun(as.formula(paste("~", y)), cal, deff = deff))
        add(key = cs$key, mode = mode, stat = stat, y = y, domain = "", level = sub(paste0("^", y), "", names(coef(e))),
            estimate = as.numeric(coef(e)), se = as.numeric(SE(e)),
            deff = diag(as.matrix(unclass(attr(e, "deff")))))
        e <- suppressWarnings(svyby(as.formula(paste("~", y)), as.formula(paste("~", cs$by)), cal, fun,
                                    deff = deff))
        values <- setdiff(names(e), c(cs$by, grep("^(se|DEff)", names(e), value = TRUE)))
        for (v in values) {
          se <- if ("se" %in% names(e)) "se" else paste0("se.", v)
          add(key = cs$key, mode = mode, stat = stat, y = y, domain = as.character(e[[cs$by]]),
              level = sub(paste0("^", y), "", v), estimate = e[[v]], se = e[[se]],
              deff = e[[grep("^DEff", names(e), value = TRUE)[match(v, values)]]])
        }
      }
    }
  }
}
write.csv(do.call(rbind, rows), file.path(out, "deff.csv"), row.names = FALSE)
write.csv(apistrat, file.path(out, "strat.csv"), row.names = FALSE)
write.csv(apiclus1, file.path(out, "clus1.csv"), row.names = FALSE)
write.csv(apipop, file.path(out, "pop.csv"), row.names = FALSE)
"""


def r_available():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "suppressMessages(library(survey))"],
                          capture_output=True).returncode == 0


def survey_frame():
    frame = pd.read_csv(EXAMPLES / "survey.csv")
    frame["mean_one"] = frame["base_weight"] / frame["base_weight"].mean()
    return frame


@pytest.fixture(scope="module")
def r_deff(tmp_path_factory):
    """The data as R has them, the population of the api cases and R's
    estimates, standard errors and design effects of every case."""
    if not r_available():
        pytest.skip("Rscript with the survey package is not installed")
    folder = tmp_path_factory.mktemp("r_deff")
    targets = json.loads((EXAMPLES / "targets.json").read_text())
    pd.DataFrame([{"margin": m, "category": c, "share": s} for m, cats in targets.items()
                  for c, s in cats.items()]).to_csv(folder / "shares.csv", index=False)
    pd.DataFrame([{"key": k, "data": c[0], "design": c[1], "margins": "+".join(c[2]), "calfun": c[3],
                   "weights": c[4], "numeric": c[5], "category": c[6], "by": c[7]}
                  for k, c in CASES.items()]).to_csv(folder / "cases.csv", index=False)
    (folder / "deff.R").write_text(R_SCRIPT)
    done = subprocess.run(["Rscript", str(folder / "deff.R"), str(folder), str(EXAMPLES / "survey.csv")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    frames = {"strat": pd.read_csv(folder / "strat.csv"), "clus1": pd.read_csv(folder / "clus1.csv"),
              "survey": survey_frame()}
    want = pd.read_csv(folder / "deff.csv", keep_default_na=False, na_values=["NA"])
    return frames, pd.read_csv(folder / "pop.csv"), targets, want


def calibrated(r_deff, key):
    frames, pop, shares, _ = r_deff
    data, design, margins, calfun, weights = CASES[key][:5]
    frame = frames[data]
    targets = shares if data == "survey" else {m: {k: int(v) for k, v in pop[m].value_counts().items()}
                                               for m in margins}
    res = tallowmere.calibrate(frame, targets, weights=weights, method=METHODS[calfun], tol_abs=1e-13,
                               **DESIGNS[design])
    assert res.converged, res.message
    return frame, res


def ours(res, stat, y, by, mode):
    """Our rows as (domain, level) -> (estimate, se, deff), and the warnings."""
    fun = res.mean if stat == "mean" else res.total
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", tallowmere.CalibrationWarning)
        got = fun(y, by=by, deff=MODES[mode])
    if hasattr(got, "estimate"):
        rows = {("", ""): (got.estimate, got.se, got.deff)}
    else:
        value = "proportion" if "proportion" in got else stat if stat in got else "total"
        category = next((c for c in got.columns if c not in (by, value, "se", "deff", "respondents")
                         and not c.startswith("ci_")), None)
        rows = {(str(r[by]) if by else "", str(r[category]) if category else ""): (r[value], r["se"], r["deff"])
                for _, r in got.iterrows()}
    return rows, [str(w.message) for w in caught]


def close(got, want, rel):
    return abs(got - want) <= rel * abs(want)


@pytest.mark.parametrize("mode", list(MODES))
@pytest.mark.parametrize("stat", ["mean", "total"])
@pytest.mark.parametrize("key", list(CASES))
def test_design_effects_equal_r(r_deff, key, stat, mode):
    """Whole-sample and domain design effects of a numeric column and of a
    category column's categories equal R's; without replacement, a domain
    whose weights total at most its respondents has NaN and a warning."""
    frame, res = calibrated(r_deff, key)
    want_all = r_deff[3]
    numeric, category, by = CASES[key][5:8]
    w = np.asarray(res.weights, dtype=np.float64)
    for y in (numeric, category):
        for domain in (None, by):
            got, caught = ours(res, stat, y, domain, mode)
            want = want_all[(want_all.key == key) & (want_all["mode"] == mode) & (want_all.stat == stat)
                            & (want_all.y == y) & ((want_all.domain != "") == (domain is not None))]
            assert len(want) == len(got), (y, domain, sorted(got))
            short = []
            for _, r in want.iterrows():
                estimate, se, deff = got[(str(r.domain), str(r.level))]
                assert close(estimate, r.estimate, 1e-9), (y, r.domain, r.level, estimate, r.estimate)
                assert close(se, r.se, 1e-7) or abs(se - r.se) < 1e-12 * abs(estimate), (y, r.domain, se, r.se)
                inside = (frame[domain].astype(str) == r.domain).to_numpy() if domain else np.ones(len(w), bool)
                no_population = mode == "TRUE" and w[inside].sum() <= inside.sum() * (1 + 1e-9)
                if no_population:
                    assert math.isnan(deff), (y, r.domain, r.level, deff, r.deff)
                    assert stat == "total" or math.isnan(r.deff)
                    short.append(r.domain)
                elif se < 1e-12 * abs(estimate):  # a calibrated share: no variance, R's deff 0 or NaN
                    assert abs(deff) < 1e-20 or math.isnan(deff), (y, r.domain, r.level, deff)
                else:
                    assert close(deff, r.deff, 1e-7), (y, r.domain, r.level, deff, r.deff)
            assert bool(short) == any("the design effect is NaN" in m for m in caught), caught
            for label in set(short):
                assert any(label in m for m in caught), (label, caught)


def example(weights):
    """The example survey calibrated by raking to its targets from `weights`."""
    frame = survey_frame()
    targets = json.loads((EXAMPLES / "targets.json").read_text())
    res = tallowmere.calibrate(frame, targets, weights=weights, method="raking", tol_abs=1e-13)
    assert res.converged, res.message
    return frame, res


def test_weights_of_mean_one_have_a_design_effect_with_replacement_only():
    """On weights of mean 1 the design effect without replacement has no
    value (and says why), the one with replacement has: the variance over
    the one of simple random sampling with replacement, the weighted
    variance of y (times n / (n - 1)) over n, computed here."""
    frame, res = example("mean_one")
    with pytest.warns(tallowmere.CalibrationWarning, match="rescaled.*deff='replace'"):
        assert math.isnan(res.mean("base_weight").deff)
    w = np.asarray(res.weights)
    y = frame["base_weight"].to_numpy(float)
    n = len(y)
    s2 = float(np.cov(y, aweights=w, bias=True)) * n / (n - 1)
    for got, scale in ((res.mean("base_weight", deff="replace"), 1.0),
                       (res.total("base_weight", deff="replace"), w.sum() ** 2)):
        assert got.deff == pytest.approx(got.se ** 2 / (s2 / n * scale), rel=1e-12)
        assert 0.5 < got.deff < 2.0


@pytest.mark.parametrize("deff", [False, "with", "REPLACE", 1])
def test_an_unknown_deff_is_refused(deff):
    _, res = example("base_weight")
    with pytest.raises(ValueError, match="deff must be True"):
        res.mean("base_weight", deff=deff)
