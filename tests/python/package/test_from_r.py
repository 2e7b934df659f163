"""The page "From R survey" (docs/from_r.md) holds: each R call it shows
and its tallowmere equivalent, both run here on R's api data, give the same
numbers. R survey is run as a peer (Rscript with the survey package; the
test is skipped without them): weights and estimates to 1e-9, standard
errors to 1e-7, relative.

The cases, as on the page: svydesign with strata and fpc (and with clusters);
calibrate with calfun "linear", "raking" and "logit" and with bounds;
aggregate.stage = 1; rake; postStratify; as.svrepdesign + calibrate; and on
each design svymean, svytotal and svyby, and svymean of a factor;
trimWeights (once and strict) and calibrate(trim=) beside tallowmere.trim."""

import warnings

import numpy as np
import pytest

import tallowmere
from r_peer import api_frames, read_r, run_r_script

pd = pytest.importorskip("pandas")

BOUNDS = (0.81, 1.07)
R_SCRIPT = r"""
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]
pop <- c(`(Intercept)` = 6194, stypeH = 755, stypeM = 1018, sch.wideYes = 5122, awardsYes = 4167)
tab <- function(v) { t <- table(apipop[[v]]); d <- data.frame(names(t), as.vector(t)); names(d) <- c(v, "Freq"); d }
tight <- list(epsilon = 1e-13, maxit = 500)
dstrat <- svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat)
dclus1 <- svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1)
designs <- list(
  linear = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "linear"),
  raking = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "raking", epsilon = 1e-13, maxit = 500),
  logit = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "logit", bounds = c(0.81, 1.07),
                    epsilon = 1e-13, maxit = 500),
  linear_bounds = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "linear", bounds = c(0.81, 1.07),
                            epsilon = 1e-13, maxit = 500),
  rake = rake(dstrat, list(~stype, ~sch.wide, ~awards), list(tab("stype"), tab("sch.wide"), tab("awards")),
              control = list(maxit = 500, epsilon = 1e-10)),
  poststratify = postStratify(dstrat, ~sch.wide, tab("sch.wide")),
  cluster = calibrate(dclus1, ~stype, pop[1:3], aggregate.stage = 1),
  replicates = calibrate(as.svrepdesign(dclus1, type = "JK1"), ~stype, pop[1:3])
)
rows <- list()
put <- function(case, stat, value) rows[[length(rows) + 1]] <<- data.frame(case = case, stat = stat, value = unname(value))
for (case in names(designs)) {
  d <- designs[[case]]
  m <- svymean(~api00, d); put(case, "mean", coef(m)); put(case, "mean_se", SE(m))
  t <- svytotal(~enroll, d); put(case, "total", coef(t)); put(case, "total_se", SE(t))
  a <- svymean(~both, d); put(case, "both_Yes", coef(a)["bothYes"]); put(case, "both_Yes_se", SE(a)[names(coef(a)) == "bothYes"])
  b <- svyby(~api00, ~stype, d, svymean)
  for (i in seq_len(nrow(b))) { put(case, paste0("by_", b$stype[i]), b$api00[i]); put(case, paste0("by_se_", b$stype[i]), SE(b)[i]) }
  w <- weights(d, "sampling")
  write.csv(data.frame(w = w), file.path(out, paste0("weights_", case, ".csv")), row.names = FALSE)
}
trims <- list(trim_once = trimWeights(designs$linear, lower = 20, upper = 44),
              trim_strict = trimWeights(designs$linear, lower = 20, upper = 44, strict = TRUE),
              trim_g = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "raking", trim = c(0.85, 1.05),
                                 epsilon = 1e-13, maxit = 500),
              recalibrate = calibrate(dstrat, ~stype + sch.wide + awards, pop, calfun = "linear",
                                      bounds = c(13, 46), bounds.const = TRUE, epsilon = 1e-13, maxit = 500))
for (case in names(trims))
  write.csv(data.frame(w = weights(trims[[case]])), file.path(out, paste0("weights_", case, ".csv")), row.names = FALSE)
rep <- as.svrepdesign(dclus1, type = "JK1")
reps <- weights(rep, "replication")
colnames(reps) <- paste0("rep", seq_len(ncol(reps)))
write.csv(reps, file.path(out, "replicates.csv"), row.names = FALSE)
put("replicates", "scale", rep$scale)
write.csv(do.call(rbind, rows), file.path(out, "r.csv"), row.names = FALSE)
"""


@pytest.fixture(scope="module")
def r(tmp_path_factory):
    folder = run_r_script(tmp_path_factory, R_SCRIPT, "from-r", export_api=True)
    read = lambda name: read_r(folder, name, keep_default_na=False, na_values=["NA"])  # noqa: E731
    values = read("r.csv")
    return {
        "numbers": {(c, s): v for c, s, v in values.itertuples(index=False)},
        "weights": {case: read(f"weights_{case}.csv")["w"].to_numpy() for case in [*CASES, *TRIMS]},
        "replicates": read("replicates.csv"),
        **api_frames(folder, keep_default_na=False, na_values=["NA"]),
    }


