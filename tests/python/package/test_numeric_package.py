"""Numeric totals through the package: a pandas frame with a numeric column
and {"total": T} or {"mean": m}, met as the calibration equations solved
here say; the report's row; the refusals in the caller's words; the command
line; and the engines' refusal."""

import json
import re
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import tallowmere
from calibration_equations import calibrate_equations, design_matrix, population_totals


def survey(seed=3, n=400):
    rng = np.random.default_rng(seed)
    region = rng.choice(["north", "south", "east"], n, p=[0.5, 0.3, 0.2])
    sex = rng.choice(["f", "m"], n)
    income = rng.gamma(3.0, 10.0, n) + np.where(region == "north", 5.0, 0.0)
    w = rng.uniform(1.0, 3.0, n)
    return pd.DataFrame({"region": region, "sex": sex, "income": income, "w": w})


COUNTS = {"region": {"north": 5200, "south": 2800, "east": 2000}, "sex": {"f": 5100, "m": 4900}}
N = 10000.0


def reference(df, kind, income_total):
    codes = [pd.Categorical(df.region, categories=list(COUNTS["region"])).codes.astype(np.int32),
             pd.Categorical(df.sex, categories=list(COUNTS["sex"])).codes.astype(np.int32)]
    shares = [np.array(list(COUNTS[m].values())) / N for m in ("region", "sex")]
    X = design_matrix(codes, [3, 2], [df.income.to_numpy()])
    return calibrate_equations(df.w.to_numpy(), X, population_totals(N, shares, [income_total]), kind)


@pytest.mark.parametrize("method, kind", [("greg", "linear"), ("raking", "raking"), ("auto", "raking")])
@pytest.mark.parametrize("form", ["total", "mean"])
def test_total_or_mean_of_a_numeric_column_is_met(method, kind, form):
    df = survey()
    T = 1.08 * N * np.average(df.income, weights=df.w)
    target = {"total": T} if form == "total" else {"mean": T / N}
    r = tallowmere.calibrate(df, {**COUNTS, "income": target}, weights="w", method=method)
    assert r.converged, r.message
    w = np.asarray(r.weights)
    np.testing.assert_allclose(w, reference(df, kind, T), rtol=1e-9)
    rep = r.report
    row = rep[rep.margin == "income"]
    assert list(row.category) == [form]
    scale = N if form == "total" else 1.0
    np.testing.assert_allclose(float(row.target.iloc[0]), T / N * scale, rtol=1e-12)
    np.testing.assert_allclose(float(row["after"].iloc[0]), np.dot(w, df.income) / w.sum() * scale, rtol=1e-12)
    np.testing.assert_allclose(float(row.before.iloc[0]), np.average(df.income, weights=df.w) * scale, rtol=1e-12)
    assert "income" in r.summary()


@pytest.mark.parametrize("change, targets, words", [
    (None, {"region": {"north": 0.52, "south": 0.28, "east": 0.2}, "income": {"total": 1e5}},
     "needs the population size"),
    ("nan", {**COUNTS, "income": {"total": 3e5}}, "'income' has 1 missing value"),
    ("zero", {**COUNTS, "income": {"total": 3e5}}, "is 0 for every respondent"),
    (None, {"income": {"total": 3e5}}, "at least one category margin"),
    (None, {**COUNTS, "income": {"total": "lots"}}, "is not a number"),
])
def test_numeric_targets_that_cannot_run_are_refused_in_the_callers_words(change, targets, words):
    df = survey()
    if change == "nan":
        df.loc[7, "income"] = np.nan
    if change == "zero":
        df["income"] = 0.0
    with pytest.raises(tallowmere.CalibrationInputError, match=words):
        tallowmere.calibrate(df, targets, weights="w")


def test_methods_without_numeric_rows_and_the_cell_engine_refuse():
    df = survey()
    targets = {**COUNTS, "income": {"total": 3.2e5}}
    with pytest.raises(tallowmere.CalibrationInputError, match="greg, raking, newton_kl, logit"):
        tallowmere.calibrate(df, targets, weights="w", method="sinkhorn")
    cells = df.groupby(["region", "sex"]).agg(n=("w", "size"), w=("w", "sum")).reset_index()
    # Cells without their sums of w * income cannot meet its total.
    with pytest.raises(tallowmere.CalibrationInputError, match="need each cell's sum"):
        tallowmere.calibrate_cells(cells, targets, weights="w", method="greg")


def test_a_total_out_of_reach_within_the_bounds_is_explained():
    df = survey()
    hi_total = 1.6 * N * np.average(df.income, weights=df.w)
    with pytest.warns(tallowmere.CalibrationWarning):
        r = tallowmere.calibrate(df, {**COUNTS, "income": {"total": hi_total}}, weights="w", method="greg",
                                 bounds=(0.5, 1.5))
    assert not r.converged
    assert any("income: needs a total of" in line for line in r.diagnosis), r.diagnosis
    # The most the bounds allow, recomputed here: the largest values take the upper bound.
    x = np.sort(df.income.to_numpy())[::-1]
    n = len(x)
    w = np.full(n, 0.5)
    rest = n - w.sum()
    for i in range(n):
        add = min(1.0, rest)
        w[i] += add
        rest -= add
    most = np.dot(w, x) / n * N
    line = next(line for line in r.diagnosis if "income" in line)
    said = float(re.search(r"at most ([0-9.,e+]+)", line).group(1).replace(",", ""))
    np.testing.assert_allclose(said, most, rtol=1e-5)


def test_command_line_reads_a_numeric_total(tmp_path):
    df = survey()
    data, targets, out = tmp_path / "s.csv", tmp_path / "t.json", tmp_path / "o.csv"
    df.to_csv(data, index=False)
    T = 1.05 * N * np.average(df.income, weights=df.w)
    targets.write_text(json.dumps({**COUNTS, "income": {"total": T}}))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "tallowmere", str(data), "--targets", str(targets), "--weights", "w",
                          "--method", "greg", "--out", str(out), "--report"], capture_output=True, text=True,
                         env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "income" in run.stdout
    got = pd.read_csv(out)
    np.testing.assert_allclose(got.calibrated_weight, reference(df, "linear", T), rtol=1e-9)
    run = subprocess.run([sys.executable, "-m", "tallowmere", str(data), "--targets", str(targets), "--weights", "w",
                          "--engine", "duckdb", "--out", str(tmp_path / "o.parquet")], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.returncode == 2 and "numeric totals" in run.stderr


def test_plot_has_a_panel_for_the_numeric_total():
    pytest.importorskip("matplotlib")
    df = survey()
    T = 1.05 * N * np.average(df.income, weights=df.w)
    r = tallowmere.calibrate(df, {**COUNTS, "income": {"total": T}}, weights="w", method="greg")
    fig = r.plot()
    panel = next(ax for ax in fig.axes if ax.get_title() == "income")
    assert panel.get_ylabel() == "total"
    heights = [p.get_height() for p in panel.patches]
    np.testing.assert_allclose(heights[1:], [T, T], rtol=1e-9)  # target and after
