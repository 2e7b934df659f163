"""tallowmere.duckdb: the example survey calibrated inside DuckDB (from
Parquet, from CSV and from a relation) gives the weights of
tallowmere.calibrate; column names and paths that look like SQL stay names
and paths; bad input is refused in the user's words."""

import json
import os

import numpy as np
import pytest

import tallowmere
from package_data import MARGINS, load, with_missing

duckdb = pytest.importorskip("duckdb", reason="DuckDB is not installed (pip install duckdb; "
                             "scripts/requirements-dev.txt pins it)")
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow", reason="writing the Parquet input needs pyarrow")
import tallowmere.duckdb as tdb  # noqa: E402

METHODS = ["raking", "oris", "logit", "greg", "chebyshev"]
SETTINGS = dict(min_weight=0.3, max_weight=4.0)  # counted only: no clamp inside a cell acts


@pytest.fixture(scope="module")
def survey(tmp_path_factory):
    cols, w, targets = load()
    frame = pd.DataFrame(with_missing(cols))
    frame.insert(0, "rid", np.arange(len(frame)))
    frame["base_weight"] = w
    folder = tmp_path_factory.mktemp("duckdb")
    parquet = folder / "survey.parquet"
    csv = folder / "survey.csv"
    frame.to_parquet(parquet, index=False)
    frame.to_csv(csv, index=False)
    return frame, targets, parquet, csv, folder


def expected_weights(frame, targets, method):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.calibrate(frame, targets, weights="base_weight", method=method, **SETTINGS).weights


def weights_of(path):
    out = pd.read_parquet(path).sort_values("rid")
    return out, out["calibrated_weight"].to_numpy()


@pytest.mark.filterwarnings("ignore::tallowmere.CalibrationWarning")
@pytest.mark.parametrize("method", METHODS)
def test_parquet_csv_and_relation_give_the_weights_of_calibrate(survey, method, tmp_path):
    frame, targets, parquet, csv, _ = survey
    expected = expected_weights(frame, targets, method).to_numpy()
    con = duckdb.connect()
    sources = {"parquet": parquet, "csv": csv, "relation": con.read_parquet(str(parquet))}
    for kind, source in sources.items():
        out = tmp_path / f"{kind}.parquet"
        result = tdb.calibrate(source, targets, weights="base_weight", out=out, method=method,
                               connection=con if kind == "relation" else None, **SETTINGS)
        assert result.converged, (kind, result.message)
        written, w = weights_of(out)
        assert list(written.columns) == list(frame.columns) + ["calibrated_weight"]
        assert len(written) == len(frame)
        np.testing.assert_allclose(w, expected, rtol=1e-12, atol=0, err_msg=kind)
    # Without out: the relation of the weighted rows.
    result = tdb.calibrate(parquet, targets, weights="base_weight", method=method, **SETTINGS)
    got = result.weighted.order("rid").to_arrow_table().column("calibrated_weight").to_numpy()
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=0)


def test_names_and_paths_that_look_like_sql_stay_names_and_paths(survey, tmp_path):
    frame, targets, _, _, _ = survey
    odd = {"sex": 'se"x; DROP TABLE t; --', "region": "re'gion", "urban": "ur ban.x"}
    renamed = frame.rename(columns=odd)
    odd_targets = {odd.get(k, k): v for k, v in targets.items()}
    folder = tmp_path / "it's \"odd\"; SELECT 1"
    folder.mkdir()
    src = folder / "in'put.parquet"
    renamed.to_parquet(src, index=False)
    out = folder / "out'; DROP.parquet"
    result = tdb.calibrate(src, odd_targets, weights="base_weight", out=out, method="raking",
                           weight_column='w"eight')
    assert result.converged
    written = pd.read_parquet(out).sort_values("rid")
    plain = tallowmere.calibrate(frame, targets, weights="base_weight", method="raking").weights.to_numpy()
    np.testing.assert_allclose(written['w"eight'].to_numpy(), plain, rtol=1e-12)
    assert list(written.columns)[:-1] == list(renamed.columns)


def test_equal_weights_and_total(survey, tmp_path):
    frame, targets, parquet, _, _ = survey
    result = tdb.calibrate(parquet, targets, out=tmp_path / "o.parquet", method="raking", total=1e6)
    _, w = weights_of(tmp_path / "o.parquet")
    plain = tallowmere.calibrate(frame, targets, method="raking", total=1e6).weights.to_numpy()
    np.testing.assert_allclose(w, plain, rtol=1e-12)
    assert result.n == len(frame)


@pytest.mark.parametrize("change, kwargs, message", [
    ("none", dict(weights="nope"), "the weight column 'nope' is not in the data"),
    ("none", dict(weights="sex"), "the weight column 'sex' is also a target column"),
    ("none", dict(weight_column="rid"), "the data already have a column 'rid'"),
    ("drop region", {}, "the targets name columns that are not in the data: 'region'"),
    ("negative weight", dict(weights="base_weight"), "the weight column 'base_weight' holds 1 negative values"),
    ("missing weight", dict(weights="base_weight"),
     "the weight column 'base_weight' holds 1 missing or non-finite values"),
    ("unknown category", {}, "the data have categories that the targets do not list: sex: 'other'"),
    ("no file", {}, "no such file"),
])
def test_bad_input_is_refused_in_the_users_words(survey, tmp_path, change, kwargs, message):
    frame, targets, parquet, _, _ = survey
    data = frame.copy()
    if change == "drop region":
        data = data.drop(columns="region")
    elif change == "negative weight":
        data.loc[5, "base_weight"] = -1.0
    elif change == "missing weight":
        data.loc[7, "base_weight"] = np.nan
    elif change == "unknown category":
        data.loc[3, "sex"] = "other"
    path = tmp_path / "bad.parquet"
    data.to_parquet(path, index=False)
    if change == "no file":
        path = tmp_path / "absent.parquet"
    with pytest.raises(tallowmere.CalibrationInputError) as err:
        tdb.calibrate(path, targets, method="raking", **kwargs)
    assert message in str(err.value)


