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


def cli(*args, script=False):
    cmd = [script] if script else [sys.executable, "-m", "tallowmere"]
    return subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True, env=env(), cwd=ROOT,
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
