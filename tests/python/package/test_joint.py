"""Joint margins: a tuple of columns with tuple categories. On R's api
samples from their design weights, stype x sch.wide beside comp.imp gives
R survey's rake() weights with every Kullback-Leibler method and R's linear
calibrate() weights with greg (R run as a peer, in the test run; NumPy's
cyclic projections and the closed form of linear calibration beside it),
and R's calibrate() with the total of api99 beside them as well. A
margin that overlaps another and agrees with it leaves the weights as they
are; one that disagrees is refused naming both; missing values, absent and
unlisted tuples are treated as for one column; calibrate_cells, the command
line and DuckDB give the weights of calibrate."""

import json
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tallowmere
from reference import kl_projection_cyclic
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

JOINT = ("stype", "sch.wide")
KL_METHODS = [("raking", {}), ("newton_kl", {"tol_abs": 1e-13}), ("oris", {}), ("oris_soft", {}),
              ("sinkhorn", {}), ("greenkhorn", {}), ("auto", {})]

R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
keep <- c("stype", "sch.wide", "comp.imp", "pw", "api99")
write.csv(apipop[, c("stype", "sch.wide", "comp.imp", "api99")], file.path(out, "apipop.csv"), row.names = FALSE)
pj <- xtabs(~stype + sch.wide, apipop); pc <- xtabs(~comp.imp, apipop)
totals <- colSums(model.matrix(~interaction(stype, sch.wide) + comp.imp, apipop))
with99 <- colSums(model.matrix(~interaction(stype, sch.wide) + comp.imp + api99, apipop))
for (nm in c("apistrat", "apiclus1")) {
  d <- get(nm)
  des <- svydesign(id = ~1, weights = ~pw, data = d)
  r <- rake(des, list(~stype + sch.wide, ~comp.imp), list(pj, pc),
            control = list(maxit = 1000, epsilon = 1e-13))
  l <- calibrate(des, ~interaction(stype, sch.wide) + comp.imp, totals, epsilon = 1e-13)
  f <- ~interaction(stype, sch.wide) + comp.imp + api99
  l99 <- calibrate(des, f, with99, epsilon = 1e-13)
  r99 <- calibrate(des, f, with99, calfun = "raking", epsilon = 1e-13, maxit = 200)
  write.csv(data.frame(d[, keep], raking = weights(r), linear = weights(l),
                       linear_api99 = weights(l99), raking_api99 = weights(r99)),
            file.path(out, paste0(nm, ".csv")), row.names = FALSE)
}
"""


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """R's api samples with R's raking and linear weights, and apipop's tables."""
    folder = run_r_script(tmp_path_factory, R_SCRIPT, "api")
    pop = read_r(folder, "apipop.csv")
    samples = {nm: read_r(folder, f"{nm}.csv") for nm in ("apistrat", "apiclus1")}
    joint = {k: int(v) for k, v in pop.groupby(list(JOINT)).size().items()}
    comp = {k: int(v) for k, v in pop["comp.imp"].value_counts().items()}
    return samples, pop, {JOINT: joint, "comp.imp": comp}


def weights_of(result):
    return np.asarray(result.weights, dtype=float)


def derived_codes(frame, columns, categories):
    """The test's own coding: each row's tuple looked up among the categories, -1 when a value is missing."""
    index = {tuple(c) if isinstance(c, tuple) else (c,): j for j, c in enumerate(categories)}
    out = []
    for row in frame[list(columns)].itertuples(index=False):
        out.append(-1 if any(pd.isna(v) for v in row) else index[tuple(row)])
    return np.array(out)


def kl_reference(frame, w0, targets):
    """The KL projection by NumPy's cyclic projections, on the caller's scale (count targets)."""
    codes, cats, shares = [], [], []
    for name, t in targets.items():
        columns = name if isinstance(name, tuple) else (name,)
        codes.append(derived_codes(frame, columns, list(t)))
        cats.append(len(t))
        v = np.array(list(t.values()), dtype=float)
        shares.append(v / v.sum())
    population = sum(next(iter(targets.values())).values())
    w = kl_projection_cyclic(w0, codes, cats, shares)
    return w * (population / w.sum())


