"""The command line on the example survey, run as a subprocess: the written
file reproduces the targets, the report is printed, the picture is a PNG,
and the exit codes say converged, not converged or bad input."""

import csv
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tallowmere
from package_data import MARGINS, ROOT, SURVEY, TARGETS

PNG = b"\x89PNG\r\n\x1a\n"


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return e


def cli(*args, script=False, cwd=ROOT):
    cmd = [script] if script else [sys.executable, "-m", "tallowmere"]
    return subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True, env=env(), cwd=cwd,
                          timeout=300)


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def shares_of(rows, column, weight_column):
    w = np.array([float(r[weight_column]) for r in rows])
    labels = np.array([r[column] for r in rows])
    return {c: float(w[labels == c].sum() / w.sum()) for c in np.unique(labels)}


def load_targets():
    with open(TARGETS) as f:
        return json.load(f)


def test_a_converged_run_writes_weights_that_reproduce_the_targets_and_prints_the_report(tmp_path):
    out, png = tmp_path / "weighted.csv", tmp_path / "calibration.png"
    plot = ["--plot", png] if importlib.util.find_spec("matplotlib") else []
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--method", "raking",
              "--out", out, "--report", *plot)
    assert run.returncode == 0, run.stderr
    rows = read_csv(out)
    with open(SURVEY, newline="") as f:
        original = list(csv.DictReader(f))
    assert len(rows) == len(original) == 4000
    assert list(rows[0]) == list(original[0]) + ["calibrated_weight"]
    assert all(r[k] == o[k] for r, o in zip(rows, original) for k in o)
    targets = load_targets()
    for m in MARGINS:
        got = shares_of(rows, m, "calibrated_weight")
        for c, t in targets[m].items():
            assert got[c] == pytest.approx(t, abs=1e-9), (m, c)
    total = sum(float(r["calibrated_weight"]) for r in rows)
    assert total == pytest.approx(sum(float(r["base_weight"]) for r in original), rel=1e-9)
    lines = run.stdout.splitlines()
    assert lines[0].startswith("raking converged: ")
    assert "margin     category    respondents  before  target   after  difference" in lines
    assert sum(1 for line in lines if line.split()[:1] and line.split()[0] in MARGINS) == 17
    if not plot:
        pytest.skip("matplotlib is not installed: no picture")
    assert png.read_bytes()[:8] == PNG
    image = pytest.importorskip("matplotlib.image").imread(png)
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100


def test_targets_as_a_csv_of_margin_category_target_and_a_named_weight_column(tmp_path):
    targets = load_targets()
    tcsv = tmp_path / "targets.csv"
    with open(tcsv, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["margin", "category", "target"])
        for m, cats in targets.items():
            for c, t in cats.items():
                w.writerow([m, c, t * 1_000_000])  # counts of a population of one million
    out = tmp_path / "weighted.csv"
    run = cli(SURVEY, "--targets", tcsv, "--weights", "base_weight", "--out", out, "--weight-column", "w")
    assert run.returncode == 0, run.stderr
    rows = read_csv(out)
    assert sum(float(r["w"]) for r in rows) == pytest.approx(1_000_000, rel=1e-9)
    for c, t in targets["region"].items():
        assert shares_of(rows, "region", "w")[c] == pytest.approx(t, abs=1e-9)


def test_parquet_out(tmp_path):
    pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    out = tmp_path / "weighted.parquet"
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--total", 5000, "--out", out)
    assert run.returncode == 0, run.stderr
    frame = pd.read_parquet(out)
    assert frame["base_weight"].dtype == np.float64 and frame["respondent"].dtype == np.int64
    assert frame["calibrated_weight"].sum() == pytest.approx(5000, rel=1e-9)
    # the Parquet file as input: its types are kept, the weights come out the same
    again = tmp_path / "again.parquet"
    run = cli(out, "--targets", TARGETS, "--weights", "base_weight", "--total", 5000, "--out", again,
              "--weight-column", "w2")
    assert run.returncode == 0, run.stderr
    frame2 = pd.read_parquet(again)
    assert list(frame2.columns) == list(frame.columns) + ["w2"]
    np.testing.assert_allclose(frame2["w2"], frame["calibrated_weight"], rtol=1e-12)


