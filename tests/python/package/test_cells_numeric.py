"""greg with numeric totals from cells: calibrate_cells (sums of d*x and
d*x*x' per cell), the DuckDB adapter (aggregated and applied in SQL) and the
Spark adapter give the weights of tallowmere.calibrate(method="greg") on the
respondents, and those of the minimum-chi-square closed form computed here
with NumPy least squares on every respondent's constraint row. The other
methods, and enforced bounds, are refused in words that name greg."""

import os
import shutil

import numpy as np
import pytest

import tallowmere
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

N_POP = 25000.0
A_SHARES = {"x": 0.3, "y": 0.3, "z": 0.4}
B_SHARES = {"p": 0.45, "q": 0.55}
ODD = 'x 2"; drop'  # a numeric column whose name must stay a name


def survey(seed=3, n=1500):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame({"a": rng.choice(list(A_SHARES), n, p=[0.4, 0.35, 0.25]),
                       "b": rng.choice(list(B_SHARES), n).astype(object),
                       "d": rng.uniform(0.5, 2.0, n), "x1": rng.gamma(2.0, 3.0, n),
                       ODD: rng.normal(5.0, 1.0, n)})
    df.loc[rng.random(n) < 0.06, "b"] = None  # out of margin b only
    df.insert(0, "rid", np.arange(n))
    return df


def targets_of(df):
    """Shares for a and b, a mean for x1 and a total for the odd column, each
    a few per cent away from the design-weighted value."""
    d = df.d.to_numpy()
    return {"a": A_SHARES, "b": B_SHARES,
            "x1": {"mean": 1.04 * np.average(df.x1, weights=d)},
            ODD: {"total": 0.97 * np.average(df[ODD], weights=d) * N_POP}}


def closed_form(df, targets):
    """Minimum chi-square weights w = d + D C'(C D C')^+ (t - C d) from every
    respondent's constraint row: each category of each margin as a share of
    the respondents valid in that margin, each numeric mean, and the total."""
    d = df.d.to_numpy()
    rows, rhs = [], []
    for margin, shares in (("a", A_SHARES), ("b", B_SHARES)):
        valid = df[margin].notna().to_numpy().astype(float)
        for cat, share in shares.items():
            rows.append((df[margin] == cat).to_numpy().astype(float) - share * valid)
            rhs.append(0.0)
    for name in ("x1", ODD):
        spec = targets[name]
        mean = spec["mean"] if "mean" in spec else spec["total"] / N_POP
        rows.append(df[name].to_numpy() - mean)
        rhs.append(0.0)
    rows.append(np.ones(len(d)))
    rhs.append(N_POP)
    C = np.array(rows)
    t = np.array(rhs)
    lam = np.linalg.lstsq((C * d) @ C.T, t - C @ d, rcond=None)[0]
    return d * (1.0 + C.T @ lam)


def cells_of(df):
    """One row per (a, b) cell: respondents, sum of d, of d*x and of d*x*x'."""
    g = df.assign(n=1, s1=df.d * df.x1, s2=df.d * df[ODD], p11=df.d * df.x1 ** 2,
                  p12=df.d * df.x1 * df[ODD], p22=df.d * df[ODD] ** 2)
    return g.groupby(["a", "b"], dropna=False)[["n", "d", "s1", "s2", "p11", "p12", "p22"]].sum().reset_index()


SUMS = {"x1": "s1", ODD: "s2"}
PRODUCTS = {("x1", "x1"): "p11", ("x1", ODD): "p12", (ODD, ODD): "p22"}


def expand(df, cells, alpha, beta):
    """Every respondent's weight d * (alpha of its cell + x . beta)."""
    key = df.a + "|" + df.b.fillna("-")
    ckey = cells.a + "|" + cells.b.fillna("-")
    a = key.map(dict(zip(ckey, np.asarray(alpha)))).to_numpy()
    return df.d.to_numpy() * (a + beta["x1"] * df.x1.to_numpy() + beta[ODD] * df[ODD].to_numpy())


@pytest.fixture(scope="module")
def reference():
    df = survey()
    targets = targets_of(df)
    plain = tallowmere.calibrate(df, targets, weights="d", method="greg", total=N_POP)
    assert plain.converged, plain.message
    return df, targets, plain.weights.to_numpy(), closed_form(df, targets)


def test_the_reference_weights_agree_and_stay_positive(reference):
    # The respondents' greg keeps weights >= 0; on this survey none reaches 0,
    # so it is the unbounded linear calibration the cells give.
    _, _, plain, exact = reference
    assert plain.min() > 0
    np.testing.assert_allclose(plain, exact, rtol=1e-10)