def linear_reference(frame, pop):
    """Linear calibration on the model matrix of R's ~interaction(stype, sch.wide) + comp.imp:
    w = d (1 + x' lambda), lambda from the normal equations."""
    def design(f):
        cells = sorted(set(zip(pop["stype"], pop["sch.wide"])))
        cols = [np.ones(len(f))]
        pairs = list(zip(f["stype"], f["sch.wide"]))
        cols += [np.array([p == c for p in pairs], dtype=float) for c in cells[1:]]
        cols.append((f["comp.imp"] == "Yes").to_numpy(dtype=float))
        return np.column_stack(cols)

    X, d = design(frame), frame["pw"].to_numpy(dtype=float)
    totals = design(pop).sum(axis=0)
    lam = np.linalg.solve(X.T @ (d[:, None] * X), totals - X.T @ d)
    return d * (1.0 + X @ lam)


@pytest.mark.parametrize("sample", ["apistrat", "apiclus1"])
@pytest.mark.parametrize("method,settings", KL_METHODS, ids=[m for m, _ in KL_METHODS])
def test_a_joint_margin_rakes_as_r_survey(api, sample, method, settings):
    samples, _, targets = api
    frame = samples[sample]
    result = tallowmere.calibrate(frame, targets, weights="pw", method=method, **settings)
    assert result.converged
    w = weights_of(result)
    np.testing.assert_allclose(w, frame["raking"].to_numpy(), rtol=1e-8, atol=0)
    np.testing.assert_allclose(w, kl_reference(frame, frame["pw"].to_numpy(), targets), rtol=1e-8, atol=0)


@pytest.mark.parametrize("sample", ["apistrat", "apiclus1"])
def test_a_joint_margin_is_r_surveys_linear_calibration_on_the_interaction(api, sample):
    samples, pop, targets = api
    frame = samples[sample]
    result = tallowmere.calibrate(frame, targets, weights="pw", method="greg")
    assert result.converged
    w = weights_of(result)
    np.testing.assert_allclose(w, frame["linear"].to_numpy(), rtol=1e-8, atol=0)
    np.testing.assert_allclose(w, linear_reference(frame, pop), rtol=1e-8, atol=0)
    # the joint margin's cells themselves carry the population's counts
    cells = frame.assign(w=w).groupby(list(JOINT))["w"].sum()
    for key, count in targets[JOINT].items():
        assert cells[key] == pytest.approx(count, rel=1e-10)


@pytest.mark.parametrize("sample", ["apistrat", "apiclus1"])
@pytest.mark.parametrize("method,reference", [("greg", "linear_api99"), ("raking", "raking_api99"),
                                              ("newton_kl", "raking_api99")])
def test_a_joint_margin_beside_a_numeric_total_is_r_surveys_calibration(api, sample, method, reference):
    samples, pop, targets = api
    frame = samples[sample]
    given = {**targets, "api99": {"total": float(pop["api99"].sum())}}
    result = tallowmere.calibrate(frame, given, weights="pw", method=method)
    assert result.converged
    w = weights_of(result)
    np.testing.assert_allclose(w, frame[reference].to_numpy(), rtol=1e-8, atol=0)
    assert float(w @ frame["api99"].to_numpy()) == pytest.approx(float(pop["api99"].sum()), rel=1e-10)


@pytest.mark.parametrize("method,settings", [("raking", {}), ("greg", {}), ("newton_kl", {"tol_abs": 1e-13}),
                                             ("oris", {}), ("sinkhorn", {})])
def test_a_margin_that_overlaps_and_agrees_leaves_the_weights_as_they_are(api, method, settings):
    samples, pop, targets = api
    frame = samples["apistrat"]
    stype = {k: int(v) for k, v in pop["stype"].value_counts().items()}
    wide = {k: int(v) for k, v in pop["sch.wide"].value_counts().items()}
    alone = weights_of(tallowmere.calibrate(frame, targets, weights="pw", method=method, **settings))
    for extra in ({"stype": stype}, {"stype": stype, "sch.wide": wide}, {("stype",): {(k,): v for k, v in stype.items()}},
                  {("sch.wide", "stype"): {(b, a): v for (a, b), v in targets[JOINT].items()}}):
        both = tallowmere.calibrate(frame, {**targets, **extra}, weights="pw", method=method, **settings)
        assert both.converged, extra
        np.testing.assert_allclose(weights_of(both), alone, rtol=1e-8, atol=0, err_msg=str(extra))


# --- a small survey of three columns a, b, c: margins (a, b) and (b, c) share b


