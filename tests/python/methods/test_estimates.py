"""Estimates with standard errors after calibration: result.mean(y),
result.total(y), proportions of a category column and domains (by=).

References computed here:
- R survey's svymean, svytotal and svyby (deff=TRUE) on calibrate()d
  designs of apistrat (stratified with fpc, and without a design) and
  apiclus1 (psu = district, with and without fpc; calibrated per school and
  with aggregate.stage = 1, i.e. cluster=), run as a peer and skipped without
  Rscript and the survey package: estimates to 1e-9, standard errors and
  design effects to 1e-7 relative.
- An independent NumPy version of the same formulas on the returned weights:
  the model matrix of every category (and joint category) as dummies and the
  numeric columns, the linearised values over g sqrt(d) made residuals by
  least squares (SVD) on sqrt(d) X, times g sqrt(d), and the PSU totals'
  variance within strata by pandas; on the R designs and on a synthetic
  design with missing codes, a joint margin, a numeric total, fractions as
  fpc and clusters."""

import shutil
import subprocess
import warnings

import numpy as np
import pytest

import tallowmere
from tallowmere import CalibrationInputError

pd = pytest.importorskip("pandas")

TIGHT = dict(tol_abs=1e-13)
Z95 = 1.959963984540054


def quiet(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.calibrate(*args, **kwargs)


# --- the independent NumPy reference


def model_matrix(frame, margins, numeric, shares=None):
    """An intercept, every category of every margin as a dummy (a joint
    margin's categories are the tuples of its columns) and the numeric
    columns. A margin with missing values counts a category as its dummy
    minus its target share on the rows with a value (shares: {margin: {cat:
    share}}), as the calibration meets it."""
    n = len(frame)
    cols = [np.ones(n)]
    for m in margins:
        parts = list(m) if isinstance(m, tuple) else [m]
        valid = frame[parts].notna().all(axis=1).to_numpy()
        key = frame[parts].fillna("").astype(str).agg("|".join, axis=1).where(valid)
        dummies = pd.get_dummies(key)
        for cat in dummies.columns:
            x = dummies[cat].to_numpy(float)
            if not valid.all():
                x = x - shares[m][cat] * valid
            cols.append(x)
    for x in numeric:
        cols.append(frame[x].to_numpy(float))
    return np.column_stack(cols)


def linearised(X, d, g, x, cluster=None):
    """R's rule: x / (g sqrt(d)) made a residual of sqrt(d) X by least squares,
    times g sqrt(d); with clusters, X and d their cluster means."""
    if cluster is not None:
        groups = pd.Series(cluster)
        X = pd.DataFrame(X).groupby(groups.to_numpy()).transform("mean").to_numpy()
        d = pd.Series(d).groupby(groups.to_numpy()).transform("mean").to_numpy()
    root = np.sqrt(d)
    A = X * root[:, None]
    zs = x / (g * root)
    beta, *_ = np.linalg.lstsq(A, zs, rcond=None)
    return (zs - A @ beta) * g * root


def design_variance(z, strata, psu, fraction):
    """sum_h (1 - f_h) n_h / (n_h - 1) sum_i (z_hi - mean_h)^2 over PSU totals z_hi."""
    totals = pd.DataFrame({"h": strata, "p": psu, "z": z}).groupby(["h", "p"])["z"].sum().reset_index()
    v = 0.0
    for h, part in totals.groupby("h"):
        nh = len(part)
        v += (1 - fraction[h]) * nh / (nh - 1) * float(((part["z"] - part["z"].mean()) ** 2).sum())
    return v


def reference(frame, w, d, X, kind, y, inside, strata, psu, fraction, cluster=None, replace=False):
    """(estimate, se, deff) of a mean or total of y over the rows `inside`;
    the design effect against simple random sampling without replacement
    from a population of the weights' total, or with replacement."""
    w_in = np.where(inside, w, 0.0)
    W = w_in.sum()
    est_mean = float(w_in @ y / W)
    if kind == "mean":
        x, est = w_in * (y - est_mean) / W, est_mean
    else:
        x, est = w_in * y, float(w_in @ y)
    z = linearised(X, d, w / d, x, cluster)
    var = design_variance(z, strata, psu, fraction)
    nd = int(np.count_nonzero(w_in))
    s2 = float(w_in @ (y - est_mean) ** 2 / W) * nd / (nd - 1)
    srs = s2 / nd * (1.0 if replace else 1 - nd / W) * (W * W if kind == "total" else 1.0)
    return est, np.sqrt(var), var / srs


# --- R survey as a peer

def r_available():
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "suppressMessages(library(survey))"],
                          capture_output=True).returncode == 0


# key: (data, design, R formula, calfun, bounds on g, aggregate.stage)
R_CASES = {
    "strat_fpc_raking": ("strat", "strat_fpc", "stype+sch.wide", "raking", None, False),
    "strat_none_linear": ("strat", "none", "stype+sch.wide", "linear", None, False),
    "strat_fpc_joint_raking": ("strat", "strat_fpc", "interaction(stype, sch.wide)", "raking", None, False),
    "strat_none_joint_linear": ("strat", "none", "interaction(stype, sch.wide)+api99", "linear", None, False),
    "strat_fpc_numeric_linear": ("strat", "strat_fpc", "stype+api99", "linear", None, False),
    "strat_fpc_numeric_raking": ("strat", "strat_fpc", "stype+api99", "raking", None, False),
    "strat_fpc_numeric_logit_box": ("strat", "strat_fpc", "stype+api99", "logit", (0.97, 1.03), False),
    "clus1_fpc_raking": ("clus1", "clus_fpc", "stype+sch.wide", "raking", None, False),
    "clus1_nofpc_linear": ("clus1", "clus_nofpc", "stype+sch.wide", "linear", None, False),
    "clus1_fpc_cluster_raking": ("clus1", "clus_fpc", "stype+sch.wide", "raking", None, True),
    "clus1_nofpc_cluster_raking": ("clus1", "clus_nofpc", "stype+api99", "raking", None, True),
    "clus1_fpc_cluster_linear": ("clus1", "clus_fpc", "stype", "linear", None, True),
}