def test_command_line_with_the_duckdb_engine(survey, tmp_path):
    import subprocess
    import sys

    frame, targets, parquet, _, _ = survey
    tfile = tmp_path / "targets.json"
    tfile.write_text(json.dumps(targets))
    out = tmp_path / "out.parquet"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "tallowmere", str(parquet), "--targets", str(tfile),
                          "--weights", "base_weight", "--method", "raking", "--engine", "duckdb",
                          "--out", str(out), "--report"], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "raking converged" in run.stdout and "sex" in run.stdout
    _, w = weights_of(out)
    plain = tallowmere.calibrate(frame, targets, weights="base_weight", method="raking").weights.to_numpy()
    np.testing.assert_allclose(w, plain, rtol=1e-12)
    bad = subprocess.run([sys.executable, "-m", "tallowmere", str(parquet), "--targets", str(tfile),
                          "--weights", "nope", "--engine", "duckdb", "--out", str(out)],
                         capture_output=True, text=True, env=env, timeout=300)
    assert bad.returncode == 2 and "the weight column 'nope' is not in the data" in bad.stderr


def _hashes(folder):
    import hashlib

    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


# (case, source and keyword arguments from the folder of the survey's files, message): DuckDB's own
# errors come out as CalibrationInputError with its reason, before any file is written.
ADAPTER_REFUSALS = [
    ("Parquet that is CSV", lambda f, con: ("fake.parquet", {}),
     "DuckDB cannot read fake.parquet as Parquet: Invalid Input Error: No magic bytes found at end of file"),
    ("out folder missing", lambda f, con: ("survey.parquet", dict(out=f / "no" / "o.parquet")),
     "out {f}/no/o.parquet: the folder {f}/no does not exist"),
    ("out is the input", lambda f, con: ("survey.parquet", dict(out=f / "survey.parquet")),
     "out {f}/survey.parquet is the input survey.parquet: give another name (an input is never written over)"),
    ("relation of another connection", lambda f, con: (con.read_parquet(str(f / "survey.parquet")), {}),
     "the relation belongs to another DuckDB connection than DuckDB's default connection: pass the "
     "connection it was made in as connection="),
    ("weight column exists", lambda f, con: ("survey.parquet", dict(weight_column="base_weight")),
     "the data already have a column 'base_weight'; give another weight_column=, or replace_column=True to "
     "replace it"),
    ("no rows", lambda f, con: ("empty.parquet", {}), "the data have no rows"),
    ("CSV DuckDB cannot parse", lambda f, con: ("late.csv", dict(weights="w")),
     "DuckDB cannot read the data: Conversion Error: CSV Error on Line: 50002"),
]


@pytest.mark.parametrize("case, make, message", ADAPTER_REFUSALS, ids=[c[0] for c in ADAPTER_REFUSALS])
def test_engine_errors_are_calibration_input_errors_and_no_file_changes(survey, tmp_path, monkeypatch, case,
                                                                         make, message):
    frame, targets, parquet, _, _ = survey
    folder = tmp_path
    frame.to_parquet(folder / "survey.parquet", index=False)
    frame.iloc[:0].to_parquet(folder / "empty.parquet", index=False)
    frame.to_csv(folder / "fake.parquet", index=False)
    # Numbers in the rows DuckDB samples for the column types, then a text: found only in the scan.
    (folder / "late.csv").write_text("sex,w\n" + "female,1\nmale,2\n" * 25_000 + "male,two\n")
    monkeypatch.chdir(folder)
    source, kwargs = make(folder, duckdb.connect())
    before = _hashes(folder)
    with pytest.raises(tallowmere.CalibrationInputError) as err:
        tdb.calibrate(source, targets if case != "CSV DuckDB cannot parse" else {"sex": {"female": .5, "male": .5}},
                      method="raking", **kwargs)
    assert str(err.value).startswith(message.replace("{f}", str(folder))), str(err.value)
    assert "\n" not in str(err.value)
    assert _hashes(folder) == before


def test_replace_column_and_an_out_written_whole_or_not_at_all(survey, tmp_path):
    frame, targets, parquet, _, _ = survey
    out = tmp_path / "o.parquet"
    result = tdb.calibrate(parquet, targets, weights="base_weight", out=out, method="raking",
                           weight_column="base_weight", replace_column=True)
    written = pd.read_parquet(out).sort_values("rid")
    assert list(written.columns) == list(frame.columns)
    plain = tallowmere.calibrate(frame, targets, weights="base_weight", method="raking").weights.to_numpy()
    np.testing.assert_allclose(written["base_weight"].to_numpy(), plain, rtol=1e-12)
    assert result.converged and sorted(p.name for p in tmp_path.iterdir()) == ["o.parquet"]
    # A run refused after the output was named leaves the earlier output as it was.
    before = _hashes(tmp_path)
    bad = frame.copy()
    bad.loc[3, "sex"] = "other"
    bad.to_parquet(tmp_path / "bad.parquet", index=False)
    with pytest.raises(tallowmere.CalibrationInputError, match="sex: 'other'"):
        tdb.calibrate(tmp_path / "bad.parquet", targets, out=out)
    after = _hashes(tmp_path)
    assert after["o.parquet"] == before["o.parquet"] and set(after) == {"o.parquet", "bad.parquet"}