def test_a_run_that_misses_its_targets_exits_with_ten_plus_its_status(tmp_path):
    args = ["--weights", "base_weight", "--method", "raking", "--bounds", "0.5", "1.6"]
    run = cli(SURVEY, "--targets", TARGETS, *args, "--out", tmp_path / "w.csv")
    status = _expected_status((0.5, 1.6))
    assert status != tallowmere.Status.CONVERGED
    assert run.returncode == 10 + int(status), run.stderr
    assert run.stdout.startswith(f"raking {status}: ")
    assert "tallowmere: warning: the targets were not met" in run.stderr
    assert "needs 20 % of the weight, its 441 respondents can carry at most 18 % within max_weight 1.6" in run.stderr
    assert len(read_csv(tmp_path / "w.csv")) == 4000


def _expected_status(bounds):
    with open(SURVEY, newline="") as f:
        rows = list(csv.DictReader(f))
    data = {m: np.array([r[m] for r in rows], dtype=object) for m in MARGINS}
    w = np.array([float(r["base_weight"]) for r in rows])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.calibrate(data, load_targets(), weights=w, method="raking", bounds=bounds).status


@pytest.mark.parametrize("args, message", [
    (["--targets", "examples/no-such-file.json"], "tallowmere: error: cannot read the targets: "),
    (["--targets", TARGETS, "--weights", "base_wieght"],
     "tallowmere: error: the weight column 'base_wieght' is not in the data"),
    (["--targets", TARGETS, "--bounds", "2", "3"], "tallowmere: error: bounds (2, 3) are in units of the mean weight"),
    (["--targets", "BAD_SHARES"], "tallowmere: error: sex: the shares sum to 1.05, 0.05 over 1"),
])
def test_bad_input_exits_2_with_one_line(tmp_path, args, message):
    if "BAD_SHARES" in args:
        t = load_targets()
        t["sex"]["female"] = 0.56
        path = tmp_path / "t.json"
        path.write_text(json.dumps(t))
        args = [str(path) if a == "BAD_SHARES" else a for a in args]
    run = cli(SURVEY, *args)
    assert run.returncode == 2
    assert run.stderr.startswith(message) and len(run.stderr.strip().splitlines()) == 1, run.stderr
    assert run.stdout == ""