R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
designs <- list(strat_fpc = svydesign(id = ~1, strata = ~stype, fpc = ~fpc, weights = ~pw, data = apistrat),
                none = svydesign(id = ~1, weights = ~pw, data = apistrat),
                clus_fpc = svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1),
                clus_nofpc = svydesign(id = ~dnum, weights = ~pw, data = apiclus1))
cases <- read.csv(file.path(out, "cases.csv"), stringsAsFactors = FALSE)
rows <- list()
add <- function(key, stat, y, domain, level, est, se, deff) {
  rows[[length(rows) + 1]] <<- data.frame(key = key, stat = stat, y = y, domain = domain, level = level,
                                           estimate = as.numeric(est), se = as.numeric(se),
                                           deff = as.numeric(deff))
}
for (i in seq_len(nrow(cases))) {
  d <- designs[[cases$design[i]]]
  f <- as.formula(paste("~", cases$formula[i]))
  pop <- colSums(model.matrix(f, apipop))
  b <- if (is.na(cases$lo[i])) c(-Inf, Inf) else c(cases$lo[i], cases$hi[i])
  agg <- if (cases$aggregate[i]) 1 else NULL
  cal <- calibrate(d, f, pop, calfun = cases$calfun[i], bounds = b, aggregate.stage = agg, maxit = 500,
                   epsilon = 1e-13)
  key <- cases$key[i]
  for (stat in c("mean", "total")) {
    fun <- if (stat == "mean") svymean else svytotal
    e <- fun(~api00, cal, deff = TRUE)
    add(key, stat, "api00", "", "", coef(e), SE(e), attr(e, "deff"))
    e <- fun(~awards, cal, deff = TRUE)
    add(key, stat, "awards", "", sub("^awards", "", names(coef(e))), coef(e), SE(e), diag(as.matrix(unclass(attr(e, "deff")))))
    e <- svyby(~api00, ~both, cal, fun, deff = TRUE)
    add(key, stat, "api00", as.character(e$both), "", coef(e), SE(e), deff(e))
  }
}
write.csv(do.call(rbind, rows), file.path(out, "estimates.csv"), row.names = FALSE)
write.csv(apistrat, file.path(out, "strat.csv"), row.names = FALSE)
write.csv(apiclus1, file.path(out, "clus1.csv"), row.names = FALSE)
write.csv(apipop, file.path(out, "pop.csv"), row.names = FALSE)
"""

DESIGNS = {"strat_fpc": dict(strata="stype", fpc="fpc"), "none": {},
           "clus_fpc": dict(psu="dnum", fpc="fpc"), "clus_nofpc": dict(psu="dnum")}
METHODS = {"linear": "greg", "raking": "raking", "logit": "logit"}


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """The api data as R has them and R's estimates for every case."""
    if not r_available():
        pytest.skip("Rscript with the survey package is not installed")
    folder = tmp_path_factory.mktemp("r_estimates")
    pd.DataFrame([{"key": k, "design": c[1], "formula": c[2], "calfun": c[3],
                   "lo": c[4][0] if c[4] else np.nan, "hi": c[4][1] if c[4] else np.nan, "aggregate": c[5]}
                  for k, c in R_CASES.items()]).to_csv(folder / "cases.csv", index=False)
    # The domains: awards by sch.wide, four of them.
    script = R_SCRIPT.replace("data(api)", "data(api); for (nm in c('apistrat', 'apiclus1')) "
                              "assign(nm, transform(get(nm), both = paste(awards, sch.wide, sep = '_')))")
    (folder / "estimates.R").write_text(script)
    done = subprocess.run(["Rscript", str(folder / "estimates.R"), str(folder)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    frames = {name: pd.read_csv(folder / f"{name}.csv") for name in ("strat", "clus1")}
    est = pd.read_csv(folder / "estimates.csv", keep_default_na=False)
    return frames, pd.read_csv(folder / "pop.csv"), est


def margins_of(formula):
    """tallowmere's margins and numeric columns of an R formula."""
    margins, numeric = [], []
    for term in formula.split("+"):
        if term.startswith("interaction("):
            margins.append(tuple(c.strip() for c in term[len("interaction("):-1].split(",")))
        elif term == "api99":
            numeric.append(term)
        else:
            margins.append(term)
    return margins, numeric


def targets_of(pop, margins, numeric):
    out = {}
    for m in margins:
        if isinstance(m, tuple):
            out[m] = {tuple(k): int(v) for k, v in pop.groupby(list(m)).size().items()}
        else:
            out[m] = {k: int(v) for k, v in pop[m].value_counts().items()}
    for x in numeric:
        out[x] = {"total": float(pop[x].sum())}
    return out


def calibrated(api, key):
    frames, pop, _ = api
    data, design, formula, calfun, bounds, aggregate = R_CASES[key]
    frame = frames[data]
    margins, numeric = margins_of(formula)
    extra = dict(bounds=bounds, bounds_on="initial") if bounds else {}
    if aggregate:
        extra["cluster"] = "dnum"
    res = quiet(frame, targets_of(pop, margins, numeric), weights="pw", method=METHODS[calfun],
                **DESIGNS[design], **extra, **TIGHT)
    assert res.converged, res.message
    return frame, res, margins, numeric


def numpy_design(frame, design):
    spec = DESIGNS[design]
    n = len(frame)
    strata = frame[spec["strata"]].to_numpy() if "strata" in spec else np.zeros(n, dtype=int)
    psu = frame[spec["psu"]].to_numpy() if "psu" in spec else np.arange(n)
    fraction = {}
    for h in np.unique(strata):
        if "fpc" in spec:
            rows = strata == h
            fraction[h] = len(np.unique(psu[rows])) / float(frame[spec["fpc"]].to_numpy()[rows][0])
        else:
            fraction[h] = 0.0
    return strata, psu, fraction


def close(got, want, rel):
    return abs(got - want) <= rel * abs(want)


def rows_of(est, key, stat, y, domain):
    part = est[(est.key == key) & (est.stat == stat) & (est.y == y) & (est.domain == domain)]
    assert len(part), (key, stat, y, domain)
    return part


@pytest.mark.parametrize("key", list(R_CASES))
def test_mean_and_total_equal_r_and_numpy(api, key):
    """svymean and svytotal of api00 (estimate, SE, deff) on each calibrated
    design, and the NumPy version on the returned weights."""
    frame, res, margins, numeric = calibrated(api, key)
    est = api[2]
    data, design, formula, calfun, bounds, aggregate = R_CASES[key]
    if bounds:  # the box binds: the unbounded linear factors leave it
        free = quiet(frame, targets_of(api[1], margins, numeric), weights="pw", method="greg", **TIGHT)
        g = np.asarray(free.weights) / frame["pw"].to_numpy(float)
        assert g.min() < bounds[0] or g.max() > bounds[1]
    X = model_matrix(frame, margins, numeric)
    d = frame["pw"].to_numpy(float)
    w = np.asarray(res.weights, float)
    y = frame["api00"].to_numpy(float)
    strata, psu, fraction = numpy_design(frame, design)
    for stat in ("mean", "total"):
        got = res.mean("api00") if stat == "mean" else res.total("api00")
        want = rows_of(est, key, stat, "api00", "").iloc[0]
        assert close(got.estimate, want.estimate, 1e-9), (stat, got, want.estimate)
        assert close(got.se, want.se, 1e-7), (stat, got.se, want.se)
        assert close(got.deff, want.deff, 1e-7), (stat, got.deff, want.deff)
        mine = reference(frame, w, d, X, stat, y, np.ones(len(y), bool), strata, psu, fraction,
                         frame["dnum"].to_numpy() if aggregate else None)
        assert close(got.estimate, mine[0], 1e-12)
        assert close(got.se, mine[1], 1e-9), (stat, got.se, mine[1])
        assert close(got.deff, mine[2], 1e-9)
        lo, hi = got.ci(0.95)
        assert close(hi - got.estimate, Z95 * want.se, 1e-7) and close(got.estimate - lo, Z95 * want.se, 1e-7)


@pytest.mark.parametrize("key", ["strat_fpc_raking", "strat_none_joint_linear", "strat_fpc_numeric_logit_box",
                                 "clus1_fpc_raking", "clus1_nofpc_cluster_raking"])
def test_proportions_and_domains_equal_r(api, key):
    """svymean/svytotal of the category column awards (one row per
    category) and svyby(~api00, ~both) over four domains."""
    frame, res, margins, numeric = calibrated(api, key)
    est = api[2]
    for stat in ("mean", "total"):
        fun = res.mean if stat == "mean" else res.total
        props = fun("awards")
        want = rows_of(est, key, stat, "awards", "").set_index("level")
        assert list(props["awards"]) == ["No", "Yes"]
        value = "proportion" if stat == "mean" else "total"
        for _, row in props.iterrows():
            r = want.loc[row["awards"]]
            assert close(row[value], r.estimate, 1e-9) and close(row["se"], r.se, 1e-7)
            assert close(row["deff"], r.deff, 1e-7)
        domains = fun("api00", by="both")
        want = est[(est.key == key) & (est.stat == stat) & (est.domain != "")].set_index("domain")
        assert sorted(domains["both"]) == sorted(want.index)
        for _, row in domains.iterrows():
            r = want.loc[row["both"]]
            assert close(row[stat], r.estimate, 1e-9), (row["both"], row[stat], r.estimate)
            assert close(row["se"], r.se, 1e-7), (row["both"], row["se"], r.se)
            assert close(row["deff"], r.deff, 1e-7)
            assert close(row["ci_high_95"] - row["ci_low_95"], 2 * Z95 * r.se, 1e-7)


# --- a synthetic design against the NumPy version (no R needed)


def synthetic(seed=11, H=3, per=12, size=8):
    """Strata of PSUs of `size` units; one weight per PSU; a margin a with
    missing codes, b and c (joint), a numeric x, an outcome y and domains."""
    rng = np.random.default_rng(seed)
    n = H * per * size
    h = np.repeat(np.arange(H), per * size)
    p = np.repeat(np.arange(H * per), size)
    pw = np.repeat(rng.uniform(5, 30, H * per), size)
    a = rng.choice(["a0", "a1", "a2"], n).astype(object)
    a[rng.random(n) < 0.1] = None
    frame = pd.DataFrame({
        "h": h, "p": p % per, "pw": pw, "a": a, "b": rng.choice(["u", "v"], n),
        "c": rng.choice(["k", "l", "m"], n, p=[0.5, 0.3, 0.2]), "x": rng.gamma(3.0, 2.0, n),
        "dom": rng.choice(["east", "north", "west"], n)})
    frame["y"] = 3 * frame["x"] + (frame["a"] == "a1") * 4 + rng.normal(0, 3, n) + frame["h"]
    frame["f"] = np.array([0.1, 0.25, 0.05])[h]
    targets = {"a": {"a0": 0.3, "a1": 0.45, "a2": 0.25},
               ("b", "c"): {("u", "k"): 0.25, ("u", "l"): 0.15, ("u", "m"): 0.1,
                            ("v", "k"): 0.2, ("v", "l"): 0.2, ("v", "m"): 0.1},
               "x": {"mean": float(frame["x"].mean()) * 1.03}}
    return frame, targets


SYNTHETIC = [
    ("raking", dict(strata="h", psu="p", fpc="f"), None),
    ("greg", dict(strata="h", psu="p"), None),
    ("newton_kl", {}, None),
    ("logit", dict(strata="h", psu="p", fpc="f"), (0.5, 2.0)),
    ("raking", dict(strata="h", psu="p", fpc="f"), "cluster"),
    ("newton_kl", dict(psu="psu_id"), "cluster"),
    ("greg", dict(strata="h", psu="p", fpc="f"), "overlap"),
]


@pytest.mark.parametrize("method, design, extra", SYNTHETIC)
def test_synthetic_design_equals_numpy(method, design, extra):
    """Missing codes in a margin, a joint margin, a numeric mean, fractions
    as fpc, clusters (the PSUs nested in strata, calibrated per cluster):
    means, totals, domains and proportions against the NumPy version."""
    frame, targets = synthetic()
    frame["psu_id"] = frame["h"] * 100 + frame["p"]
    kw = dict(design)
    margins = ["a", ("b", "c")]
    if extra == "cluster":
        kw["cluster"] = "psu_id"
    elif extra == "overlap":  # a margin of one of the joint margin's columns: its rows repeat the joint's
        targets["b"] = {"u": 0.5, "v": 0.5}
        margins.append("b")
    elif extra is not None:
        kw.update(bounds=extra, bounds_on="initial")
    res = quiet(frame, targets, weights="pw", method=method, **kw, **TIGHT)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    d = frame["pw"].to_numpy(float)
    shares = {"a": targets["a"]}
    X = model_matrix(frame, margins, ["x"], shares=shares)
    n = len(frame)
    strata = frame["h"].to_numpy() if "strata" in design else np.zeros(n, int)
    psu = frame["psu_id"].to_numpy() if "psu" in design else np.arange(n)
    fraction = {k: (float(frame["f"][frame["h"] == k].iloc[0]) if "fpc" in design else 0.0)
                for k in np.unique(strata)}
    cluster = frame["psu_id"].to_numpy() if extra == "cluster" else None
    y = frame["y"].to_numpy(float)
    everyone = np.ones(n, bool)
    for kind in ("mean", "total"):
        got = getattr(res, kind)("y")
        want = reference(frame, w, d, X, kind, y, everyone, strata, psu, fraction, cluster)
        assert close(got.estimate, want[0], 1e-12) and close(got.se, want[1], 1e-9), (kind, got, want)
        assert close(got.deff, want[2], 1e-9)
        table = getattr(res, kind)("y", by="dom")
        for _, row in table.iterrows():
            want = reference(frame, w, d, X, kind, y, (frame["dom"] == row["dom"]).to_numpy(), strata, psu,
                             fraction, cluster)
            assert close(row[kind], want[0], 1e-12) and close(row["se"], want[1], 1e-9), (kind, row["dom"])
        props = getattr(res, kind)("c")
        for _, row in props.iterrows():
            yc = (frame["c"] == row["c"]).to_numpy(float)
            want = reference(frame, w, d, X, kind, yc, everyone, strata, psu, fraction, cluster)
            value = row["proportion" if kind == "mean" else "total"]
            assert close(value, want[0], 1e-12)
            # a category the calibration fixes (c is in the joint margin) has an SE of rounding only
            assert abs(row["se"] - want[1]) <= 1e-9 * want[1] + 1e-12 * abs(want[0])


def test_a_calibrated_category_has_no_variance_and_an_uncalibrated_one_has():
    """The shares of a margin's categories are met exactly, so their SE is 0
    (to rounding); a category column not calibrated on keeps its SE, and the
    shares of a column's categories sum to 1."""
    frame, targets = synthetic()
    res = quiet(frame, targets, weights="pw", method="raking", strata="h", **TIGHT)
    props = res.mean("c")
    assert props["proportion"].sum() == pytest.approx(1.0, abs=1e-12)
    assert props["se"].max() < 1e-9
    free = res.mean("dom")
    assert free["proportion"].sum() == pytest.approx(1.0, abs=1e-12)
    assert free["se"].min() > 1e-3
    # two categories: the SEs of a share and its complement agree
    two = res.mean("b")
    assert two["se"].iloc[0] == pytest.approx(two["se"].iloc[1], abs=1e-12)


def test_without_a_design_each_respondent_is_a_psu():
    """No design named equals psu= a column of distinct ids, and differs
    from the design of the PSUs."""
    frame, targets = synthetic()
    frame["id"] = np.arange(len(frame))
    frame["psu_id"] = frame["h"] * 100 + frame["p"]
    plain = quiet(frame, targets, weights="pw", method="raking", **TIGHT).mean("y")
    ids = quiet(frame, targets, weights="pw", method="raking", psu="id", **TIGHT).mean("y")
    psus = quiet(frame, targets, weights="pw", method="raking", psu="psu_id", **TIGHT).mean("y")
    assert plain.se == pytest.approx(ids.se, rel=1e-12)
    assert abs(psus.se / plain.se - 1) > 0.01


def test_the_fpc_as_population_sizes_or_fractions_agree():
    """fpc as the number of PSUs in the population of the stratum, or as the
    fraction it makes, gives one standard error; a fraction of 1 (every PSU
    taken) leaves no variance."""
    frame, targets = synthetic()
    sampled = frame.groupby("h")["p"].nunique()
    frame["N"] = frame["h"].map(sampled) / frame["f"]
    a = quiet(frame, targets, weights="pw", method="greg", strata="h", psu="p", fpc="f", **TIGHT).mean("y")
    b = quiet(frame, targets, weights="pw", method="greg", strata="h", psu="p", fpc="N", **TIGHT).mean("y")
    assert a.se == pytest.approx(b.se, rel=1e-12)
    frame["all"] = 1.0
    c = quiet(frame, targets, weights="pw", method="greg", strata="h", psu="p", fpc="all", **TIGHT).mean("y")
    assert c.se == 0.0


def test_missing_values_of_y_and_na_rm():
    """Missing values of y are refused; na_rm=True estimates over the
    respondents with a value, as the domain of them does."""
    frame, targets = synthetic()
    frame["yy"] = frame["y"].where(frame["x"] > 2)
    frame["has"] = np.where(frame["yy"].notna(), "yes", "no")
    frame["y0"] = frame["yy"].fillna(0.0)
    res = quiet(frame, targets, weights="pw", method="raking", strata="h", psu="p", **TIGHT)
    with pytest.raises(CalibrationInputError, match="na_rm=True"):
        res.mean("yy")
    got = res.mean("yy", na_rm=True)
    dom = res.mean("y0", by="has").set_index("has").loc["yes"]
    assert got.estimate == pytest.approx(dom["mean"], rel=1e-13)
    assert got.se == pytest.approx(dom["se"], rel=1e-12)


@pytest.mark.parametrize("design, match", [
    (dict(strata="nope"), "not in the data"),
    (dict(strata="h", fpc="bad_fpc"), "varies inside a stratum"),
    (dict(strata="h", psu="p", fpc="tiny"), "fewer than"),
    (dict(strata="h", fpc="neg"), "not positive"),
    (dict(psu="hole"), "missing values"),
])
def test_a_design_that_cannot_hold_is_refused_at_the_call(design, match):
    frame, targets = synthetic()
    frame["bad_fpc"] = np.linspace(100, 200, len(frame))
    frame["tiny"] = 3.0
    frame["neg"] = -1.0
    frame["hole"] = frame["p"].where(frame.index > 0)
    with pytest.raises(CalibrationInputError, match=match):
        quiet(frame, targets, weights="pw", **design)


def test_a_stratum_of_one_psu_is_refused_at_the_estimate():
    frame, targets = synthetic()
    frame["one"] = np.where(frame["h"] == 0, 0, frame["p"])
    res = quiet(frame, targets, weights="pw", method="raking", strata="h", psu="one")
    with pytest.raises(CalibrationInputError, match="single PSU"):
        res.mean("y")


def test_the_estimate_reads_well_and_total_stays_the_weights_sum():
    frame, targets = synthetic()
    res = quiet(frame, targets, weights="pw", method="raking", strata="h", psu="p", fpc="f")
    est = res.mean("y")
    text = repr(est)
    assert "mean of y" in text and "SE" in text and "95% CI" in text and "deff" in text
    lo90, hi90 = est.ci(0.90)
    lo95, hi95 = est.ci()
    assert lo95 < lo90 < est.estimate < hi90 < hi95
    assert float(res.total) == pytest.approx(float(np.sum(res.weights)))
    assert res.total("y").estimate == pytest.approx(float(np.dot(res.weights, frame["y"])), rel=1e-13)
    with pytest.raises(ValueError):
        est.ci(1.5)


# --- calibrated replicate weights

REP_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
set.seed(3)
base <- list(strat = svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat),
             clus1 = svydesign(id = ~dnum, weights = ~pw, data = apiclus1))
cases <- list(boot = list("strat", "bootstrap"), jkn = list("strat", "JKn"), jk1 = list("clus1", "JK1"))
pop <- colSums(model.matrix(~stype + sch.wide, apipop))
rows <- list()
for (name in names(cases)) {
  d <- base[[cases[[name]][[1]]]]
  r <- if (cases[[name]][[2]] == "bootstrap") as.svrepdesign(d, type = "bootstrap", replicates = 40)
       else as.svrepdesign(d, type = cases[[name]][[2]])
  reps <- weights(r, "analysis")
  colnames(reps) <- paste0("rep", seq_len(ncol(reps)))
  write.csv(cbind(r$variables, reps), file.path(out, paste0(name, ".csv")), row.names = FALSE)
  write.csv(data.frame(scale = r$scale, rscales = r$rscales), file.path(out, paste0(name, "_scales.csv")),
            row.names = FALSE)
  for (mse in c(FALSE, TRUE)) {
    r$mse <- mse
    cal <- calibrate(r, ~stype + sch.wide, pop, calfun = "raking", epsilon = 1e-13, maxit = 500)
    key <- paste(name, mse, sep = "_")
    for (stat in c("mean", "total")) {
      fun <- if (stat == "mean") svymean else svytotal
      e <- fun(~api00, cal)
      rows[[length(rows) + 1]] <- data.frame(key = key, stat = stat, domain = "", estimate = coef(e), se = SE(e))
      e <- svyby(~api00, ~awards, cal, fun)
      rows[[length(rows) + 1]] <- data.frame(key = key, stat = stat, domain = as.character(e$awards),
                                              estimate = coef(e), se = SE(e))
    }
  }
}
write.csv(do.call(rbind, rows), file.path(out, "estimates.csv"), row.names = FALSE)
write.csv(apipop, file.path(out, "pop.csv"), row.names = FALSE)
"""


@pytest.fixture(scope="module")
def replicate_api(tmp_path_factory):
    if not r_available():
        pytest.skip("Rscript with the survey package is not installed")
    folder = tmp_path_factory.mktemp("r_replicates")
    (folder / "rep.R").write_text(REP_SCRIPT)
    done = subprocess.run(["Rscript", str(folder / "rep.R"), str(folder)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    return folder


@pytest.mark.parametrize("name", ["boot", "jkn", "jk1"])
@pytest.mark.parametrize("mse", [False, True])
def test_replicate_standard_errors_equal_r(replicate_api, name, mse):
    """Bootstrap, JKn and JK1 replicates calibrated with the full sample
    (raking on stype and sch.wide) against R's svymean/svytotal/svyby on the
    calibrated svrepdesign, and against the replicate formula computed here
    from the returned replicate weights."""
    folder = replicate_api
    frame = pd.read_csv(folder / f"{name}.csv")
    scales = pd.read_csv(folder / f"{name}_scales.csv")
    pop = pd.read_csv(folder / "pop.csv")
    est = pd.read_csv(folder / "estimates.csv", keep_default_na=False)
    reps = [c for c in frame.columns if c.startswith("rep")]
    res = quiet(frame, targets_of(pop, ["stype", "sch.wide"], []), weights="pw", method="raking",
                replicates=reps, replicate_scale=float(scales["scale"].iloc[0]),
                replicate_rscales=scales["rscales"].to_numpy(float), mse=mse, **TIGHT)
    assert res.converged
    V = np.asarray(res.replicate_weights, float)
    y = frame["api00"].to_numpy(float)
    key = f"{name}_{'TRUE' if mse else 'FALSE'}"
    for stat in ("mean", "total"):
        fun = res.mean if stat == "mean" else res.total
        got = fun("api00")
        want = est[(est.key == key) & (est.stat == stat) & (est.domain == "")].iloc[0]
        assert close(got.estimate, want.estimate, 1e-9)
        assert close(got.se, want.se, 1e-7), (stat, got.se, want.se)
        theta = V.T @ y / (V.sum(axis=0) if stat == "mean" else 1.0)
        centre = got.estimate if mse else theta.mean()
        mine = np.sqrt(scales["scale"].iloc[0] * np.sum(scales["rscales"].to_numpy() * (theta - centre) ** 2))
        assert close(got.se, mine, 1e-10)
        table = fun("api00", by="awards").set_index("awards")
        for _, row in est[(est.key == key) & (est.stat == stat) & (est.domain != "")].iterrows():
            assert close(table.loc[row.domain, stat], row.estimate, 1e-9)
            assert close(table.loc[row.domain, "se"], row.se, 1e-7), (row.domain, table.loc[row.domain, "se"], row.se)


def test_cells_refuse_a_design_with_the_reason():
    """calibrate_cells gives no estimates this round and says so for strata=,
    psu= and fpc= (rather than an unknown setting)."""
    cells = pd.DataFrame({"sex": ["f", "m"], "n": [10, 12]})
    for key in ("strata", "psu", "fpc"):
        with pytest.raises(CalibrationInputError, match=f"{key}= is not taken there.*result.mean"):
            tallowmere.calibrate_cells(cells, {"sex": {"f": 0.5, "m": 0.5}}, count="n", weights=None,
                                      **{key: "sex"})


# --- the command line


def run_cli(tmp_path, frame, targets, *args):
    import json
    import os
    import sys

    data = tmp_path / "in.csv"
    frame.to_csv(data, index=False)
    (tmp_path / "t.json").write_text(json.dumps(targets))
    cmd = [sys.executable, "-m", "tallowmere", str(data), "--targets", str(tmp_path / "t.json"), "--weights",
           "pw", "--method", "raking", *[str(a) for a in args]]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)


def printed_estimates(stdout):
    """The table under the line "standard errors ...": per row its words
    (what, domain, category) and its six numbers."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("standard errors"))
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        words = line.split()
        rows.append((words[:-6], [float(v) for v in words[-6:]]))
    return lines[start], rows


def cli_frame(R=0, seed=5):
    frame, _ = synthetic(seed=seed)
    frame["psu_id"] = frame["h"] * 100 + frame["p"]
    rng = np.random.default_rng(seed)
    for r in range(R):
        frame[f"rep_{r}"] = frame["pw"] * rng.poisson(1.0, len(frame))
    targets = {"a": {"a0": 0.3, "a1": 0.45, "a2": 0.25}, "c": {"k": 0.5, "l": 0.3, "m": 0.2},
               "x": {"mean": float(frame["x"].mean()) * 1.03}}
    return frame, targets


CLI_CASES = [
    ("design", ["--strata", "h", "--psu", "p", "--fpc", "f"], dict(strata="h", psu="p", fpc="f")),
    ("design_by", ["--psu", "psu_id", "--by", "dom"], dict(psu="psu_id")),
    ("design_by_replace", ["--psu", "psu_id", "--by", "dom", "--deff-replace"], dict(psu="psu_id")),
    ("design_replace", ["--strata", "h", "--psu", "p", "--fpc", "f", "--deff-replace"],
     dict(strata="h", psu="p", fpc="f")),
    ("replicates_mse", ["--replicates", "rep_*", "--replicate-scale", "0.025", "--replicate-rscales", "1.5",
                        "--mse"], dict(replicate_scale=0.025, replicate_rscales=1.5, mse=True)),
    ("replicates_by", ["--replicates", "rep_*", "--replicate-rscales", ",".join(["0.5", "2"] * 20), "--by", "dom"],
     dict(replicate_rscales=[0.5, 2.0] * 20)),
]


@pytest.mark.parametrize("name, args, kwargs", CLI_CASES, ids=[c[0] for c in CLI_CASES])
def test_the_command_line_prints_the_estimates_of_result_mean(tmp_path, name, args, kwargs):
    """--estimate y,c --estimate x (and --by): every printed number equals
    result.mean on the same data and design to the digits printed; with the
    design also the NumPy linearisation, with replicates the replicate
    formula computed here."""
    reps = "replicates" in name
    frame, targets = cli_frame(R=40 if reps else 0)
    done = run_cli(tmp_path, frame, targets, "--estimate", "y,c", "--estimate", "x", *args)
    assert done.returncode == 0, done.stderr
    head, rows = printed_estimates(done.stdout)
    assert ("replicate" in head) == reps and ("40 calibrated replicate" in head if reps else "'" in head)
    deff = "replace" if "--deff-replace" in args else True
    assert ("with replacement:" in head) == (deff == "replace")
    back = pd.read_csv(tmp_path / "in.csv")  # the CSV as the command line reads it
    if reps:
        kwargs = dict(kwargs, replicates=[f"rep_{r}" for r in range(40)])
    res = quiet(back, targets, weights="pw", method="raking", **kwargs)
    by = "dom" if "--by" in args else None
    want = []
    for y in ("y", "c", "x"):
        got = res.mean(y, by=by, deff=deff)
        if hasattr(got, "ci"):  # one estimate, not a table
            want.append(([f"mean of {y}"], [got.estimate, got.se, *got.ci(), got.deff, got.n]))
            continue
        value = "mean" if y != "c" else "proportion"
        for _, row in got.iterrows():
            words = [f"{value} of {y}"] + ([str(row["dom"])] if by else []) + ([str(row["c"])] if y == "c" else [])
            want.append((words, [row[value], row["se"], row["ci_low_95"], row["ci_high_95"], row["deff"],
                                 row["respondents"]]))
    assert [" ".join(w) for w, _ in rows] == [" ".join(w) for w, _ in want]
    for (words, got), (_, expected) in zip(rows, want):
        scale = abs(expected[0]) + abs(expected[1])
        for i, (g, e) in enumerate(zip(got, expected)):  # seven digits, the design effect six
            assert abs(g - e) <= (1e-5 if i == 4 else 1e-6) * abs(e) + 1e-9 * scale, (words, got, expected)
    # independent: the mean of y by the NumPy linearisation, or the replicate formula
    ys = frame["y"].to_numpy(float)
    printed = {" ".join(w): v for w, v in rows}
    if by is None and not reps:
        X = model_matrix(back, ["a", "c"], ["x"], shares={"a": targets["a"]})
        w = np.asarray(res.weights, float)
        d = back["pw"].to_numpy(float)
        strata, psu, fraction = back["h"].to_numpy(), back["p"].to_numpy(), {
            k: float(back["f"][back["h"] == k].iloc[0]) for k in range(3)}
        est, se, effect = reference(back, w, d, X, "mean", ys, np.ones(len(ys), bool), strata, psu, fraction,
                                    replace=deff == "replace")
        assert close(printed["mean of y"][1], se, 1e-6) and close(printed["mean of y"][4], effect, 1e-5)
    elif by is None:
        V = np.asarray(res.replicate_weights, float)
        theta = V.T @ ys / V.sum(axis=0)
        est = float(np.asarray(res.weights, float) @ ys / float(res.total))
        se = np.sqrt(0.025 * 1.5 * np.sum((theta - est) ** 2))
        assert close(printed["mean of y"][0], est, 1e-6) and close(printed["mean of y"][1], se, 1e-6)


@pytest.mark.parametrize("args, message", [
    (["--estimate", "y", "--engine", "duckdb", "--out", "o.parquet"], "--estimate is not taken with --engine"),
    (["--strata", "h", "--psu", "p", "--engine", "duckdb", "--out", "o.parquet"], "--strata, --psu are not taken"),
    (["--by", "dom"], "--by needs --estimate"),
    (["--deff-replace"], "--deff-replace needs --estimate"),
    (["--estimate", "y", "--deff-replace", "--engine", "duckdb", "--out", "o.parquet"],
     "--estimate, --deff-replace are not taken with --engine"),
    (["--estimate", "y", "--mse"], "--mse needs --replicates"),
    (["--estimate", "y,nope"], "--estimate: the data have no column 'nope'"),
    (["--estimate", "y", "--fpc", "dom"], "dom: it is the fpc column, but row 1"),
    (["--replicates", "rep_*", "--replicate-rscales", "1,2"], "replicate_rscales must hold 3"),
])
def test_the_command_line_refuses_estimates_it_cannot_give_in_one_line(tmp_path, args, message):
    frame, targets = cli_frame(R=3)
    done = run_cli(tmp_path, frame, targets, *args)
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert done.stderr.count("\n") == 1 and message in done.stderr, done.stderr


def test_the_command_line_writes_nothing_when_an_estimate_cannot_be_formed(tmp_path):
    """A stratum of one PSU stops the estimate: exit 2 in one line, and the
    --out file is not written."""
    frame, targets = cli_frame()
    frame.loc[frame["h"] == 0, "p"] = 0  # stratum 0 holds a single PSU
    done = run_cli(tmp_path, frame, targets, "--estimate", "y", "--strata", "h", "--psu", "p",
                   "--out", tmp_path / "out.csv")
    assert done.returncode == 2, (done.stdout, done.stderr)
    assert "PSU" in done.stderr and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "out.csv").exists()