def abc_survey(n=400, seed=3, missing=False):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["a1", "a2", "a3"], n), "b": rng.choice(["b1", "b2"], n),
                          "c": rng.choice([1, 2], n), "w": rng.uniform(0.5, 2.0, n)})
    if missing:
        frame["a"] = frame["a"].astype(object)
        frame.loc[rng.random(n) < 0.05, "a"] = None
        frame["b"] = frame["b"].astype(object)
        frame.loc[rng.random(n) < 0.04, "b"] = None
    # a population in which every (a, b, c) has its own count
    counts = {(a, b, c): 100 + 37 * i + 11 * (i % 5)
              for i, (a, b, c) in enumerate((a, b, c) for a in ("a1", "a2", "a3") for b in ("b1", "b2")
                                             for c in (1, 2))}
    ab, bc = {}, {}
    for (a, b, c), v in counts.items():
        ab[(a, b)] = ab.get((a, b), 0) + v
        bc[(b, c)] = bc.get((b, c), 0) + v
    return frame, ab, bc


@pytest.mark.parametrize("method,settings", [("raking", {}), ("newton_kl", {"tol_abs": 1e-13}), ("greg", {})])
@pytest.mark.parametrize("missing", [False, True])
def test_chained_joint_margins_with_missing_values(method, settings, missing):
    frame, ab, bc = abc_survey(missing=missing)
    targets = {("a", "b"): ab, ("b", "c"): bc}
    result = tallowmere.calibrate(frame, targets, weights="w", method=method, **settings)
    assert result.converged
    w = weights_of(result)
    # every margin met among its own valid respondents: missing a or b leaves (a, b) only
    for name, t in targets.items():
        valid = frame[list(name)].notna().all(axis=1).to_numpy()
        got = frame[valid].assign(w=w[valid]).groupby(list(name))["w"].sum()
        total = sum(t.values())
        for key, v in t.items():
            assert got[key] / w[valid].sum() == pytest.approx(v / total, abs=1e-10)
    respondents = {row["category"]: row["respondents"] for _, row in result.report.iterrows()
                   if row["margin"] == "a x b"}
    complete = frame.dropna(subset=["a", "b"])
    assert respondents["a=a1, b=b1"] == int(((complete["a"] == "a1") & (complete["b"] == "b1")).sum())
    if method != "greg":
        np.testing.assert_allclose(w, kl_reference(frame, frame["w"].to_numpy(), targets), rtol=1e-8)


@pytest.mark.parametrize("shift,counts", [(30, True), (0.02, False)])
def test_margins_that_disagree_on_their_shared_columns_are_refused_naming_both(shift, counts):
    frame, ab, bc = abc_survey()
    if not counts:
        total = sum(ab.values())
        ab = {k: v / total for k, v in ab.items()}
        bc = {k: v / total for k, v in bc.items()}
    # b's shares moved by `shift` from b1 to b2: in b x c, and in b alone
    bc = dict(bc)
    bc[("b1", 1)] -= shift
    bc[("b2", 1)] += shift
    b = {"b1": sum(v for (a, b), v in ab.items() if b == "b1") - shift,
         "b2": sum(v for (a, b), v in ab.items() if b == "b2") + shift}
    unit = "counts" if counts else "shares"
    for extra, other in (({("b", "c"): bc}, "b x c"), ({"b": b}, "b"), ({("c", "b"): {(c, b): v for (b, c), v in bc.items()}}, "c x b")):
        targets = {("a", "b"): ab, **extra}
        with pytest.raises(tallowmere.CalibrationInputError) as err:
            # refused from the targets alone: the data need not even hold the columns
            tallowmere.calibrate({"x": [1, 2]}, targets)
        text = str(err.value)
        assert f"the margins a x b and {other} disagree on b" in text, text
        assert f"a difference of {shift:.3g} in the {unit}" in text, text