def counts(pop, *columns):
    return {c: {k: int(v) for k, v in pop[c].value_counts().items()} for c in columns}


# Each case: the tallowmere side of the page's R call, from the api tables.
def linear(r):
    return tallowmere.calibrate(r["apistrat"], counts(r["apipop"], "stype", "sch.wide", "awards"), weights="pw",
                                method="greg", strata="stype", fpc="fpc")


def raking(r):
    return tallowmere.calibrate(r["apistrat"], counts(r["apipop"], "stype", "sch.wide", "awards"), weights="pw",
                                method="raking", strata="stype", fpc="fpc", tol_abs=1e-14)


def logit(r):
    return tallowmere.calibrate(r["apistrat"], counts(r["apipop"], "stype", "sch.wide", "awards"), weights="pw",
                                method="logit", bounds=BOUNDS, bounds_on="initial", strata="stype", fpc="fpc",
                                tol_abs=1e-14)


def linear_bounds(r):
    return tallowmere.calibrate(r["apistrat"], counts(r["apipop"], "stype", "sch.wide", "awards"), weights="pw",
                                method="greg", bounds=BOUNDS, bounds_on="initial", strata="stype", fpc="fpc")


def poststratify(r):
    return tallowmere.calibrate(r["apistrat"], counts(r["apipop"], "sch.wide"), weights="pw", method="greg",
                                strata="stype", fpc="fpc")


def cluster(r):
    return tallowmere.calibrate(r["apiclus1"], counts(r["apipop"], "stype"), weights="pw", method="greg",
                                cluster="dnum", psu="dnum", fpc="fpc")


def replicates(r):
    frame = pd.concat([r["apiclus1"], r["replicates"]], axis=1)
    return tallowmere.calibrate(frame, counts(r["apipop"], "stype"), weights="pw", method="greg",
                                replicates=list(r["replicates"].columns),
                                replicate_scale=r["numbers"][("replicates", "scale")])


# rake() gives raking's weights; its standard errors come from repeated
# post-stratification, which differs from calibrate()'s linearisation (the
# page says so), so only its weights and estimates are compared.
CASES = {"linear": linear, "raking": raking, "logit": logit, "linear_bounds": linear_bounds,
         "rake": raking, "poststratify": poststratify, "cluster": cluster, "replicates": replicates}
WITHOUT_R_SE = {"rake"}


def close(got, want, rel):
    assert got == pytest.approx(want, rel=rel, abs=rel * 1e-3), (got, want)


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_weights_equal_r(r, case):
    with warnings.catch_warnings():
        warnings.simplefilter("error", tallowmere.CalibrationWarning)
        result = CASES[case](r)
    assert result.converged
    np.testing.assert_allclose(result.weights.to_numpy(), r["weights"][case], rtol=1e-9, atol=0)


@pytest.mark.parametrize("case", sorted(CASES))
def test_the_estimates_and_standard_errors_equal_r(r, case):
    result = CASES[case](r)
    want = r["numbers"]
    se = case not in WITHOUT_R_SE
    mean = result.mean("api00")
    close(mean.estimate, want[(case, "mean")], 1e-9)
    total = result.total("enroll")
    close(total.estimate, want[(case, "total")], 1e-9)
    both = result.mean("both").set_index("both")
    close(both.loc["Yes", "proportion"], want[(case, "both_Yes")], 1e-9)
    by = result.mean("api00", by="stype").set_index("stype")
    for stype in ("E", "H", "M"):
        close(by.loc[stype, "mean"], want[(case, f"by_{stype}")], 1e-9)
    if se:
        close(mean.se, want[(case, "mean_se")], 1e-7)
        close(total.se, want[(case, "total_se")], 1e-7)
        close(both.loc["Yes", "se"], want[(case, "both_Yes_se")], 1e-7)
        for stype in ("E", "H", "M"):
            close(by.loc[stype, "se"], want[(case, f"by_se_{stype}")], 1e-7)


# trimWeights(calibrated, lower, upper[, strict]), calibrate(..., trim=) and
# calibrate(..., bounds =, bounds.const = TRUE) beside tallowmere.trim (the
# last with recalibrate=True): the weights (the trimmed design's estimates are
# those weights' estimates).
TRIMS = {"trim_once": lambda r: tallowmere.trim(linear(r), 20, 44),
         "trim_strict": lambda r: tallowmere.trim(linear(r), 20, 44, strict=True),
         "trim_g": lambda r: tallowmere.trim(raking(r), g=(0.85, 1.05)),
         "recalibrate": lambda r: tallowmere.trim(linear(r), 13, 46, recalibrate=True)}


@pytest.mark.parametrize("case", sorted(TRIMS))
def test_trimmed_weights_equal_r(r, case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        trimmed = TRIMS[case](r)
    np.testing.assert_allclose(np.asarray(trimmed.weights, dtype=float), r["weights"][case], rtol=1e-9, atol=0)


def test_rake_and_calibrate_raking_are_the_same_weights_in_r(r):
    """The page's claim behind the rake case: R's two raking calls agree."""
    np.testing.assert_allclose(r["weights"]["rake"], r["weights"]["raking"], rtol=1e-9)