# --- replicate settings and replicates that failed


def test_one_rscale_for_every_replicate_and_a_failed_replicate_warns_by_name():
    """replicate_rscales=c is rscales of c each (SE sqrt(c) times that of 1,
    against the formula here); a replicate that cannot be calibrated (every
    weight of category a0 zero: infeasible) makes the estimate warn, naming
    it, and not a replicate that was."""
    frame, targets = cli_frame(R=6)
    reps = [f"rep_{r}" for r in range(6)]
    ones = quiet(frame, targets, weights="pw", method="raking", replicates=reps, **TIGHT)
    one = quiet(frame, targets, weights="pw", method="raking", replicates=reps, replicate_rscales=2.5, **TIGHT)
    listed = quiet(frame, targets, weights="pw", method="raking", replicates=reps, replicate_rscales=[2.5] * 6,
                   **TIGHT)
    V = np.asarray(one.replicate_weights, float)
    y = frame["y"].to_numpy(float)
    theta = V.T @ y / V.sum(axis=0)
    assert close(one.mean("y").se, np.sqrt(2.5 * np.sum((theta - theta.mean()) ** 2)), 1e-10)
    assert close(one.mean("y").se, np.sqrt(2.5) * ones.mean("y").se, 1e-12)
    assert one.mean("y").se == listed.mean("y").se
    with warnings.catch_warnings():
        warnings.simplefilter("error", tallowmere.CalibrationWarning)
        one.mean("y")  # every replicate calibrated: no warning
    frame["rep_4"] = np.where(frame["a"] == "a0", 0.0, frame["rep_4"])
    broken = quiet(frame, targets, weights="pw", method="raking", replicates=reps)
    assert broken.replicates.failed == [4]
    for call in (lambda: broken.mean("y"), lambda: broken.total("c", by="dom")):
        with pytest.warns(tallowmere.CalibrationWarning, match=r"1 of 6 replicate weights that were not "
                                                              r"calibrated: 'rep_4'"):
            call()


