"""max_deff= from cells (calibrate_cells, the DuckDB and Spark adapters, the
command line with --engine). When the respondents of every cell have equal
initial weights, the weights under the ceiling are equal inside each cell
too, and the solve on the cells is the solve on the respondents: the
reference here is tallowmere.calibrate(max_deff=) on those respondents
(itself checked against greg's closed form, the Kullback-Leibler point by
Lambert's W and SLSQP in test_max_deff.py), and Kish's design effect of the
expanded weights is computed here from them. Cells whose respondents'
weights differ are refused before anything is written."""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

import tallowmere as tm
from tallowmere import CalibrationInputError, CalibrationWarning

N = 400
TARGETS = {"a": {0: 0.25, 1: 0.35, 2: 0.4}, "b": {0: 0.1, 1: 0.2, 2: 0.3, 3: 0.4}}
TOL = 1e-9


@pytest.fixture(scope="module")
def respondents():
    """Respondents whose initial weight is one value per cell (a, b)."""
    rng = np.random.default_rng(11)
    df = pd.DataFrame({"a": rng.integers(0, 3, N), "b": rng.integers(0, 4, N)})
    per_cell = rng.lognormal(0.0, 0.7, (3, 4))
    df["w"] = per_cell[df.a, df.b]
    return df


def cells_of(df: pd.DataFrame) -> pd.DataFrame:
    return df.groupby(["a", "b"], as_index=False).agg(n=("w", "size"), w=("w", "sum"),
                                                      q=("w", lambda x: float(np.sum(x * x))))


def kish(w) -> float:
    w = np.asarray(w, dtype=float)
    return len(w) * float(w @ w) / float(w.sum()) ** 2


def quietly(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CalibrationWarning)
        return f(*args, **kwargs)


def expanded(df: pd.DataFrame, cells: pd.DataFrame, factors, weights: bool = True) -> np.ndarray:
    """Every respondent's weight: its initial weight times its cell's factor."""
    f = cells.assign(f=np.asarray(factors, dtype=float))[["a", "b", "f"]]
    joined = df.merge(f, on=["a", "b"], how="left")
    return (joined.w.to_numpy() if weights else 1.0) * joined.f.to_numpy()


def relative_gap(x, y) -> float:
    x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
    return float(np.max(np.abs(x - y)) / np.max(np.abs(y)))


# (method, settings): the distances max_deff takes, with and without bounds
# (on the mean weight and on the initial weight).
CASES = [
    ("raking", {}),
    ("newton_kl", {}),
    ("greg", {}),
    ("logit", {"bounds": (0.3, 3.0)}),
    ("raking", {"bounds": (0.3, 3.0)}),
    ("greg", {"bounds": (0.6, 1.8), "bounds_on": "initial"}),
    ("auto", {}),
]


def ceilings(df, method, settings):
    """Ceilings of every kind for this problem: below the smallest design
    effect the targets allow (out of reach), between it and the fit's
    (binding), above the fit's (not binding)."""
    free = kish(tm.calibrate(df, TARGETS, weights="w", method=method, **settings).weights)
    low = quietly(tm.calibrate, df, TARGETS, weights="w", method=method, max_deff=1.0, **settings)
    smallest = low.deff_target.smallest
    assert smallest is not None and 1.0 < smallest < free
    return {"out of reach": 1.0 + 0.5 * (smallest - 1.0), "binding": 0.5 * (smallest + free),
            "not binding": free + 0.1}


@pytest.mark.parametrize("method,settings", CASES)
def test_cells_equal_the_respondents(respondents, method, settings):
    df = respondents
    cells = cells_of(df)
    for kind, ceiling in ceilings(df, method, settings).items():
        ref = quietly(tm.calibrate, df, TARGETS, weights="w", method=method, max_deff=ceiling, **settings)
        got = quietly(tm.calibrate_cells, cells, TARGETS, count="n", weights="w", squares="q", method=method,
                      max_deff=ceiling, **settings)
        w = expanded(df, cells, got.factors)
        assert got.status == ref.status, kind
        assert relative_gap(w, ref.weights) <= TOL, kind
        target = got.deff_target
        assert target.reached == pytest.approx(kish(w), rel=TOL), kind
        if kind == "binding":
            assert got.converged and target.binding
            assert kish(w) == pytest.approx(ceiling, rel=TOL)
            assert target.multiplier == pytest.approx(ref.deff_target.multiplier, rel=1e-6)
            assert f"max_deff {ceiling:g}: design effect" in got.summary()
        elif kind == "not binding":
            assert got.converged and not target.binding and kish(w) < ceiling
            assert "not binding" in got.summary()
        else:
            assert not target.reachable
            assert target.smallest == pytest.approx(ref.deff_target.smallest, rel=TOL)
            assert kish(w) == pytest.approx(target.smallest, rel=TOL)
            assert "out of reach" in got.summary()


def test_equal_initial_weights_and_the_count_column_alone(respondents):
    # weights=None: every respondent starts at 1.
    df = respondents.assign(w=1.0)
    cells = cells_of(df).drop(columns=["w", "q"])
    ceiling = ceilings(df, "raking", {})["binding"]
    ref = tm.calibrate(df, TARGETS, method="raking", max_deff=ceiling)
    got = tm.calibrate_cells(cells, TARGETS, count="n", weights=None, method="raking", max_deff=ceiling)
    w = expanded(df, cells, got.factors, weights=False)
    assert got.converged and relative_gap(w, ref.weights) <= TOL
    assert kish(w) == pytest.approx(ceiling, rel=TOL)


