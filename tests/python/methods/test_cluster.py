"""Cluster-constant weights (calibrate(..., cluster=COL)): one factor per
cluster by R survey's calibrate(..., aggregate.stage = 1) rule.

References computed here: R survey's calibrate on apiclus1 (one stage,
id = ~dnum) and apiclus2 (two stages, id = ~dnum + snum; aggregated at the
districts) run as a peer, skipped without Rscript and the survey package;
and an independent NumPy Newton on R's rule itself: each cluster one row of
its units' mean model-matrix row at n_c times their mean initial weight,
g_c by the distance's truncated (or logit) g-function meeting the
population totals, w_i = d_i g_c. Properties: one factor per cluster,
clusters of equal profiles get equal factors, the order of the rows
changes nothing, initial weights that vary inside a cluster are warned of
and the status says whether the returned weights meet the targets."""

import warnings

import numpy as np
import pytest

import tallowmere
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

TIGHT = dict(tol_abs=1e-12)
CALFUN = {"greg": "linear", "raking": "raking", "logit": "logit"}


# --- the independent reference: Newton on R's rule over the cluster rows


def g_of(calfun, u, lo, hi):
    """R's g-function (truncated linear, truncated exponential, logit on
    (lo, hi) centred at 1) and its derivative, lo and hi per row."""
    if calfun == "linear":
        g = 1 + u
        return np.clip(g, lo, hi), np.where((g > lo) & (g < hi), 1.0, 0.0)
    if calfun == "raking":
        g = np.exp(np.clip(u, -700, 700))
        return np.clip(g, lo, hi), np.where((g > lo) & (g < hi), g, 0.0)
    A = (hi - lo) / ((1 - lo) * (hi - 1))
    e = np.exp(np.clip(A * u, -700, 700))
    den = (hi - 1) + (1 - lo) * e
    return (lo * (hi - 1) + hi * (1 - lo) * e) / den, A * e * (hi - lo) * (1 - lo) * (hi - 1) / den ** 2


def cluster_reference(X, d, cluster, T, calfun, lo, hi):
    """w_i = d_i g_c with g_c = g(xbar_c' lam), xbar_c the plain mean of the
    cluster's rows of X and D_c = n_c mean(d) its weight, meeting
    sum_c D_c g_c xbar_c = T; Newton on the equations with a backtracking
    search on their largest residual. lo, hi: scalars or one per cluster."""
    ids, index = np.unique(cluster, return_inverse=True)
    n_c = np.bincount(index).astype(float)
    Xc = np.column_stack([np.bincount(index, weights=X[:, j]) for j in range(X.shape[1])]) / n_c[:, None]
    D = n_c * (np.bincount(index, weights=d) / n_c)
    lo = np.broadcast_to(np.asarray(lo, float), D.shape)
    hi = np.broadcast_to(np.asarray(hi, float), D.shape)
    lam = np.zeros(X.shape[1])
    scale = np.abs(T).max()
    size = np.abs(T) + 1.0  # each equation's residual relative to its total

    def residual(v):
        return (T - Xc.T @ (D * g_of(calfun, Xc @ v, lo, hi)[0])) / size
    for _ in range(500):
        r = residual(lam)
        if np.abs(r).max() < 1e-13:
            g = g_of(calfun, Xc @ lam, lo, hi)[0]
            return d * g[index], g
        dg = g_of(calfun, Xc @ lam, lo, hi)[1]
        J = Xc.T @ (Xc * (D * dg)[:, None])
        step = np.linalg.lstsq(J + 1e-13 * scale * np.eye(len(lam)), r * size, rcond=None)[0]
        t, base = 1.0, np.abs(r).max()
        while t > 1e-12 and np.abs(residual(lam + t * step)).max() > base * (1 - 1e-4 * t):
            t *= 0.5
        lam = lam + t * step
    raise AssertionError("the reference Newton did not converge")


def model_matrix(frame, margins):
    """Intercept and one dummy per category but the first of each margin
    (a tuple of columns: one per combination), and numeric columns as they are."""
    cols = [np.ones(len(frame))]
    for m in margins:
        if isinstance(m, str) and pd.api.types.is_numeric_dtype(frame[m]):
            cols.append(frame[m].to_numpy(float))
            continue
        key = frame[list(m)].astype(str).agg(":".join, axis=1) if isinstance(m, tuple) else frame[m]
        for v in sorted(key.unique())[1:]:
            cols.append((key == v).to_numpy(float))
    return np.column_stack(cols)


