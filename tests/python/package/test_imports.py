"""What the package costs before any work: `import tallowmere` reads its
version from the package itself (not from the installed metadata), the wheel's
metadata carries that same version, and the DuckDB path never imports pandas
when the caller does not. Each import is checked in a fresh interpreter."""

import json
import os
import subprocess
import sys
import tomllib

import numpy as np
import pytest

import tallowmere

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def _env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _child(code, *args):
    """The last line a fresh interpreter prints for `code`, as JSON."""
    proc = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=_env(), cwd=ROOT)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


IMPORT_PROBE = """
import json, sys
before = {m: m in sys.modules for m in sys.argv[1:]}
import tallowmere
print(json.dumps({m: [before[m], m in sys.modules] for m in sys.argv[1:]}))
"""


@pytest.mark.parametrize("module", ["importlib.metadata", "pandas", "polars", "pyarrow", "duckdb"])
def test_import_tallowmere_leaves_out(module):
    was, now = _child(IMPORT_PROBE, module)[module]
    if was:
        pytest.skip(f"{module} is imported by this interpreter's start-up")
    assert not now, f"import tallowmere imported {module}"


def _declared_version():
    """The version the wheel's metadata gets: pyproject.toml's own, or the one
    its dynamic-metadata provider reads from the file it names."""
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)
    if "version" in project["project"]:
        return project["project"]["version"]
    assert "version" in project["project"].get("dynamic", [])
    settings = project["tool"]["scikit-build"]["metadata"]["version"]
    assert settings["provider"] == "scikit_build_core.metadata.regex"
    regex = pytest.importorskip("scikit_build_core.metadata.regex")
    here = os.getcwd()
    os.chdir(ROOT)
    try:
        return regex.dynamic_metadata("version", {k: v for k, v in settings.items() if k != "provider"})
    finally:
        os.chdir(here)


def test_version_is_the_wheels_and_the_command_lines():
    assert tallowmere.__version__ == _declared_version()
    assert tallowmere.__version__.count(".") >= 2
    out = subprocess.run([sys.executable, "-m", "tallowmere", "--version"], capture_output=True, text=True,
                         env=_env(), cwd=ROOT)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"tallowmere {tallowmere.__version__}"


# --- the DuckDB path without pandas

N = 3000
TARGETS = {"a": {"0": 0.3, "1": 0.3, "2": 0.4}, "b": {"x": 0.45, "y": 0.55}}
X_TOTAL = 1.05


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    duckdb = pytest.importorskip("duckdb")
    pytest.importorskip("pyarrow")
    folder = tmp_path_factory.mktemp("no_pandas")
    # a: 0/1/2 with some NULLs (a NULL is a missing code), b: x/y, w in [1, 3), x a number
    query = (f"SELECT range AS rid, CASE WHEN range % 37 = 0 THEN NULL ELSE CAST(range % 3 AS VARCHAR) END AS a, "
             f"CASE WHEN (range * 7) % 5 < 2 THEN 'x' ELSE 'y' END AS b, "
             f"1.0 + ((range * 13) % 100) / 50.0 AS w, ((range * 11) % 17) / 8.0 AS x FROM range({N})")
    con = duckdb.connect()
    paths = {}
    for kind, fmt in (("parquet", "parquet"), ("csv", "csv")):
        paths[kind] = str(folder / f"survey.{kind}")
        con.execute(f"COPY ({query}) TO '{paths[kind]}' (FORMAT {fmt})")
    rows = con.execute(f"SELECT rid, a, b, w, x FROM ({query}) ORDER BY rid").fetchall()
    con.close()
    data = {k: [r[i] for r in rows] for i, k in enumerate(["rid", "a", "b", "w", "x"])}
    return folder, paths, data


DUCKDB_CHILD = """
import json, sys
source, out, numeric = sys.argv[1], sys.argv[2], sys.argv[3] == "numeric"
import tallowmere.duckdb
targets = json.loads(sys.argv[4])
method = "greg" if numeric else "raking"
if source.endswith(".relation"):
    import duckdb
    source = duckdb.read_parquet(source[:-len(".relation")])
r = tallowmere.duckdb.calibrate(source, targets, weights="w", out=out, method=method)
print(json.dumps({"status": str(r.status), "pandas": "pandas" in sys.modules}))
"""