def test_where_cells_are_refused(respondents):
    rng = np.random.default_rng(5)
    unequal = respondents.assign(w=respondents.w * rng.uniform(0.5, 1.5, N))
    with pytest.raises(CalibrationInputError, match="unequal ones.*not one factor of the cell.*in memory"):
        tm.calibrate_cells(cells_of(unequal), TARGETS, count="n", weights="w", squares="q", max_deff=1.2)
    with pytest.raises(CalibrationInputError, match="no column 'nope'"):
        tm.calibrate_cells(cells_of(respondents), TARGETS, count="n", weights="w", squares="nope", max_deff=1.2)
    numeric = cells_of(respondents.assign(x=1.0)).assign(sx=lambda c: c.w, sxx=lambda c: c.w)
    with pytest.raises(CalibrationInputError, match="max_deff= with numeric totals from cells"):
        tm.calibrate_cells(numeric, dict(TARGETS, x={"mean": 1.0}), count="n", weights="w", method="greg",
                           sums={"x": "sx"}, products={("x", "x"): "sxx"}, max_deff=1.2)


# --- the engines


@pytest.mark.parametrize("weights", [None, "w"])
def test_duckdb_equals_the_respondents(respondents, tmp_path, weights):
    pytest.importorskip("duckdb")
    import tallowmere.duckdb as tdd

    df = respondents if weights else respondents.assign(w=1.0)
    df[["a", "b"] + (["w"] if weights else [])].to_parquet(tmp_path / "d.parquet")
    ceiling = ceilings(df, "raking", {})["binding"]
    ref = tm.calibrate(df, TARGETS, weights="w", method="raking", max_deff=ceiling)
    got = tdd.calibrate(str(tmp_path / "d.parquet"), TARGETS, weights=weights, method="raking",
                        out=str(tmp_path / "o.parquet"), max_deff=ceiling)
    out = pd.read_parquet(tmp_path / "o.parquet").merge(df.assign(ref=np.asarray(ref.weights))[["a", "b", "ref"]]
                                                         .drop_duplicates(), on=["a", "b"])
    assert got.converged and relative_gap(out.calibrated_weight, out.ref) <= TOL
    assert kish(out.calibrated_weight) == pytest.approx(ceiling, rel=TOL)
    assert got.deff_target.reached == pytest.approx(ceiling, rel=TOL)


def test_spark_equal_weights_taken_unequal_refused(respondents, spark, tmp_path):
    import tallowmere.spark as tsp

    ceiling = ceilings(respondents, "greg", {})["binding"]
    ref = tm.calibrate(respondents, TARGETS, weights="w", method="greg", max_deff=ceiling)
    frame = spark.createDataFrame(respondents.assign(a=respondents.a.astype(str), b=respondents.b.astype(str)))
    targets = {m: {str(k): v for k, v in t.items()} for m, t in TARGETS.items()}
    weighted, got = tsp.calibrate(frame, targets, weights="w", method="greg", max_deff=ceiling, with_result=True)
    w = weighted.toPandas().astype({"a": int, "b": int}).merge(
        respondents.assign(ref=np.asarray(ref.weights))[["a", "b", "ref"]].drop_duplicates(), on=["a", "b"])
    assert got.converged and relative_gap(w.calibrated_weight, w.ref) <= TOL
    assert kish(w.calibrated_weight) == pytest.approx(ceiling, rel=TOL)

    rng = np.random.default_rng(5)
    unequal = spark.createDataFrame(respondents.assign(a=respondents.a.astype(str), b=respondents.b.astype(str),
                                                       w=respondents.w * rng.uniform(0.5, 1.5, N)))
    with pytest.raises(CalibrationInputError, match="unequal ones.*calibrate the respondents in memory"):
        tsp.calibrate(unequal, targets, weights="w", method="greg", max_deff=ceiling)


def test_command_line_with_an_engine(respondents, tmp_path, capsys):
    pytest.importorskip("duckdb")
    from tallowmere import _cli

    df = respondents.assign(w=1.0)
    ceiling = round(ceilings(df, "raking", {})["binding"], 6)
    df[["a", "b"]].to_csv(tmp_path / "d.csv", index=False)
    (tmp_path / "t.json").write_text('{"a": {"0": 0.25, "1": 0.35, "2": 0.4}, '
                                     '"b": {"0": 0.1, "1": 0.2, "2": 0.3, "3": 0.4}}')
    common = [str(tmp_path / "d.csv"), "--targets", str(tmp_path / "t.json"), "--method", "raking",
              "--max-deff", repr(ceiling)]
    assert _cli.main(common + ["--out", str(tmp_path / "mem.csv")]) == 0
    capsys.readouterr()
    code = _cli.main(common + ["--engine", "duckdb", "--out", str(tmp_path / "eng.parquet")])
    out = capsys.readouterr()
    assert code == 0, out.err
    assert f"max_deff {ceiling:g}: design effect" in out.out
    memory = pd.read_csv(tmp_path / "mem.csv")
    engine = pd.read_parquet(tmp_path / "eng.parquet")
    both = engine.astype({"a": int, "b": int}).merge(memory.drop_duplicates(), on=["a", "b"],
                                                     suffixes=("_engine", "_memory"))
    assert len(both) == len(engine)
    assert relative_gap(both.calibrated_weight_engine, both.calibrated_weight_memory) <= TOL
    assert kish(engine.calibrated_weight) == pytest.approx(ceiling, rel=TOL)