# --- R's calibrate(..., aggregate.stage = 1) on apiclus1 and apiclus2


# Design, margins (R formula), bounds on g: boxes where some g sits on a bound
# for greg or raking; logit's weights depend on its box throughout.
R_CASES = [
    ("clus1", "stype", (0.4, 2.3)),
    ("clus1", "stype+sch.wide", (0.3, 3.0)),
    ("clus2", "stype", (0.7, 1.6)),
    ("clus2", "stype+sch.wide", (0.5, 2.0)),
]

R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
designs <- list(clus1 = svydesign(id = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc),
                clus2 = svydesign(id = ~dnum + snum, weights = ~pw, data = apiclus2))
cases <- read.csv(file.path(out, "cases.csv"), stringsAsFactors = FALSE)
for (name in names(designs)) {
  d <- designs[[name]]
  df <- data.frame(dnum = d$variables$dnum, snum = d$variables$snum, stype = as.character(d$variables$stype),
                   sch.wide = as.character(d$variables$sch.wide), api99 = d$variables$api99, pw = weights(d))
  for (i in seq_len(nrow(cases))) {
    if (cases$design[i] != name) next
    f <- as.formula(paste("~", cases$formula[i]))
    pop <- colSums(model.matrix(f, apipop))
    b <- if (is.na(cases$lo[i])) c(-Inf, Inf) else c(cases$lo[i], cases$hi[i])
    r <- tryCatch(calibrate(d, f, pop, aggregate.stage = 1, calfun = cases$calfun[i], bounds = b,
                            maxit = 500, epsilon = 1e-13), warning = function(w) NULL, error = function(e) NULL)
    df[[cases$key[i]]] <- if (is.null(r)) NA else weights(r)
  }
  write.csv(df, file.path(out, paste0(name, ".csv")), row.names = FALSE)
}
pop <- data.frame(stype = as.character(apipop$stype), sch.wide = as.character(apipop$sch.wide), api99 = apipop$api99)
write.csv(pop, file.path(out, "pop.csv"), row.names = FALSE)
"""

# Further R cases: a numeric total and a joint margin, unbounded (greg keeps
# g >= 0, so linear only where R's g stay positive).
R_EXTRA = [
    ("clus1", "stype+api99", "raking", None),
    ("clus2", "stype+api99", "linear", None),
    ("clus1", "interaction(stype, sch.wide)", "raking", None),
    ("clus2", "interaction(stype, sch.wide)", "raking", None),
]


def case_key(formula, calfun, bounds):
    tag = "free" if bounds is None else f"{bounds[0]:g}_{bounds[1]:g}"
    return "w_" + "".join(ch if ch.isalnum() else "_" for ch in formula) + f"_{calfun}_{tag}"


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """apiclus1 and apiclus2 with R's weights per case, and apipop."""
    rows = [(design, formula, calfun, bounds) for design, formula, bounds in R_CASES for calfun in CALFUN.values()]
    rows += R_EXTRA
    cases = pd.DataFrame([{"design": d, "formula": f, "calfun": c, "lo": b[0] if b else np.nan,
                           "hi": b[1] if b else np.nan, "key": case_key(f, c, b)} for d, f, c, b in rows])
    folder = run_r_script(tmp_path_factory, R_SCRIPT, "r_cluster", inputs={"cases.csv": cases})
    frames = {name: read_r(folder, f"{name}.csv") for name in ("clus1", "clus2")}
    return frames, read_r(folder, "pop.csv")


def count_targets(pop, margins):
    """Population counts of the category margins (a tuple: a joint margin)."""
    out = {}
    for m in margins:
        if isinstance(m, tuple):
            out[m] = {tuple(k): int(v) for k, v in pop.groupby(list(m)).size().items()}
        else:
            out[m] = {k: int(v) for k, v in pop[m].value_counts().items()}
    return out


def population_totals(pop, margins):
    """The totals in model_matrix's column order."""
    return model_matrix(pop, margins).sum(axis=0)