@pytest.mark.parametrize("rscales", [[1.0, -1.0, 1, 1, 1, 1], [1.0, 2.0], "many", -1.0])
def test_rscales_that_cannot_be_are_refused(rscales):
    frame, targets = cli_frame(R=6)
    with pytest.raises(CalibrationInputError, match="replicate_rscales must hold 6"):
        quiet(frame, targets, weights="pw", replicates=[f"rep_{r}" for r in range(6)], replicate_rscales=rscales)


# --- the design effect of the design in the report


def test_the_report_gives_the_design_effect_of_a_named_design():
    """With a design named, the summary gives the design-based design effect
    of the numeric auxiliaries' means (or, without one, the range of the
    target categories' shares) under the initial weights, each against the
    NumPy variance of the design computed here; without a design, no line."""
    import re

    frame, targets = cli_frame()
    d = frame["pw"].to_numpy(float)
    n = len(frame)
    strata, psu = frame["h"].to_numpy(), frame["p"].to_numpy()
    fraction = {k: float(frame["f"][frame["h"] == k].iloc[0]) for k in range(3)}
    ones = np.ones((n, 1))

    def plain(y, inside):  # the design alone: g = 1 and only the total as auxiliary
        return reference(frame, d, d, ones, "mean", y, inside, strata, psu, fraction)[2]

    design = dict(strata="h", psu="p", fpc="f")
    text = quiet(frame, targets, weights="pw", method="raking", **design).summary()
    line = next(l for l in text.splitlines() if l.startswith("design effect of the design"))
    assert "3 strata of 'h'" in line and "fpc 'f'" in line
    got = float(re.search(r"mean of x (\S+)", line).group(1))
    assert close(got, plain(frame["x"].to_numpy(float), np.ones(n, bool)), 1e-4)
    cats = {k: v for k, v in targets.items() if k != "x"}
    line = next(l for l in quiet(frame, cats, weights="pw", method="raking", **design).summary().splitlines()
                if l.startswith("design effect of the design"))
    valid = frame["a"].notna().to_numpy()
    every = {f"{m} = {c}": plain((frame[m] == c).to_numpy(float), valid if m == "a" else np.ones(n, bool))
             for m in cats for c in cats[m]}
    low = min(every, key=every.get)
    high = max(every, key=every.get)
    found = re.search(r"shares: (\S+) \((.+?)\) to (\S+) \((.+?)\)", line)
    assert found.group(2) == low and found.group(4) == high, (line, every)
    assert close(float(found.group(1)), every[low], 1e-4) and close(float(found.group(3)), every[high], 1e-4)
    assert "design effect of the design" not in quiet(frame, targets, weights="pw").summary()