@pytest.mark.parametrize("targets,message", [
    ({("a", "b"): {("a1", "b1"): 0.5, "a2": 0.5}}, "the category 'a2' is not a tuple of 2 values"),
    ({("a", "b"): {("a1", "b1"): 0.5, ("a2",): 0.5}}, "is not a tuple of 2 values"),
    ({("a", "a"): {("a1", "a1"): 1.0}}, "names the column 'a' twice"),
    ({(): {(): 1.0}}, "needs at least one column"),
    ({("a", "b"): {("a1", "b1"): 0.5, ("a1", "b1"): 0.5}}, None),  # a dict keeps one: shares sum to 0.5
    ({("a", "c"): {("a1", 1): 0.5, ("a1", "1"): 0.5}}, "lists the category a=a1, c=1 twice"),
    ({("a", "b"): {("a1", "b1"): 0.5, ("a1", "b2"): -0.1, ("a2", "b1"): 0.6}}, "a=a1, b=b2: the target -0.1 is negative"),
])
def test_bad_joint_keys_are_refused(targets, message):
    frame, _, _ = abc_survey()
    with pytest.raises(tallowmere.CalibrationInputError) as err:
        tallowmere.calibrate(frame, targets, weights="w")
    if message:
        assert message in str(err.value)


def test_absent_and_unlisted_tuples_are_treated_as_for_one_column():
    frame, ab, bc = abc_survey()
    frame = frame[~((frame["a"] == "a3") & (frame["b"] == "b2"))].reset_index(drop=True)
    # a tuple with a positive target and no respondent can never be met
    with pytest.raises(tallowmere.CalibrationInputError, match="a=a3, b=b2: target .* but no respondent has "
                                                                  "this category"):
        tallowmere.calibrate(frame, {("a", "b"): ab}, weights="w")
    # with a target of 0 it is calibrated, and the others meet theirs
    zero = {**ab, ("a3", "b2"): 0}
    result = tallowmere.calibrate(frame, {("a", "b"): zero}, weights="w", method="raking")
    assert result.converged
    # a tuple of the data that no category lists is refused, with its respondents
    listed = {k: v for k, v in zero.items() if k != ("a1", "b1")}
    held = int(((frame["a"] == "a1") & (frame["b"] == "b1")).sum())
    with pytest.raises(tallowmere.CalibrationInputError,
                       match=rf"a x b: a=a1, b=b1 \({held} respondents\)"):
        tallowmere.calibrate(frame, {("a", "b"): listed}, weights="w")


@pytest.mark.parametrize("method", ["raking", "greg", "oris"])
def test_calibrate_cells_takes_joint_margins(method):
    frame, ab, bc = abc_survey(missing=True)
    targets = {("a", "b"): ab, ("b", "c"): bc, "c": {1: sum(v for (b, c), v in bc.items() if c == 1),
                                                   2: sum(v for (b, c), v in bc.items() if c == 2)}}
    expected = weights_of(tallowmere.calibrate(frame, targets, weights="w", method=method))
    keys = ["a", "b", "c"]
    cells = frame.groupby(keys, dropna=False).agg(n=("w", "size"), w=("w", "sum")).reset_index()
    result = tallowmere.calibrate_cells(cells, targets, method=method)
    assert result.converged
    def key(row):
        return tuple(None if pd.isna(v) else v for v in row)

    factor = {key(r): f for r, f in zip(cells[keys].itertuples(index=False), result.factors)}
    got = np.array([factor[key(r)] for r in frame[keys].itertuples(index=False)]) * frame["w"].to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-9)


# --- the command line and DuckDB