def quiet(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.calibrate(*args, **kwargs)


def factors(frame, w):
    """Each unit's factor w / d and the number of distinct factors per cluster."""
    g = np.asarray(w, float) / frame["pw"].to_numpy(float)
    spread = pd.Series(g).groupby(frame["dnum"].to_numpy()).agg(lambda x: x.max() - x.min())
    return g, spread


@pytest.mark.parametrize("method", list(CALFUN))
@pytest.mark.parametrize("design, formula, bounds", R_CASES)
def test_weights_equal_r_and_the_reference(api, design, formula, bounds, method):
    """Bounds on g (bounds_on="initial", R's bounds=): R's weights and the
    NumPy reference's to 1e-8, one factor per district, inside the box; the
    box binds for greg and raking where R's weights reach it."""
    frames, pop = api
    frame = frames[design]
    margins = formula.split("+")
    calfun = CALFUN[method]
    r_weights = frame[case_key(formula, calfun, bounds)].to_numpy(float)
    assert np.isfinite(r_weights).all(), f"R did not calibrate {design} {formula} {calfun} {bounds}"
    d = frame["pw"].to_numpy(float)
    reference, _ = cluster_reference(model_matrix(frame, margins), d, frame["dnum"].to_numpy(),
                                     population_totals(pop, margins), calfun, *bounds)
    res = quiet(frame, count_targets(pop, margins), weights="pw", method=method, bounds=bounds,
                bounds_on="initial", cluster="dnum", **TIGHT)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    assert np.abs(w / r_weights - 1).max() < 1e-8
    assert np.abs(w / reference - 1).max() < 1e-8
    g, spread = factors(frame, w)
    assert spread.max() < 1e-12 * g.max()
    assert g.min() >= bounds[0] * (1 - 1e-12) and g.max() <= bounds[1] * (1 + 1e-12)
    assert not res.warnings  # one initial weight per district in both samples


def test_the_boxes_bind(api):
    """The R cases are bounded ones: without the box greg's or raking's
    factors leave it."""
    frames, pop = api
    for design, formula, bounds in R_CASES:
        frame = frames[design]
        margins = formula.split("+")
        left = []
        for method in ("greg", "raking"):
            res = quiet(frame, count_targets(pop, margins), weights="pw", method=method, cluster="dnum", **TIGHT)
            g, _ = factors(frame, res.weights)
            left.append(g.min() < bounds[0] or g.max() > bounds[1])
        assert any(left), (design, formula)


@pytest.mark.parametrize("design, formula, calfun, bounds", R_EXTRA)
def test_numeric_and_joint_targets_equal_r(api, design, formula, calfun, bounds):
    """A numeric total (api99 from apipop) and a joint margin (stype by
    sch.wide) with cluster=, against R and the reference."""
    frames, pop = api
    frame = frames[design]
    if "api99" in formula:
        margins = ["stype", "api99"]
        targets = count_targets(pop, ["stype"])
        targets["api99"] = {"total": float(pop["api99"].sum())}
    else:
        margins = [("stype", "sch.wide")]
        targets = count_targets(pop, margins)
    method = {"linear": "greg", "raking": "raking"}[calfun]
    res = quiet(frame, targets, weights="pw", method=method, cluster="dnum", **TIGHT)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    r_weights = frame[case_key(formula, calfun, bounds)].to_numpy(float)
    reference, _ = cluster_reference(model_matrix(frame, margins), frame["pw"].to_numpy(float),
                                     frame["dnum"].to_numpy(), population_totals(pop, margins), calfun,
                                     0.0, np.inf)
    assert (r_weights > 0).all()
    assert np.abs(w / r_weights - 1).max() < 1e-8
    assert np.abs(w / reference - 1).max() < 1e-8
    assert factors(frame, w)[1].max() < 1e-12 * w.max()


@pytest.mark.parametrize("method", ["greg", "raking"])
def test_bounds_on_the_mean_weight_hold_for_every_unit(api, method):
    """apiclus2's districts differ in their initial weights, so bounds on the
    mean weight give each district its own box on g: every unit's weight
    within the bounds, the weights those of the reference with those boxes,
    and at least one unit on a bound."""
    frames, pop = api
    frame = frames["clus2"]
    margins = ["stype", "sch.wide"]
    bounds = (0.35, 2.6)
    d = frame["pw"].to_numpy(float)
    T = population_totals(pop, margins)
    res = quiet(frame, count_targets(pop, margins), weights="pw", method=method, bounds=bounds, cluster="dnum",
                **TIGHT)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    mean = w.sum() / len(w)
    assert abs(w.sum() / T[0] - 1) < 1e-12
    assert (w / mean >= bounds[0] * (1 - 1e-12)).all() and (w / mean <= bounds[1] * (1 + 1e-12)).all()
    assert np.isclose(w / mean, bounds[0], rtol=1e-9).any() or np.isclose(w / mean, bounds[1], rtol=1e-9).any()
    # Each district's box on g: bounds times the mean weight over its initial weight.
    ids, index = np.unique(frame["dnum"].to_numpy(), return_inverse=True)
    d_c = np.bincount(index, weights=d) / np.bincount(index)
    unit = T[0] / len(d)
    reference, _ = cluster_reference(model_matrix(frame, margins), d, frame["dnum"].to_numpy(), T, CALFUN[method],
                                     bounds[0] * unit / d_c, bounds[1] * unit / d_c)
    assert np.abs(w / reference - 1).max() < 1e-8


# --- properties on a synthetic household survey


def households(seed=5, H=60):
    """Households of 1 to 5 persons, one initial weight per household, and
    person-level categories that differ inside households."""
    rng = np.random.default_rng(seed)
    size = rng.integers(1, 6, H)
    hh = np.repeat(np.arange(H), size)
    n = hh.size
    frame = pd.DataFrame({"hh": hh, "sex": rng.choice(["f", "m"], n), "age": rng.choice(["y", "m", "o"], n,
                                                                                      p=[0.3, 0.4, 0.3]),
                          "income": rng.gamma(2.0, 10.0, n)})
    frame["d"] = rng.uniform(20, 60, H)[hh]
    N = frame["d"].sum()
    targets = {"sex": {"f": 0.52, "m": 0.48}, "age": {"y": 0.28, "m": 0.42, "o": 0.30}}
    return frame, targets, N


@pytest.mark.parametrize("method, bounds, bounds_on", [
    ("greg", None, "mean"), ("raking", None, "mean"), ("newton_kl", None, "mean"),
    ("logit", (0.3, 3.0), "initial"), ("greg", (0.4, 2.5), "mean"), ("raking", (0.5, 2.0), "initial")])
def test_one_factor_per_cluster_and_row_order(method, bounds, bounds_on):
    """One factor per household; targets met on the units; shuffling the
    rows (inside and across households) and relabelling the households
    change no unit's weight."""
    frame, targets, N = households()
    kw = dict(weights="d", method=method, bounds=bounds, bounds_on=bounds_on, cluster="hh", **TIGHT)
    res = tallowmere.calibrate(frame, targets, **kw)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    g = w / frame["d"].to_numpy()
    spread = pd.Series(g).groupby(frame["hh"].to_numpy()).agg(lambda x: x.max() - x.min())
    assert spread.max() < 1e-12 * g.max()
    for m, shares in targets.items():
        got = pd.Series(w).groupby(frame[m].to_numpy()).sum() / w.sum()
        assert max(abs(got[k] - v) for k, v in shares.items()) < 1e-10
    rng = np.random.default_rng(11)
    order = rng.permutation(len(frame))
    shuffled = frame.iloc[order].reset_index(drop=True)
    shuffled["hh"] = (shuffled["hh"] * 7919 + 13) % 100003  # other labels, other order of first appearance
    again = np.asarray(tallowmere.calibrate(shuffled, targets, **kw).weights, float)
    assert np.abs(again / w[order] - 1).max() < 1e-10


def test_clusters_of_equal_profiles_get_equal_factors():
    """Two households with the same persons (in another order) and the same
    initial weight get one factor, whatever else the data hold; and a
    household of one person's profile repeated gets that person's factor's
    equal among households of the same mean row."""
    frame, targets, _ = households(seed=8, H=40)
    a = frame[frame["hh"] == 3]
    twin = a.iloc[::-1].assign(hh=1000)
    data = pd.concat([frame, twin], ignore_index=True)
    # A household that doubles household 5 (every person twice) has its mean row.
    b = frame[frame["hh"] == 5]
    double = pd.concat([b, b]).assign(hh=2000)
    data = pd.concat([data, double], ignore_index=True)
    for method in ("greg", "raking", "logit"):
        res = quiet(data, targets, weights="d", method=method, bounds=(0.2, 5.0), bounds_on="initial",
                    cluster="hh", **TIGHT)
        assert res.converged, res.message
        g = np.asarray(res.weights, float) / data["d"].to_numpy()
        by = pd.Series(g).groupby(data["hh"].to_numpy()).first()
        assert abs(by[3] / by[1000] - 1) < 1e-12
        assert abs(by[5] / by[2000] - 1) < 1e-12


def test_a_cluster_is_its_mean_row():
    """The cluster calibration equals the plain calibration of one row per
    cluster holding its mean profile (fractional shares as numeric means) at
    its weight n_c mean(d): the reference on the persons' model matrix."""
    frame, targets, N = households(seed=2)
    X = model_matrix(frame, ["sex", "age"])
    T = N * np.array([1.0, targets["sex"]["m"], targets["age"]["o"], targets["age"]["y"]])
    for method in ("greg", "raking"):
        res = quiet(frame, targets, weights="d", method=method, cluster="hh", **TIGHT)
        reference, _ = cluster_reference(X, frame["d"].to_numpy(), frame["hh"].to_numpy(), T, CALFUN[method],
                                         -np.inf if method == "greg" else 0.0, np.inf)
        assert np.abs(np.asarray(res.weights, float) / reference - 1).max() < 1e-9


def test_missing_codes_count_among_the_valid_units():
    """A person missing in a margin leaves it; the share of a category is
    over the valid persons: the returned weights meet the shares among them."""
    frame, targets, _ = households(seed=4)
    frame.loc[frame.index[::7], "age"] = None
    res = tallowmere.calibrate(frame, targets, weights="d", method="raking", cluster="hh", **TIGHT)
    assert res.converged, res.message
    w = np.asarray(res.weights, float)
    valid = frame["age"].notna().to_numpy()
    got = pd.Series(w[valid]).groupby(frame["age"][valid].to_numpy()).sum() / w[valid].sum()
    assert max(abs(got[k] - v) for k, v in targets["age"].items()) < 1e-10
    g = w / frame["d"].to_numpy()
    assert pd.Series(g).groupby(frame["hh"].to_numpy()).agg(lambda x: x.max() - x.min()).max() < 1e-12 * g.max()


def test_initial_weights_varying_inside_a_cluster_warn_and_the_status_tells():
    """Initial weights that differ inside a household: a CalibrationWarning,
    and status 0 only when the units' weights (d_i g_c, R's rule) meet the
    targets, checked here on the returned weights."""
    frame, targets, _ = households(seed=6)
    frame["d"] = frame["d"] * np.random.default_rng(1).uniform(0.5, 1.5, len(frame))
    with pytest.warns(tallowmere.CalibrationWarning, match="vary inside"):
        res = tallowmere.calibrate(frame, targets, weights="d", method="greg", cluster="hh", **TIGHT)
    w = np.asarray(res.weights, float)
    worst = max(abs((pd.Series(w).groupby(frame[m].to_numpy()).sum() / w.sum())[k] - v)
                for m, shares in targets.items() for k, v in shares.items())
    assert res.converged == (worst <= 1e-12 * (1 + 1e-6))
    assert not res.converged  # the averaged weights cannot meet them here
    # R's rule: the factors are those of the clusters at their mean initial weights.
    X = model_matrix(frame, ["sex", "age"])
    N = frame["d"].sum()
    T = N * np.array([1.0, targets["sex"]["m"], targets["age"]["o"], targets["age"]["y"]])
    _, g = cluster_reference(X, frame["d"].to_numpy(), frame["hh"].to_numpy(), T, "linear", -np.inf, np.inf)
    ids, index = np.unique(frame["hh"].to_numpy(), return_inverse=True)
    expected = frame["d"].to_numpy() * g[index]
    assert np.abs(w / (expected * w.sum() / expected.sum()) - 1).max() < 1e-9


@pytest.mark.parametrize("method", ["oris", "oris_soft", "sinkhorn", "greenkhorn", "chebyshev"])
def test_methods_without_fractional_rows_refuse(method):
    frame, targets, _ = households()
    with pytest.raises(tallowmere.CalibrationInputError, match="greg, raking, newton_kl, logit and auto"):
        tallowmere.calibrate(frame, targets, weights="d", method=method, cluster="hh")


@pytest.mark.parametrize("cluster, error, match", [
    ("household", tallowmere.CalibrationInputError, "not in the data"),
    (3, TypeError, "name of a column")])
def test_a_cluster_column_that_cannot_be_read_is_refused(cluster, error, match):
    frame, targets, _ = households()
    with pytest.raises(error, match=match):
        tallowmere.calibrate(frame, targets, weights="d", cluster=cluster)


def test_missing_cluster_and_unkeepable_mean_bounds_are_refused():
    frame, targets, _ = households()
    holed = frame.astype({"hh": float})
    holed.loc[4, "hh"] = np.nan
    with pytest.raises(tallowmere.CalibrationInputError, match="missing values"):
        tallowmere.calibrate(holed, targets, weights="d", cluster="hh")
    spread = frame.copy()
    spread.loc[spread["hh"] == 0, "d"] = [10.0 * (i + 1) for i in range((spread["hh"] == 0).sum())]
    if (spread["hh"] == 0).sum() > 1:
        with pytest.raises(tallowmere.CalibrationInputError, match="cannot hold in cluster"):
            quiet(spread, targets, weights="d", bounds=(0.9, 1.1), cluster="hh", method="greg")


def test_auto_takes_raking():
    frame, targets, _ = households()
    auto = tallowmere.calibrate(frame, targets, weights="d", cluster="hh", **TIGHT)
    raking = tallowmere.calibrate(frame, targets, weights="d", method="raking", cluster="hh", **TIGHT)
    assert auto.converged and auto.method_used == "raking"
    assert np.abs(np.asarray(auto.weights) / np.asarray(raking.weights) - 1).max() < 1e-12


def test_the_command_line_gives_calibrates_weights(tmp_path, capsys):
    """--cluster COL writes the weights calibrate gives; with --engine it is
    refused, as are calibrate_cells and the DuckDB adapter given cluster=."""
    from tallowmere._cli import main
    import json
    frame, targets, _ = households()
    data, spec, out = tmp_path / "persons.csv", tmp_path / "targets.json", tmp_path / "out.csv"
    frame.to_csv(data, index=False)
    spec.write_text(json.dumps(targets))
    args = [str(data), "--targets", str(spec), "--weights", "d", "--method", "raking", "--cluster", "hh"]
    assert main(args + ["--out", str(out)]) == 0
    expected = tallowmere.calibrate(frame, targets, weights="d", method="raking", cluster="hh").weights
    written = pd.read_csv(out)["calibrated_weight"].to_numpy(float)
    assert np.abs(written / np.asarray(expected, float) - 1).max() < 1e-9
    capsys.readouterr()
    assert main(args + ["--engine", "duckdb"]) != 0
    assert "--cluster is not taken with --engine" in capsys.readouterr().err
    cells = frame.groupby(["sex", "age"]).agg(n=("d", "size"), w=("d", "sum")).reset_index()
    with pytest.raises(tallowmere.CalibrationInputError, match="calibrate_cells takes cells"):
        tallowmere.calibrate_cells(cells, targets, cluster="hh")
    duckdb = pytest.importorskip("duckdb")
    from tallowmere import duckdb as adapter
    with pytest.raises(tallowmere.CalibrationInputError, match="DuckDB adapter takes cells"):
        adapter.calibrate(frame, targets, weights="d", cluster="hh")


@pytest.mark.parametrize("calfun, method", [("linear", "greg"), ("raking", "raking"), ("logit", "logit")])
def test_the_module_takes_numeric_rows_alone_with_boxes_of_their_own(calfun, method):
    """The compiled module with no categorical margin (K = 0): numeric
    columns and the total, each row in its own box on g (row_lo, row_hi):
    the reference's weights, every g in its box, and a refusal of K = 0
    without numeric columns."""
    import _tallowmere
    rng = np.random.default_rng(7)
    n = 40
    X = np.column_stack([np.ones(n), rng.uniform(0, 1, n), rng.gamma(2.0, 1.0, n)])
    d = rng.uniform(1, 3, n)
    T = X.T @ d * np.array([1.0, 1.08, 0.95])
    lo, hi = rng.uniform(0.5, 0.8, n), rng.uniform(1.2, 1.6, n)
    reference, _ = cluster_reference(X, d, np.arange(n), T, calfun, lo, hi)
    means = T[1:] / T[0]
    params = {"algorithm": _tallowmere.methods[method], "bounds_on": 1, "bounds_mode": 1,
              "min_weight": float(lo.min()), "max_weight": float(hi.max()), "tol_abs": 1e-12}
    # The module's boxes are on w / (d sum(w) / sum(d)); its weights total n.
    status, w, native = _tallowmere.calibrate(n, 0, d, [], [], [], params, numeric=[X[:, 1].copy(), X[:, 2].copy()],
                                              numeric_means=list(means), row_lo=lo, row_hi=hi)
    assert status == 0, native["message"]
    w = w * T[0] / w.sum()
    assert np.abs(w / reference - 1).max() < 1e-8
    g = w / d
    assert (g >= lo * (1 - 1e-12)).all() and (g <= hi * (1 + 1e-12)).all()
    assert np.isclose(g, lo).any() or np.isclose(g, hi).any() or calfun == "logit"
    status, _, native = _tallowmere.calibrate(n, 0, d, [], [], [], params)
    assert status == 3 and "K = 0 needs numeric totals" in native["message"]