def test_calibrate_cells_gives_the_respondents_greg_weights(reference):
    df, targets, plain, exact = reference
    cells = cells_of(df)
    r = tallowmere.calibrate_cells(cells, targets, count="n", weights="d", method="greg", total=N_POP,
                                   sums=SUMS, products=PRODUCTS)
    assert r.converged and r.max_error < 1e-12, r.message
    w = expand(df, cells, r.alpha, r.beta)
    np.testing.assert_allclose(w, plain, rtol=1e-10)
    np.testing.assert_allclose(w, exact, rtol=1e-10)
    # Factors are each cell's calibrated over its initial weight sum.
    key = df.a + "|" + df.b.fillna("-")
    per_cell = pd.Series(w).groupby(key.to_numpy()).sum()
    ckey = (cells.a + "|" + cells.b.fillna("-")).to_numpy()
    np.testing.assert_allclose(np.asarray(r.factors) * cells.d.to_numpy(), per_cell[ckey].to_numpy(),
                               rtol=1e-10)
    # The report's numeric rows: the targets met, the initial totals before.
    rep = r.report.set_index("margin")
    d = df.d.to_numpy()
    np.testing.assert_allclose(rep.loc["x1", "after"], targets["x1"]["mean"], rtol=1e-10)
    np.testing.assert_allclose(rep.loc[ODD, "after"], targets[ODD]["total"], rtol=1e-10)
    np.testing.assert_allclose(rep.loc[ODD, "before"], np.average(df[ODD], weights=d) * N_POP, rtol=1e-12)


def test_cells_split_in_two_rows_give_the_same_weights(reference):
    # Rows sharing their codes are one cell: their sums add up.
    df, targets, plain, _ = reference
    half = df.rid % 2 == 0
    cells = pd.concat([cells_of(df[half]), cells_of(df[~half])], ignore_index=True)
    r = tallowmere.calibrate_cells(cells, targets, count="n", weights="d", method="greg", total=N_POP,
                                   sums=SUMS, products=PRODUCTS)
    assert r.converged
    alpha = np.asarray(r.alpha)
    one = cells_of(df)
    # alpha depends on the codes only: both halves of a cell carry one value.
    key = (cells.a + "|" + cells.b.fillna("-")).to_numpy()
    for k in set(key):
        assert np.ptp(alpha[key == k]) == 0
    np.testing.assert_allclose(expand(df, one, [alpha[key == k][0] for k in one.a + "|" + one.b.fillna("-")],
                                      r.beta), plain, rtol=1e-10)


def test_bounds_are_counted_on_the_cells_mean_weights(reference):
    df, targets, _, _ = reference
    cells = cells_of(df)
    with pytest.warns(tallowmere.CalibrationWarning):
        r = tallowmere.calibrate_cells(cells, targets, count="n", weights="d", method="greg", total=N_POP,
                                       sums=SUMS, products=PRODUCTS, min_weight=0.9, max_weight=1.1)
    assert r.converged  # counted only (bounds_mode 0)
    w = expand(df, cells, r.alpha, r.beta)
    key = df.a + "|" + df.b.fillna("-")
    mean_of_cell = pd.Series(w).groupby(key.to_numpy()).mean() / (w.sum() / len(w))
    count = df.groupby(key.to_numpy()).size()
    outside = count[(mean_of_cell < 0.9) | (mean_of_cell > 1.1)].sum()
    assert outside > 0
    assert r.native["n_bounds_violated"] == outside


@pytest.mark.parametrize("method", ["auto", "raking", "newton_kl", "logit", "oris", "sinkhorn"])
def test_other_methods_are_refused_naming_greg(reference, method):
    df, targets, _, _ = reference
    settings = {"bounds": (0.2, 5.0)} if method == "logit" else {}
    with pytest.raises(tallowmere.CalibrationInputError, match=r'greg only.*tallowmere\.calibrate'):
        tallowmere.calibrate_cells(cells_of(df), targets, count="n", weights="d", method=method,
                                   total=N_POP, sums=SUMS, products=PRODUCTS, **settings)


@pytest.mark.parametrize("change, words", [
    ("enforced bounds", "cannot be enforced"),
    ("no sums", "need each cell's sum"),
    ("no product", r"products\[\('x1', 'x 2"),
    ("nan sum", "missing or non-finite"),
])
def test_cells_that_cannot_run_are_refused(reference, change, words):
    df, targets, _, _ = reference
    cells = cells_of(df)
    kw = dict(sums=SUMS, products=PRODUCTS)
    if change == "enforced bounds":
        kw["bounds"] = (0.5, 2.0)
    if change == "no sums":
        kw = {}
    if change == "no product":
        kw["products"] = {k: v for k, v in PRODUCTS.items() if k != ("x1", ODD)}
    if change == "nan sum":
        cells.loc[2, "s1"] = np.nan
    with pytest.raises(tallowmere.CalibrationInputError, match=words):
        tallowmere.calibrate_cells(cells, targets, count="n", weights="d", method="greg", total=N_POP, **kw)