DUCKDB_CASES = [("parquet", False), ("csv", False), ("relation", False), ("parquet", True)]


@pytest.mark.parametrize("kind, numeric", DUCKDB_CASES, ids=[f"{k}{'-numeric' if n else ''}"
                                                              for k, n in DUCKDB_CASES])
def test_duckdb_path_without_pandas_meets_the_targets(files, kind, numeric, tmp_path):
    import duckdb

    folder, paths, data = files
    source = paths["parquet"] + ".relation" if kind == "relation" else paths[kind]
    out = tmp_path / "weighted.parquet"
    w0 = np.array(data["w"], dtype=np.float64)
    x = np.array(data["x"], dtype=np.float64)
    targets = dict(TARGETS)
    if numeric:
        targets["x"] = {"mean": X_TOTAL * float(np.average(x, weights=w0))}
    got = _child(DUCKDB_CHILD, source, out, "numeric" if numeric else "plain", json.dumps(targets))
    assert got["status"].endswith("converged") and not got["pandas"], got

    rows = duckdb.connect().execute(f"SELECT rid, a, b, x, calibrated_weight FROM read_parquet('{out}') "
                                    "ORDER BY rid").fetchall()
    assert [r[0] for r in rows] == data["rid"]
    w = np.array([r[4] for r in rows])
    assert np.all(np.isfinite(w)) and np.all(w > 0)
    for margin, col in (("a", 1), ("b", 2)):
        # a CSV reader takes the digits of `a` for integers; their text is the category
        labels = np.array([None if r[col] is None else str(r[col]) for r in rows], dtype=object)
        valid = labels != None  # noqa: E711  (the rows missing in this margin weigh in no share)
        for category, share in TARGETS[margin].items():
            assert abs(w[labels == category].sum() / w[valid].sum() - share) < 1e-8, (margin, category)
    if numeric:
        assert abs(np.average(x, weights=w) - targets["x"]["mean"]) < 1e-8


# --- Arrow columns read through their buffers, against pyarrow's own conversion

def _arrow_cases():
    pa = pytest.importorskip("pyarrow")
    ints = [5, None, -3, 7, None, 2, 0, 9, 11, None, 4]
    floats = [0.5, None, float("nan"), -2.25, 1e300, None, 3.0, 7.5, None]
    return {
        "int32 with nulls": pa.array(ints, pa.int32()),
        "int8 sliced past a byte of the null mask": pa.array(ints, pa.int8()).slice(9),
        "uint16 sliced": pa.array([v if v is None else abs(v) for v in ints], pa.uint16()).slice(3, 5),
        "float64 chunks, one sliced": pa.chunked_array([pa.array(floats).slice(1), pa.array(floats[:4])]),
        "float32 without nulls": pa.array([1.5, -2.0, 3.25], pa.float32()),
        "int64 no chunks": pa.chunked_array([], pa.int64()),
        "int64 empty slice": pa.array([1, 2, 3], pa.int64()).slice(3),
    }


ARROW_CASES = ["int32 with nulls", "int8 sliced past a byte of the null mask", "uint16 sliced",
               "float64 chunks, one sliced", "float32 without nulls", "int64 no chunks", "int64 empty slice"]


@pytest.mark.parametrize("case", ARROW_CASES)
def test_arrow_buffers_read_as_pyarrow_converts(case):
    from tallowmere._columns import arrow_array, arrow_codes, arrow_numbers

    values = _arrow_cases()[case]
    expected = np.array([np.nan if v is None else v for v in values.to_pylist()], dtype=np.float64)
    got = arrow_numbers(values)
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)  # NaN where a null was, the same NaN where a NaN was
    if str(values.type) == "int32":
        codes = arrow_codes(values)
        assert codes.dtype == np.int32
        np.testing.assert_array_equal(codes, [-1 if v is None else v for v in values.to_pylist()])
    back = arrow_array(np.nan_to_num(got, nan=-1.0))
    assert back.null_count == 0 and back.to_pylist() == np.nan_to_num(expected, nan=-1.0).tolist()
