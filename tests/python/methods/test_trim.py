"""tallowmere.trim: weights brought within limits after a calibration.

References computed here: R survey run as a peer on apistrat calibrated to
stype and the enroll total (skipped without Rscript and the survey package)
- trimWeights(lower=, upper=, strict=) for the weights' limits,
calibrate(..., trim=c(lo, hi)) for the limits on g, and calibrate(bounds=,
bounds.const=TRUE), R's calibration within limits in the weights' units, for
recalibrate=True; small cases worked by hand for the sharing rules; and the
margins of the returned weights summed here in NumPy."""

import warnings

import numpy as np
import pytest

import tallowmere
from tallowmere import CalibrationInputError, CalibrationWarning
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

TARGETS = {"stype": {"E": 4421, "H": 755, "M": 1018}, "enroll": {"total": 3811472.0}}
TIGHT = dict(tol_abs=1e-12, inner_max_iter=5000)

# trimWeights(cal, lower, upper, strict): the column R writes, and ours
WEIGHT_CASES = [(13, 46, False), (13, 46, True), (None, 40, False), (None, 40, True), (20, None, False),
                (20, None, True)]
# calibrate(..., calfun, bounds, trim = g): our method and bounds_on="initial" bounds
G_CASES = [("raking", "raking", None, (0.8, 1.2)), ("raking", "raking", None, (0.9, 1.1)),
           ("linear", "greg", (-1e6, 1e6), (0.8, 1.2)), ("logit", "logit", (0.5, 2.0), (0.85, 1.15))]


def r_name(*parts):
    return "_".join("Inf" if p is None else f"{p:g}" if isinstance(p, (int, float)) else str(p) for p in parts)