# --- DuckDB

def test_duckdb_aggregates_and_applies_greg_in_sql(reference, tmp_path):
    duckdb = pytest.importorskip("duckdb")
    pytest.importorskip("pyarrow")
    import tallowmere.duckdb as tdb
    df, targets, plain, exact = reference
    path = tmp_path / "survey.parquet"
    df.to_parquet(path)
    result = tdb.calibrate(str(path), targets, weights="d", method="greg", total=N_POP,
                           out=tmp_path / "out.parquet")
    assert result.converged, result.message
    out = pd.read_parquet(tmp_path / "out.parquet").sort_values("rid")
    w = out.calibrated_weight.to_numpy()
    np.testing.assert_allclose(w, plain, rtol=1e-10)
    np.testing.assert_allclose(w, exact, rtol=1e-10)
    assert list(out.columns) == list(df.columns) + ["calibrated_weight"]
    # A relation of the caller's connection, the weights replacing a column.
    con = duckdb.connect()
    rel = con.from_df(df.assign(calibrated_weight=0.0))
    r2 = tdb.calibrate(rel, targets, weights="d", method="greg", total=N_POP, connection=con,
                       replace_column=True)
    w2 = r2.weighted.df().sort_values("rid").calibrated_weight.to_numpy()
    np.testing.assert_allclose(w2, plain, rtol=1e-10)


@pytest.mark.parametrize("change, words", [
    ("raking", r'greg.*only.*tallowmere\.calibrate'),
    ("null", "1 missing or non-finite value"),
    ("zero", "is 0 for every respondent"),
])
def test_duckdb_refuses_what_it_cannot_take(reference, tmp_path, change, words):
    duckdb = pytest.importorskip("duckdb")
    import tallowmere.duckdb as tdb
    df, targets, _, _ = reference
    df = df.copy()
    method = "greg"
    if change == "raking":
        method = "raking"
    if change == "null":
        df.loc[5, "x1"] = np.nan
    if change == "zero":
        df["x1"] = 0.0
    con = duckdb.connect()
    with pytest.raises(tallowmere.CalibrationInputError, match=words):
        tdb.calibrate(con.from_df(df), targets, weights="d", method=method, total=N_POP, connection=con)


# --- Spark (slow: one case)