def test_the_design_effect_of_the_design_equals_r_before_calibrate(api, tmp_path):
    """apiclus1, psu = dnum with fpc: the report's design effect of the mean
    of api99 (a numeric auxiliary) and of the stype and sch.wide shares are
    R's svymean(..., deff=TRUE) on the design before calibrate."""
    import re

    script = tmp_path / "deff.R"
    script.write_text("suppressMessages(library(survey)); data(api)\n"
                      "d <- svydesign(id = ~dnum, fpc = ~fpc, weights = ~pw, data = apiclus1)\n"
                      "e <- svymean(~api99 + stype + sch.wide, d, deff = TRUE)\n"
                      "write.csv(data.frame(name = names(coef(e)), deff = as.numeric(attr(e, 'deff')[cbind("
                      "seq_along(coef(e)), seq_along(coef(e)))])), commandArgs(TRUE)[1], row.names = FALSE)\n")
    out = tmp_path / "deff.csv"
    done = subprocess.run(["Rscript", str(script), str(out)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    want = pd.read_csv(out).set_index("name")["deff"]
    frames, pop, _ = api
    frame = frames["clus1"]
    numeric = quiet(frame, targets_of(pop, ["stype"], ["api99"]), weights="pw", method="raking", psu="dnum",
                    fpc="fpc", **TIGHT)
    line = next(l for l in numeric.summary().splitlines() if l.startswith("design effect of the design"))
    assert close(float(re.search(r"mean of api99 (\S+)", line).group(1)), want["api99"], 1e-4), line
    shares = quiet(frame, targets_of(pop, ["stype", "sch.wide"], []), weights="pw", method="raking", psu="dnum",
                   fpc="fpc", **TIGHT)
    line = next(l for l in shares.summary().splitlines() if l.startswith("design effect of the design"))
    found = re.search(r"shares: (\S+) \((.+?)\) to (\S+) \((.+?)\)", line)
    r_names = {f"{m} = {c}": f"{m}{c}" for m in ("stype", "sch.wide") for c in frame[m].unique()}
    r_names = {k: v for k, v in r_names.items() if v in want.index}
    low, high = min(r_names, key=lambda k: want[r_names[k]]), max(r_names, key=lambda k: want[r_names[k]])
    assert (found.group(2), found.group(4)) == (low, high), line
    assert close(float(found.group(1)), want[r_names[low]], 1e-4)
    assert close(float(found.group(3)), want[r_names[high]], 1e-4)