def r_script():
    lines = [r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
d <- svydesign(id = ~1, strata = ~stype, weights = ~pw, fpc = ~fpc, data = apistrat)
pop <- c(`(Intercept)` = nrow(apipop), stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
         enroll = sum(apipop$enroll, na.rm = TRUE))
cal <- calibrate(d, ~stype + enroll, pop)
df <- data.frame(stype = as.character(apistrat$stype), enroll = apistrat$enroll, pw = weights(d),
                 cal = weights(cal))
q <- function(x) suppressMessages(x)
"""]
    for lo, hi, strict in WEIGHT_CASES:
        lines.append(f"df${r_name('w', lo, hi, strict)} <- weights(trimWeights(cal, lower = "
                     f"{'-Inf' if lo is None else lo}, upper = {'Inf' if hi is None else hi}, "
                     f"strict = {'TRUE' if strict else 'FALSE'}))")
    for calfun, _, bounds, (lo, hi) in G_CASES:
        b = "" if bounds is None else f", bounds = c({bounds[0]}, {bounds[1]})"
        fit = f"calibrate(d, ~stype + enroll, pop, calfun = '{calfun}'{b}, maxit = 500, epsilon = 1e-12"
        lines.append(f"df${r_name('fit', calfun)} <- weights(q({fit})))")
        lines.append(f"df${r_name('g', calfun, lo, hi)} <- weights(q({fit}, trim = c({lo}, {hi}))))")
    lines.append("df$linear_trim_ignored <- weights(q(calibrate(d, ~stype + enroll, pop, trim = c(0.8, 1.2))))")
    for calfun in ("linear", "raking"):
        lines.append(f"df$within_{calfun} <- weights(calibrate(d, ~stype + enroll, pop, calfun = '{calfun}', "
                     "bounds = c(13, 46), bounds.const = TRUE, maxit = 500, epsilon = 1e-12))")
    lines.append("write.csv(df, file.path(out, 'apistrat.csv'), row.names = FALSE)")
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """apistrat with R's calibrated weights and R's trimmed weights per case;
    skipped without R survey."""
    return read_r(run_r_script(tmp_path_factory, r_script(), "r_trim"), "apistrat.csv")


def calibrated(frame, method="greg", **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CalibrationWarning)
        return tallowmere.calibrate(frame[["stype", "enroll", "pw"]], TARGETS, weights="pw", method=method,
                                    **TIGHT, **kwargs)


def margins_of(frame, w):
    """The stype shares and the enroll total of weights w, summed here."""
    w = np.asarray(w, float)
    shares = {c: float(w[frame["stype"].to_numpy() == c].sum() / w.sum()) for c in ("E", "H", "M")}
    return shares, float(w @ frame["enroll"].to_numpy(float))


def kish(w):
    w = np.asarray(w, float)
    return w.size * float(w @ w) / float(w.sum()) ** 2


# --- R's trimWeights and calibrate(trim=)


@pytest.mark.parametrize("lower, upper, strict", WEIGHT_CASES)
def test_trim_equals_r_trimweights(api, lower, upper, strict):
    expected = api[r_name("w", lower, upper, strict)].to_numpy(float)
    result = calibrated(api)
    assert np.abs(np.asarray(result.weights) / api["cal"] - 1).max() < 1e-12  # the same calibration as R's
    kept = np.array(result.weights, float)
    ours = tallowmere.trim(result, lower, upper, strict=strict)
    assert np.array_equal(np.asarray(result.weights), kept)  # the calibration's weights stay
    of_r = tallowmere.trim(api["cal"], lower, upper, strict=strict)  # R's own calibrated weights
    for t in (ours, of_r):
        w = np.asarray(t.weights, float)
        assert np.abs(w / expected - 1).max() < 1e-10
        assert w.sum() == pytest.approx(api["cal"].sum(), rel=1e-13)
    lo, hi = (-np.inf if lower is None else lower), (np.inf if upper is None else upper)
    w = np.asarray(ours.weights, float)
    assert ours.outside == int(((w < lo) | (w > hi)).sum()) == int(((expected < lo) | (expected > hi)).sum())
    if strict:
        assert ours.outside == 0 and ours.passes >= 1
    assert ours.deff_before == pytest.approx(kish(api["cal"]), rel=1e-12)
    assert ours.deff_after == pytest.approx(kish(expected), rel=1e-10)
    # The report says how far each margin moved: the shares and the total summed here.
    shares, enroll = margins_of(api, expected)
    report = ours.report
    after = dict(zip(report["category"], report["after"]))
    for c, s in shares.items():
        assert after[c] == pytest.approx(s, abs=1e-12)
    assert after["total"] == pytest.approx(enroll, rel=1e-12)
    errors = [abs(s - TARGETS["stype"][c] / 6194) for c, s in shares.items()]
    errors.append(abs(enroll / TARGETS["enroll"]["total"] - 1))
    assert ours.max_error == pytest.approx(max(errors), rel=1e-9)


def test_one_pass_of_r_leaves_the_enroll_total_off_and_two_weights_outside(api):
    """What the issue reports of R: trimWeights(cal, 13, 46) once."""
    t = tallowmere.trim(calibrated(api), 13, 46)
    assert t.outside == 2 and t.passes == 1
    _, enroll = margins_of(api, t.weights)
    assert abs(enroll - TARGETS["enroll"]["total"]) > 1000
    assert "2 left outside" in repr(t)


@pytest.mark.parametrize("calfun, method, bounds, g", G_CASES)
def test_g_trim_equals_r_calibrate_trim(api, calfun, method, bounds, g):
    expected = api[r_name("g", calfun, *g)].to_numpy(float)
    fit = api[r_name("fit", calfun)].to_numpy(float)
    kwargs = {} if bounds is None or calfun == "linear" else dict(bounds=bounds, bounds_on="initial")
    result = calibrated(api, method, **kwargs)
    assert np.abs(np.asarray(result.weights) / fit - 1).max() < 1e-9  # the fit R trims
    ours = tallowmere.trim(result, g=g)
    assert np.abs(np.asarray(ours.weights) / expected - 1).max() < 1e-8
    # R's own fit trimmed by the rule: exact.
    of_r = tallowmere.trim(fit, g=g, initial=api["pw"])
    assert np.abs(np.asarray(of_r.weights) / expected - 1).max() < 1e-10
    assert np.asarray(of_r.weights).sum() == pytest.approx(fit.sum(), rel=1e-13)


def test_r_ignores_trim_for_a_linear_fit_without_bounds_and_we_apply_it(api):
    """R's calibrate(trim=) on the default linear fit returns it untrimmed;
    trim(result, g=) applies the same rule as for raking: R's numbers for
    the linear fit with (wide) bounds, which R does trim."""
    assert np.array_equal(api["linear_trim_ignored"].to_numpy(), api["cal"].to_numpy())
    ours = tallowmere.trim(calibrated(api, "greg"), g=(0.8, 1.2))
    expected = api[r_name("g", "linear", 0.8, 1.2)].to_numpy(float)
    assert np.abs(np.asarray(ours.weights) / expected - 1).max() < 1e-10
    assert not np.allclose(expected, api["cal"])


# --- recalibrate=True: the margins hold within the limits


@pytest.mark.parametrize("method, calfun", [("greg", "linear"), ("raking", "raking"), ("newton_kl", "raking"),
                                            ("auto", "raking")])
def test_recalibrate_within_weight_limits_equals_r_bounds_const(api, method, calfun):
    """calibrate within [13, 46] in the weights' units: R's bounds.const=TRUE."""
    fit = calibrated(api, method)
    t = tallowmere.trim(fit, 13, 46, recalibrate=True, **TIGHT)
    w = np.asarray(t.weights, float)
    assert t.result.converged
    assert np.abs(w / api[f"within_{calfun}"] - 1).max() < 1e-9
    assert w.min() >= 13 * (1 - 1e-9) and w.max() <= 46 * (1 + 1e-9)
    shares, enroll = margins_of(api, w)
    for c, s in shares.items():
        assert s == pytest.approx(TARGETS["stype"][c] / 6194, abs=1e-10)
    assert enroll == pytest.approx(TARGETS["enroll"]["total"], rel=1e-9)
    assert t.max_error < 1e-9 and t.outside == 0
    assert t.bounds_on == "mean" and t.bounds == pytest.approx((13 / (6194 / 200), 46 / (6194 / 200)), rel=1e-12)
    assert t.result.bounds_chosen == t.bounds
    assert t.result.deff_before == pytest.approx(kish(fit.weights), rel=1e-12)
    assert t.result.deff_after == pytest.approx(kish(w), rel=1e-12)
    assert "bounds chosen: [0.419761, 1.48531] x mean weight" in t.result.summary()
    assert "bounds chosen: [0.419761, 1.48531] x mean weight" in t.result._repr_html_()


def test_recalibrate_within_g_limits_is_the_bounded_fit(api):
    t = tallowmere.trim(calibrated(api, "raking"), g=(0.8, 1.2), recalibrate=True, **TIGHT)
    bounded = calibrated(api, "raking", bounds=(0.8, 1.2), bounds_on="initial")
    assert t.result.converged and t.bounds_on == "initial"
    assert np.abs(np.asarray(t.weights) / np.asarray(bounded.weights) - 1).max() < 1e-12
    g = np.asarray(t.weights) / api["pw"].to_numpy()
    assert g.min() >= 0.8 * (1 - 1e-9) and g.max() <= 1.2 * (1 + 1e-9)


def test_recalibrate_says_when_the_limits_cannot_hold_the_margins(api):
    with pytest.warns(CalibrationWarning, match="infeasible"):
        t = tallowmere.trim(calibrated(api), 28, 34, recalibrate=True)
    assert t.result.status == tallowmere.Status.INFEASIBLE
    assert "greg infeasible" in t.short()


# --- the sharing rules, worked by hand (no R needed)

HAND_CASES = [
    # weights, limits, strict, expected: 10 over 5 cut by 5, shared over three, 5/3 each
    ([1, 2, 3, 10], dict(upper=5), False, [1 + 5 / 3, 2 + 5 / 3, 3 + 5 / 3, 5]),
    # 1 under 2 raised by 1, taken from the other three; once, then again for strict
    ([1, 4, 4, 7], dict(lower=2, upper=6), False, [2, 4, 4, 6]),
    ([1, 3, 5, 11], dict(upper=6), False, [1 + 5 / 3, 3 + 5 / 3, 5 + 5 / 3, 6]),
    # the pass above leaves 5 + 5/3 > 6, whose cut goes to the weight at 6 too, and again: in the end
    # the two lowest take the 20 - 12 left over, 2 each
    ([1, 3, 5, 11], dict(upper=6), True, [3, 5, 6, 6]),
]


@pytest.mark.parametrize("w, lim, strict, expected", HAND_CASES)
def test_the_weights_rule_by_hand(w, lim, strict, expected):
    given = np.array(w, float)
    t = tallowmere.trim(given, **lim, strict=strict)
    assert np.asarray(t.weights) == pytest.approx(expected, rel=1e-13)
    assert np.array_equal(given, w)  # the caller's weights untouched
    assert t.report is None and np.isnan(t.max_error)


def test_the_g_rule_shares_in_proportion_to_the_initial_weights():
    w, d = np.array([1.0, 2, 3, 10]), np.array([1.0, 1, 1, 2])  # g = 1, 2, 3, 5
    t = tallowmere.trim(w, g=(0, 4), initial=d)  # cut (5 - 4) x 2 = 2 over initial weight 3
    assert np.asarray(t.weights) == pytest.approx([1 + 2 / 3, 2 + 2 / 3, 3 + 2 / 3, 8], rel=1e-14)
    assert t.trimmed == 1 and t.at_upper == 1


def test_a_series_comes_back_with_its_index_and_name():
    s = pd.Series([1.0, 2, 3, 10], index=list("abcd"), name="w")
    t = tallowmere.trim(s, upper=5)
    assert list(t.weights.index) == list("abcd") and t.weights.name == "w"


@pytest.mark.parametrize("kwargs, message", [
    (dict(lower=5, upper=2), "lower <= upper"),
    (dict(), "at least one"),
    (dict(lower=1, g=(0.5, 2)), "not both"),
    (dict(upper=0.5), "every weight is outside"),
    (dict(upper=2, strict=True), "cannot bring every weight"),
    (dict(upper=5, recalibrate=True), "needs the Result"),
    (dict(upper=5, method="raking"), "for recalibrate=True"),
    (dict(g=(0.5, 2)), "needs their initial weights"),
    (dict(g=3), r"takes \(lo, hi\)"),
])
def test_refusals(kwargs, message):
    with pytest.raises(CalibrationInputError, match=message):
        tallowmere.trim(np.array([1.0, 2, 3, 10]), **kwargs)


# --- cells: the same rules on each cell


def survey(seed=5, n=3000, equal_inside=True):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], n, p=[0.5, 0.3, 0.2]),
                          "b": rng.choice(["x", "y"], n, p=[0.7, 0.3])})
    if equal_inside:  # one initial weight per cell
        frame["d"] = frame["a"].map({"p": 1.0, "q": 2.0, "r": 3.5}) * frame["b"].map({"x": 1.0, "y": 1.5})
    else:
        frame["d"] = rng.lognormal(0.0, 0.4, n)
    targets = {"a": {"p": 0.3, "q": 0.35, "r": 0.35}, "b": {"x": 0.5, "y": 0.5}}
    return frame, targets


def cells_of(frame):
    return frame.groupby(["a", "b"], as_index=False).agg(n=("d", "size"), w=("d", "sum"))


def respondents_factor(frame, cells, factors):
    key = dict(zip(zip(cells["a"], cells["b"]), np.asarray(factors, float)))
    return np.array([key[k] for k in zip(frame["a"], frame["b"])])


@pytest.mark.parametrize("limits", [dict(lower=1.3, upper=4.0), dict(upper=3.5, strict=True)])
def test_cells_trim_every_respondent_at_its_cells_weight(limits):
    frame, targets = survey()
    cells = cells_of(frame)
    res = tallowmere.calibrate_cells(cells, targets, method="raking")
    t = tallowmere.trim(res, **limits)
    w = frame["d"].to_numpy() * respondents_factor(frame, cells, res.factors)
    expected = tallowmere.trim(w, **limits).weights  # the respondents' weights, trimmed one by one
    got = frame["d"].to_numpy() * respondents_factor(frame, cells, t.factors)
    assert np.abs(got / expected - 1).max() < 1e-12
    assert t.deff_after is None  # the cells do not hold the respondents' weights
    assert t.trimmed == int(((w < limits.get("lower", 0)) | (w > limits["upper"])).sum())  # respondents


def test_cells_g_trim_is_exact_whatever_the_initial_weights_inside():
    frame, targets = survey(equal_inside=False)
    cells = cells_of(frame)
    res = tallowmere.calibrate_cells(cells, targets, method="raking")
    f = respondents_factor(frame, cells, res.factors)
    f_sorted = np.sort(np.asarray(res.factors, float))
    lo, hi = (f_sorted[1] + f_sorted[2]) / 2, (f_sorted[-3] + f_sorted[-2]) / 2  # between two cells' factors
    t = tallowmere.trim(res, g=(lo, hi))
    d = frame["d"].to_numpy()
    expected = tallowmere.trim(d * f, g=(lo, hi), initial=d).weights
    got = d * respondents_factor(frame, cells, t.factors)
    assert np.abs(got / expected - 1).max() < 1e-12
    assert t.deff_after is None  # the cells do not hold the respondents' weights


def test_cells_recalibrate_holds_the_margins_within_the_limits():
    frame, targets = survey()
    cells = cells_of(frame)
    res = tallowmere.calibrate_cells(cells, targets, method="raking")
    mean = frame["d"].sum() / len(frame)
    assert (np.asarray(res.factors) * cells["w"] / cells["n"]).max() > 2.5 * mean  # the upper limit binds
    t = tallowmere.trim(res, 0.4 * mean, 2.5 * mean, recalibrate=True)
    assert t.result.converged
    w = frame["d"].to_numpy() * respondents_factor(frame, cells, t.factors)
    assert w.min() >= 0.4 * mean * (1 - 1e-9) and w.max() <= 2.5 * mean * (1 + 1e-9)
    for m, shares in targets.items():
        for c, s in shares.items():
            assert w[frame[m].to_numpy() == c].sum() / w.sum() == pytest.approx(s, abs=1e-9)
    assert "bounds chosen" in t.result.summary()