def _cli(*args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-m", "tallowmere", *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)


def _files(tmp_path, ab, bc):
    data = abc_survey(missing=True)[0]
    data.insert(0, "rid", np.arange(len(data)))
    data.to_csv(tmp_path / "survey.csv", index=False)
    js = {"a by b": {"columns": ["a", "b"], "targets": [[a, b, v] for (a, b), v in ab.items()]},
          "b by c": {"columns": ["b", "c"], "targets": [[b, c, v] for (b, c), v in bc.items()]}}
    (tmp_path / "t.json").write_text(json.dumps(js))
    lines = ["margin,category,target"] + [f"a:b,{a}:{b},{v}" for (a, b), v in ab.items()] + \
            [f"b:c,{b}:{c},{v}" for (b, c), v in bc.items()]
    (tmp_path / "t.csv").write_text("\n".join(lines) + "\n")
    return data


@pytest.mark.parametrize("targets_file", ["t.json", "t.csv"])
def test_the_command_line_reads_joint_margins_from_json_and_csv(tmp_path, targets_file):
    _, ab, bc = abc_survey()
    data = _files(tmp_path, ab, bc)
    expected = weights_of(tallowmere.calibrate(data, {("a", "b"): ab, ("b", "c"): bc}, weights="w",
                                               method="raking"))
    run = _cli(tmp_path / "survey.csv", "--targets", tmp_path / targets_file, "--weights", "w",
               "--method", "raking", "--out", tmp_path / "out.csv", "--report")
    assert run.returncode == 0, run.stderr
    assert "a=a1, b=b1" in run.stdout
    out = pd.read_csv(tmp_path / "out.csv").sort_values("rid")
    np.testing.assert_allclose(out["calibrated_weight"].to_numpy(), expected, rtol=1e-12)


@pytest.mark.parametrize("content,message", [
    ('{"j": {"columns": ["a", "b"], "targets": [["a1", 3]]}}', "row 1: [\"a1\", 3] is not [a, b, target]"),
    ('{"j": {"columns": ["a", "b"], "targets": [["a1", "b1", 3], ["a1", "b1", 4]]}}', "lists [\"a1\", \"b1\"] more than once"),
    ('{"j": {"columns": [], "targets": [["a1", 3]]}}', "needs 'columns'"),
    ("margin,category,target\na:b,a1,3\n", "line 2: the joint margin a:b has 2 columns but the category 'a1' 1 value"),
])
def test_bad_joint_margins_in_a_targets_file_exit_2(tmp_path, content, message):
    data = abc_survey()[0]
    data.to_csv(tmp_path / "survey.csv", index=False)
    name = "t.csv" if content.startswith("margin") else "t.json"
    (tmp_path / name).write_text(content)
    run = _cli(tmp_path / "survey.csv", "--targets", tmp_path / name, "--weights", "w")
    assert run.returncode == 2
    assert message in run.stderr, run.stderr


def test_duckdb_calibrates_joint_margins_as_calibrate(tmp_path):
    pytest.importorskip("duckdb")
    import tallowmere.duckdb as tdb

    _, ab, bc = abc_survey()
    data = _files(tmp_path, ab, bc)
    data = data.rename(columns={"a": 'a "x"'})  # a name that needs quoting in SQL
    targets = {('a "x"', "b"): ab, ("b", "c"): bc, "b": {"b1": sum(v for (a, b), v in ab.items() if b == "b1"),
                                                       "b2": sum(v for (a, b), v in ab.items() if b == "b2")}}
    data.to_parquet(tmp_path / "survey.parquet")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        expected = weights_of(tallowmere.calibrate(data, targets, weights="w", method="greg"))
        result = tdb.calibrate(str(tmp_path / "survey.parquet"), targets, weights="w", method="greg")
    assert result.converged
    got = result.weighted.df().sort_values("rid")["calibrated_weight"].to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-10)
    run = _cli(tmp_path / "survey.csv", "--targets", tmp_path / "t.json", "--weights", "w", "--method", "raking",
               "--engine", "duckdb", "--out", tmp_path / "out.parquet")
    assert run.returncode == 0, run.stderr
    plain = _files(tmp_path, ab, bc)
    expected = weights_of(tallowmere.calibrate(plain, {("a", "b"): ab, ("b", "c"): bc}, weights="w",
                                               method="raking"))
    out = pd.read_parquet(tmp_path / "out.parquet").sort_values("rid")
    np.testing.assert_allclose(out["calibrated_weight"].to_numpy(), expected, rtol=1e-10)


def test_the_diagnosis_names_a_joint_category_by_its_columns():
    frame, ab, _ = abc_survey()
    ab = dict(ab)
    ab[("a1", "b1")] *= 4  # a1 x b1 pulls weight the bounds do not let the others give
    lo, hi = 0.8, 1.25
    with pytest.warns(tallowmere.CalibrationWarning):
        result = tallowmere.calibrate(frame, {("a", "b"): ab}, weights="w", bounds=(lo, hi), method="raking")
    assert not result.converged
    n = len(frame)
    total = sum(ab.values())
    for (a, b), v in ab.items():
        r = int(((frame["a"] == a) & (frame["b"] == b)).sum())
        most = r * hi / (r * hi + (n - r) * lo)  # the largest share r respondents can carry within the bounds
        line = next((d for d in result.diagnosis if d.startswith(f"a={a}, b={b}: needs")), None)
        if v / total > most * (1 + 1e-9):
            assert line is not None and "at most" in line, result.diagnosis
            assert float(line.split("at most ")[1].split(" %")[0]) == pytest.approx(100 * most, abs=0.5)
    assert any(d.startswith("a=") for d in result.diagnosis)