def test_the_console_script_takes_the_same_arguments(tmp_path):
    script = shutil.which("tallowmere", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the tallowmere console script is not installed beside this interpreter")
    assert "--weight-column NAME" in cli("--help", script=script).stdout
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--out", tmp_path / "w.csv", script=script)
    assert run.returncode == 0, run.stderr
    assert len(read_csv(tmp_path / "w.csv")) == 4000


@pytest.mark.parametrize("backend", ["pandas", "polars", "csv"])
def test_every_reader_writes_the_input_unchanged_with_the_weights(tmp_path, monkeypatch, capsys, backend):
    if backend != "csv":
        pytest.importorskip(backend)
    from tallowmere import _cli

    monkeypatch.setattr(_cli, "_backend", lambda: backend)
    out = tmp_path / "weighted.csv"
    code = _cli.main([SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--out", str(out)])
    assert code == 0, capsys.readouterr().err
    rows = read_csv(out)
    with open(SURVEY, newline="") as f:
        original = list(csv.DictReader(f))
    assert all(r[k] == o[k] for r, o in zip(rows, original) for k in o)
    targets = load_targets()
    for m in MARGINS:
        got = shares_of(rows, m, "calibrated_weight")
        assert max(abs(got[c] - t) for c, t in targets[m].items()) < 1e-9


# --- refusals: one line, exit 2, and nothing given changed


def _write(folder, name, content):
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    return path


def _survey_rows():
    with open(SURVEY, newline="") as f:
        return list(csv.reader(f))


def _csv_text(rows, sep=","):
    return "".join(sep.join(r) + "\n" for r in rows)


def _files(folder):
    """Every input a case may name, in `folder`."""
    rows = _survey_rows()
    header = rows[0]
    _write(folder, "d.csv", _csv_text(rows))
    _write(folder, "t.json", json.dumps(load_targets()))
    (folder / "link.csv").symlink_to("d.csv")
    _write(folder, "semi.csv", _csv_text(rows, ";"))
    _write(folder, "empty.csv", _csv_text(rows[:1]))
    _write(folder, "fake.parquet", _csv_text(rows))
    dup = [list(r) for r in rows]
    dup[0][1] = "sex"
    _write(folder, "dup.csv", _csv_text(dup))
    na = [list(r) for r in rows]
    for r in na[1:40]:
        r[header.index("region")] = "NA"
    _write(folder, "na.csv", _csv_text(na))
    cw = [r + [h] for r, h in zip(rows, ["calibrated_weight"] + ["1"] * (len(rows) - 1))]
    _write(folder, "cw.csv", _csv_text(cw))
    _write(folder, "lab.csv", "x,sex\n1,01\n2,1\n3,2\n4,2\n")
    _write(folder, "lab.json", '{"sex": {"1": 0.5, "2": 0.5}}')
    _write(folder, "utf8.json", b'{"sex": {"f\xffmale": 0.51, "male": 0.49}}')
    _write(folder, "utf8.csv", b"margin,category,target\nsex,female,0.51\nsex,m\xffle,0.49\n")
    _write(folder, "bool.json", '{"sex": {"female": true, "male": false}}')
    _write(folder, "dupkey.json", '{"sex": {"female": 0.51, "male": 0.49, "female": 0.5}}')
    _write(folder, "conflict.csv", "margin,category,target\nsex,female,0.51\nsex,male,0.49\nsex,female,0.52\n")
    _write(folder, "counts.json", '{"sex": {"female": 510900, "male": 490000}, '
                                  '"urban": {"rural": 350000, "urban": 650000}}')
    _write(folder, "rounded.json", '{"sex": {"female": 0.5101, "male": 0.49}}')
    _write(folder, "bom.csv", b"\xef\xbb\xbfmargin,category,target\nsex,female,0.51\nsex,male,0.49\n")
    _write(folder, "bom.json", b'\xef\xbb\xbf{"sex": {"female": 0.51, "male": 0.49}}')
    _write(folder, "bomd.csv", b"\xef\xbb\xbf" + _csv_text(rows).encode())
    if importlib.util.find_spec("pandas") and importlib.util.find_spec("pyarrow"):
        import pandas as pd
        pd.read_csv(folder / "d.csv").to_parquet(folder / "d.parquet", index=False)


def _hashes(folder):
    import hashlib

    out = {}
    for path in sorted(folder.rglob("*")):
        if path.is_file() and not path.is_symlink():
            out[str(path.relative_to(folder))] = hashlib.sha256(path.read_bytes()).hexdigest()
    return out


NO_INPUT = "give another name (an input is never written over)"
W = ["--weights", "base_weight"]
ALL = (None, "duckdb", "spark")
MEMORY_DUCKDB = (None, "duckdb")

# (case, engines, arguments with {o} for an output suffix: .csv in memory, .parquet in an engine, message)
REFUSALS = [
    ("out is the input", ALL, ["d.parquet", "--targets", "t.json", *W, "--out", "d.parquet"],
     f"--out d.parquet is the input d.parquet: {NO_INPUT}"),
    ("out is the CSV input", (None,), ["d.csv", "--targets", "t.json", *W, "--out", "d.csv"],
     f"--out d.csv is the input d.csv: {NO_INPUT}"),
    ("out is a link to the input", (None,), ["d.csv", "--targets", "t.json", "--out", "link.csv"],
     f"--out link.csv is the input d.csv: {NO_INPUT}"),
    ("out is the input by another path", (None,), ["d.csv", "--targets", "t.json", "--out", "./no/../d.csv"],
     f"--out ./no/../d.csv is the input d.csv: {NO_INPUT}"),
    ("out is the targets", (None,), ["d.csv", "--targets", "t.json", "--out", "t.json"],
     f"--out t.json is the targets file t.json: {NO_INPUT}"),
    ("out folder holds the input", ("spark",), ["d.parquet", "--targets", "t.json", "--out", "."],
     f"--out . is a folder that holds the input d.parquet: {NO_INPUT}"),
    ("weight column is the base weights", ALL,
     ["d.csv", "--targets", "t.json", *W, "--out", "w{o}", "--weight-column", "base_weight"],
     "the data already have a column 'base_weight': give another --weight-column, or --replace-column to "
     "replace it"),
    ("weight column is a target", ALL, ["d.csv", "--targets", "t.json", "--out", "w{o}", "--weight-column", "sex"],
     "the data already have a column 'sex': give another --weight-column, or --replace-column to replace it"),
    ("input has calibrated_weight", ALL, ["cw.csv", "--targets", "t.json", "--out", "w{o}"],
     "the data already have a column 'calibrated_weight': give another --weight-column, or --replace-column "
     "to replace it"),
    ("out folder missing", ALL, ["d.csv", "--targets", "t.json", "--out", "no/dir/o{o}"],
     "--out no/dir/o{o}: the folder no/dir does not exist"),
    ("out is a folder", MEMORY_DUCKDB, ["d.csv", "--targets", "t.json", "--out", "sub{o}"],
     "--out sub{o} is a folder: give a file name"),
    ("plot folder missing", (None,), ["d.csv", "--targets", "t.json", "--plot", "no/such/p.png"],
     "--plot no/such/p.png: the folder no/such does not exist"),
    ("targets JSON not UTF-8", ALL, ["d.csv", "--targets", "utf8.json"],
     "utf8.json is not UTF-8 text (byte 0xff at position 11): save it as UTF-8"),
    ("targets CSV not UTF-8", ALL, ["d.csv", "--targets", "utf8.csv"],
     "utf8.csv is not UTF-8 text (byte 0xff at position 44): save it as UTF-8"),
    ("parquet that is CSV", ALL, ["fake.parquet", "--targets", "t.json"],
     "fake.parquet is not a Parquet file (no PAR1 marks at its ends); give a CSV file a .csv name"),
    ("duplicate column names", ALL, ["dup.csv", "--targets", "t.json"],
     "dup.csv has 2 columns named 'sex'; give each column its own name"),
    ("01 is not 1", MEMORY_DUCKDB, ["lab.csv", "--targets", "lab.json"],
     "the data have categories that the targets do not list: sex: '01' (1 respondent) (give each a target, "
     "0 to weight it out, or make it a missing value)"),
    ("JSON booleans", ALL, ["d.csv", "--targets", "bool.json"],
     "sex = female: the target True is a boolean, not a share or a count"),
    ("duplicate JSON keys", ALL, ["d.csv", "--targets", "dupkey.json"],
     "dupkey.json: the key 'female' appears more than once in one object; give each margin and each "
     "category of a margin once"),
    ("conflicting CSV rows", ALL, ["d.csv", "--targets", "conflict.csv"],
     "conflict.csv, lines 2 and 4: sex = female has two targets, 0.51 and 0.52; keep one"),
    ("NA a category when told", ALL, ["na.csv", "--targets", "t.json", *W, "--na-values", ""],
     "the data have categories that the targets do not list: region: 'NA' (39 respondents) (give each a "
     "target, 0 to weight it out, or make it a missing value)"),
    ("semicolons", ALL, ["semi.csv", "--targets", "t.json", *W],
     "semi.csv has one column, 'respondent;base_weight;sex;age_group;region;education;urban': its columns "
     "seem separated by ';'; give --sep ';'"),
    ("header only", ALL, ["empty.csv", "--targets", "t.json", *W], "empty.csv has no rows"),
    ("count totals disagree", ALL, ["d.csv", "--targets", "counts.json"],
     "targets given as counts must describe one population: sex sums to 1,000,900 but urban to 1,000,000"),
    ("shares rounded", ALL, ["d.csv", "--targets", "rounded.json"],
     "sex: the shares sum to 1.0001, 0.0001 over 1 (the shares of each margin must sum to 1; counts, with a "
     "value above 1, are turned into shares; normalize=True (--normalize) rescales shares that miss 1 by a "
     "rounding)"),
]
CASES = [(c, e, a, m) for c, engines, a, m in REFUSALS for e in engines]


def _engine_args(engine, args, message):
    o = ".csv" if engine is None else ".parquet"
    args = [a.replace("{o}", o) for a in args]
    return args + (["--engine", engine] if engine else []), message.replace("{o}", o)


def _need(engine):
    pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    if engine == "duckdb":
        pytest.importorskip("duckdb")
    if engine == "spark":
        pytest.importorskip("pyspark")
        if shutil.which("java") is None:
            pytest.skip("Spark needs Java")
        if os.environ.get("TALLOWMERE_SANITIZED"):
            pytest.skip("the preloaded sanitizer runtime cannot run the JVM")


@pytest.fixture
def inputs(tmp_path):
    _files(tmp_path)
    (tmp_path / "sub.csv").mkdir()
    (tmp_path / "sub.parquet").mkdir()
    return tmp_path


@pytest.mark.parametrize("case, engine, args, message", CASES,
                         ids=[f"{c[0]}-{c[1] or 'memory'}" for c in CASES])
def test_a_refusal_is_one_line_exit_2_and_changes_no_file(inputs, case, engine, args, message):
    _need(engine)
    args, message = _engine_args(engine, args, message)
    before = _hashes(inputs)
    run = cli(*args, cwd=inputs)
    assert run.returncode == 2, (run.returncode, run.stderr[-3000:])
    assert run.stderr == f"tallowmere: error: {message}\n"
    assert run.stdout == ""
    assert _hashes(inputs) == before  # no file changed, none added (no temporary left behind)


# What the new options make of the inputs the table refuses.
ACCEPTED = [
    ("NA read as missing, as pandas", ALL, ["na.csv", "--targets", "t.json", *W, "--out", "w{o}"], ""),
    ("--sep", MEMORY_DUCKDB, ["semi.csv", "--targets", "t.json", *W, "--sep", ";", "--out", "w{o}"], ""),
    ("--normalize", MEMORY_DUCKDB, ["d.csv", "--targets", "rounded.json", "--normalize", "--out", "w{o}"],
     "tallowmere: warning: sex: the shares sum to 1.0001, 0.0001 over 1; they were rescaled to sum to 1 "
     "(each multiplied by 0.9999)\n"),
    ("BOM in a targets CSV", MEMORY_DUCKDB, ["d.csv", "--targets", "bom.csv", "--out", "w{o}"], ""),
    ("BOM in a targets JSON", MEMORY_DUCKDB, ["d.csv", "--targets", "bom.json", "--out", "w{o}"], ""),
    ("BOM in the data", ALL, ["bomd.csv", "--targets", "t.json", "--weights", "respondent", "--out", "w{o}"], ""),
    ("--replace-column", ALL, ["d.csv", "--targets", "t.json", *W, "--out", "w{o}", "--weight-column",
                               "base_weight", "--replace-column"], ""),
]
ACCEPTED_CASES = [(c, e, a, m) for c, engines, a, m in ACCEPTED for e in engines]


def _written(path):
    if path.suffix == ".csv":
        return read_csv(path)
    import pandas as pd
    return pd.read_parquet(path).astype(str).to_dict("records")


@pytest.mark.parametrize("case, engine, args, stderr", ACCEPTED_CASES,
                         ids=[f"{c[0]}-{c[1] or 'memory'}" for c in ACCEPTED_CASES])
def test_what_the_options_accept(inputs, case, engine, args, stderr):
    _need(engine)
    args, _ = _engine_args(engine, args, "")
    before = {k: v for k, v in _hashes(inputs).items()}
    run = cli(*args, cwd=inputs)
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stderr == stderr
    out = inputs / args[args.index("--out") + 1]
    rows = _written(out)
    column = args[args.index("--weight-column") + 1] if "--weight-column" in args else "calibrated_weight"
    targets = load_targets()
    if "rounded.json" in args or "bom" in " ".join(args):
        s = 1.0001 if "rounded.json" in args else 1.0
        targets = {"sex": {"female": (0.5101 if s > 1 else 0.51) / s, "male": 0.49 / s}}
    w = np.array([float(r[column]) for r in rows])
    for m, cats in targets.items():
        labels = np.array([r[m] for r in rows])
        valid = ~np.isin(labels, ["NA", "None", "nan"])
        for c, t in cats.items():
            assert w[valid & (labels == c)].sum() / w[valid].sum() == pytest.approx(t, abs=1e-9), (m, c)
    if "--replace-column" in args:
        assert list(rows[0]) == _survey_rows()[0]  # in its place, no column added
    if "na.csv" in args and engine is None:
        assert sum(r["region"] == "NA" for r in rows) == 39  # a CSV goes back out as it came
    after = _hashes(inputs)
    assert {k: after[k] for k in before} == before


def test_a_run_that_fails_or_a_write_that_breaks_leaves_every_file_as_it_was(inputs, monkeypatch, capsys):
    """A run that misses its targets (exit 15) changes neither input; a write
    that breaks half way leaves the earlier --out whole and no temporary."""
    pd = pytest.importorskip("pandas")
    before = _hashes(inputs)
    run = cli("d.csv", "--targets", "t.json", *W, "--method", "raking", "--bounds", "0.5", "1.6",
              "--out", "w.csv", cwd=inputs)
    assert run.returncode == 15, run.stderr
    after = _hashes(inputs)
    assert {k: after[k] for k in before} == before and set(after) == set(before) | {"w.csv"}
    written = after["w.csv"]

    from tallowmere import _cli

    def broken(self, path, *args, **kwargs):
        with open(path, "w") as f:
            f.write("respondent,base_weight\n1,")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(_cli, "_backend", lambda: "pandas")
    monkeypatch.setattr(pd.DataFrame, "to_csv", broken)
    monkeypatch.chdir(inputs)
    code = _cli.main(["d.csv", "--targets", "t.json", *W, "--out", "w.csv"])
    err = capsys.readouterr().err
    assert code == 2 and err == "tallowmere: error: cannot write w.csv: [Errno 28] No space left on device\n"
    assert _hashes(inputs) == after and after["w.csv"] == written