def test_spark_applies_greg_with_dataframe_expressions(reference):
    pytest.importorskip("pyspark")
    if shutil.which("java") is None:
        pytest.skip("Spark needs Java: no java on PATH")
    if os.environ.get("TALLOWMERE_SANITIZED"):
        pytest.skip("the preloaded sanitizer runtime cannot run the JVM")
    from pyspark.sql import SparkSession
    import tallowmere.spark as tsp
    df, targets, plain, exact = reference
    try:
        spark = (SparkSession.builder.master("local[2]").appName("tallowmere-cells-numeric")
                 .config("spark.driver.memory", "512m").config("spark.ui.enabled", "false")
                 .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    except Exception as exc:
        pytest.skip(f"Spark local mode cannot start: {type(exc).__name__}: {exc}")
    rows = [(int(r.rid), r.a, r.b if isinstance(r.b, str) else None, float(r.d), float(r.x1), float(r[5]))
            for r in df.itertuples(index=False)]
    schema = "rid long, a string, b string, d double, x1 double, `" + ODD.replace("`", "``") + "` double"
    sdf = spark.createDataFrame(rows, schema)
    weighted, result = tsp.calibrate(sdf, targets, weights="d", method="greg", total=N_POP, with_result=True)
    assert result.converged, result.message
    w = np.array([r[1] for r in sorted(weighted.select("rid", "calibrated_weight").collect())])
    np.testing.assert_allclose(w, plain, rtol=1e-10)
    np.testing.assert_allclose(w, exact, rtol=1e-10)
    with pytest.raises(tallowmere.CalibrationInputError, match=r"greg.*only"):
        tsp.calibrate(sdf, targets, weights="d", method="raking", total=N_POP)


# --- R survey's linear calibration on apistrat and apiclus1, run beside the test

R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
designs <- list(
  apistrat = svydesign(id=~1, strata=~stype, weights=~pw, fpc=~fpc, data=apistrat),
  apiclus1 = svydesign(id=~dnum, weights=~pw, fpc=~fpc, data=apiclus1))
pop_n <- table(apipop$stype)
totals <- c(api99=sum(apipop$api99), enroll=sum(apipop$enroll, na.rm=TRUE))
rows <- NULL
for (ds in names(designs)) {
  f <- designs[[ds]]$variables
  for (aux in c("enroll", "api99+enroll")) {
    a <- strsplit(aux, "\\+")[[1]]
    pop <- c(`(Intercept)`=sum(pop_n), stypeH=pop_n[["H"]], stypeM=pop_n[["M"]], totals[a])
    fml <- as.formula(paste("~stype +", paste(a, collapse=" + ")))
    w <- weights(calibrate(designs[[ds]], fml, pop, calfun="linear", epsilon=1e-13))
    rows <- rbind(rows, data.frame(dataset=ds, aux=aux, stype=as.character(f$stype), api99=f$api99,
                                   enroll=f$enroll, pw=f$pw, w=as.numeric(w)))
  }
}
write.csv(rows, file.path(out, "weights.csv"), row.names=FALSE)
write.csv(data.frame(name=c(names(pop_n), names(totals)), value=c(as.numeric(pop_n), totals)),
          file.path(out, "totals.csv"), row.names=FALSE)
"""


@pytest.fixture(scope="module")
def r_linear(tmp_path_factory):
    tmp = run_r_script(tmp_path_factory, R_SCRIPT, "r")
    totals = dict(read_r(tmp, "totals.csv").itertuples(index=False))
    return read_r(tmp, "weights.csv"), totals


@pytest.mark.parametrize("dataset", ["apistrat", "apiclus1"])
@pytest.mark.parametrize("aux", ["enroll", "api99+enroll"])
def test_cells_and_duckdb_give_r_linear_calibration(r_linear, dataset, aux, tmp_path):
    data, totals = r_linear
    frame = data[(data.dataset == dataset) & (data.aux == aux)].reset_index(drop=True)
    names = aux.split("+")
    targets = {"stype": {s: totals[s] for s in ("E", "H", "M")}, **{a: {"total": totals[a]} for a in names}}
    g = frame.assign(n=1, **{f"s_{a}": frame.pw * frame[a] for a in names},
                     **{f"p_{a}_{b}": frame.pw * frame[a] * frame[b] for a in names for b in names})
    cols = ["n", "pw"] + [c for c in g.columns if c.startswith(("s_", "p_"))]
    cells = g.groupby("stype")[cols].sum().reset_index()
    r = tallowmere.calibrate_cells(cells, targets, count="n", weights="pw", method="greg",
                                   sums={a: f"s_{a}" for a in names},
                                   products={(a, b): f"p_{a}_{b}" for a in names for b in names})
    assert r.converged, r.message
    alpha = frame.stype.map(dict(zip(cells.stype, np.asarray(r.alpha)))).to_numpy()
    w = frame.pw.to_numpy() * (alpha + sum(r.beta[a] * frame[a].to_numpy() for a in names))
    np.testing.assert_allclose(w, frame.w.to_numpy(), rtol=1e-8)
    duckdb = pytest.importorskip("duckdb")
    import tallowmere.duckdb as tdb
    con = duckdb.connect()
    rel = con.from_df(frame[["stype", "api99", "enroll", "pw"]].assign(rid=np.arange(len(frame))))
    res = tdb.calibrate(rel, targets, weights="pw", method="greg", connection=con)
    got = res.weighted.df().sort_values("rid").calibrated_weight.to_numpy()
    np.testing.assert_allclose(got, frame.w.to_numpy(), rtol=1e-8)


def test_command_line_engine_takes_numeric_totals_for_greg(reference, tmp_path):
    """`--engine duckdb` with a numeric total: greg's weights are those of the
    in-memory run; another method exits 2 naming greg."""
    pytest.importorskip("duckdb")
    pytest.importorskip("pyarrow")
    import json
    import subprocess
    import sys
    df, targets, plain, _ = reference
    data, tfile = tmp_path / "survey.parquet", tmp_path / "targets.json"
    df.to_parquet(data)
    given = dict(targets)
    given[ODD] = {"total": targets[ODD]["total"]}
    tfile.write_text(json.dumps({k: v for k, v in given.items()}))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))

    def run(*extra):
        return subprocess.run([sys.executable, "-m", "tallowmere", str(data), "--targets", str(tfile),
                               "--weights", "d", "--total", str(N_POP), *extra],
                              capture_output=True, text=True, env=env, timeout=300)
    done = run("--method", "greg", "--engine", "duckdb", "--out", str(tmp_path / "out.parquet"))
    assert done.returncode == 0, done.stderr
    w = pd.read_parquet(tmp_path / "out.parquet").sort_values("rid").calibrated_weight.to_numpy()
    np.testing.assert_allclose(w, plain, rtol=1e-10)
    refused = run("--method", "raking", "--engine", "duckdb", "--out", str(tmp_path / "r.parquet"))
    assert refused.returncode == 2 and "greg" in refused.stderr
    assert not (tmp_path / "r.parquet").exists()
