"""The command line's --trim on the example survey, run as a subprocess: the
written weights are the package's trim of the calibration (whose rule R's
trimWeights checks in methods/test_trim.py), --trim-strict leaves none
outside, --recalibrate writes weights within the limits that meet the
targets (summed here from the file), the engines calibrate within g limits,
and the refusals are one line with exit 2."""

import importlib.util
import json
import warnings

import numpy as np
import pytest

import tallowmere
from package_data import MARGINS, SURVEY, TARGETS
from test_cli import PNG, cli, read_csv, shares_of

LIMITS = (0.4, 2.5)  # about the 7th and 96th percentiles of the raking weights


def calibrated():
    pd = pytest.importorskip("pandas")
    frame = pd.read_csv(SURVEY)
    with open(TARGETS) as f:
        targets = json.load(f)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return frame, targets, tallowmere.calibrate(frame, targets, weights="base_weight", method="raking")


def written(path):
    return np.array([float(r["calibrated_weight"]) for r in read_csv(path)])


@pytest.mark.parametrize("strict", [False, True])
def test_trim_writes_the_trimmed_weights_and_says_how_far_the_margins_moved(tmp_path, strict):
    out, png = tmp_path / "trimmed.csv", tmp_path / "trimmed.png"
    flags = ["--trim-strict"] if strict else []
    plot = ["--plot", png] if importlib.util.find_spec("matplotlib") else []
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--method", "raking",
              "--trim", *LIMITS, *flags, "--out", out, *plot)
    assert run.returncode == 0, run.stderr
    if plot:
        assert png.read_bytes()[:8] == PNG
    _, _, result = calibrated()
    expected = np.asarray(tallowmere.trim(result, *LIMITS, strict=strict).weights)
    w = written(out)
    assert np.abs(w / expected - 1).max() < 1e-12
    assert w.sum() == pytest.approx(float(result.total), rel=1e-12)
    lines = run.stdout.splitlines()
    assert any(line.startswith("trimmed " + ("in " if strict else "once ")) for line in lines)
    assert any(line.startswith("largest error after: ") for line in lines)
    assert "design effect (Kish): 1.5743 before, " in run.stdout
    if strict:
        assert w.min() >= LIMITS[0] and w.max() <= LIMITS[1]


def test_recalibrate_writes_weights_within_the_limits_that_meet_the_targets(tmp_path):
    out, png = tmp_path / "within.csv", tmp_path / "within.png"
    plot = ["--plot", png] if importlib.util.find_spec("matplotlib") else []
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--method", "raking",
              "--trim", *LIMITS, "--recalibrate", "--report", "--out", out, *plot)
    assert run.returncode == 0, run.stderr
    w = written(out)
    assert w.min() >= LIMITS[0] * (1 - 1e-9) and w.max() <= LIMITS[1] * (1 + 1e-9)
    rows = read_csv(out)
    with open(TARGETS) as f:
        targets = json.load(f)
    for m in MARGINS:
        got = shares_of(rows, m, "calibrated_weight")
        for c, t in targets[m].items():
            assert got[c] == pytest.approx(t, abs=1e-9), (m, c)
    assert "bounds chosen: [" in run.stdout and "recalibrated within [0.4, 2.5]" in run.stdout
    if plot:
        assert png.read_bytes()[:8] == PNG


def test_recalibrate_that_cannot_hold_the_margins_exits_with_its_status(tmp_path):
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--method", "greg",
              "--trim", 1.0, 1.3, "--recalibrate")
    assert run.returncode == 12, run.stdout + run.stderr  # 10 + infeasible


@pytest.mark.parametrize("weights, on, limits", [
    (["--weights", "base_weight"], "initial", (0.3, 3.0)),
    ([], "weight", (0.5, 2.5)),  # equal initial weights: the weights' own units
])
def test_the_duckdb_engine_calibrates_within_the_limits(tmp_path, weights, on, limits):
    pytest.importorskip("duckdb")
    out = tmp_path / "within.parquet"
    run = cli(SURVEY, "--targets", TARGETS, *weights, "--method", "raking",
              "--trim", *limits, "--trim-on", on, "--recalibrate", "--engine", "duckdb", "--out", out)
    assert run.returncode == 0, run.stderr
    pd = pytest.importorskip("pandas")
    frame = pd.read_parquet(out)
    w = frame["calibrated_weight"].to_numpy()
    x = w / frame["base_weight"].to_numpy() if weights else w
    assert x.min() >= limits[0] * (1 - 1e-9) and x.max() <= limits[1] * (1 + 1e-9)
    with open(TARGETS) as f:
        targets = json.load(f)
    for m in MARGINS:
        for c, t in targets[m].items():
            assert w[frame[m].to_numpy() == c].sum() / w.sum() == pytest.approx(t, abs=1e-9), (m, c)
    assert f"bounds chosen: [{limits[0]:g}, {limits[1]:g}] x initial weight" in run.stdout


@pytest.mark.parametrize("args, message", [
    (["--trim-strict"], "--trim-strict goes with --trim"),
    (["--recalibrate"], "--recalibrate goes with --trim"),
    (["--trim", "3", "2"], "give LO <= HI"),
    (["--trim", "nan", "2"], "give LO <= HI"),
    (["--trim", "inf", "inf"], "at least one of them finite"),
    (["--trim", "0.4", "2.5", "--trim-strict", "--recalibrate"], "give one"),
    (["--trim", "0.4", "2.5", "--recalibrate", "--bounds", "0.2", "5"], "leave out --bounds"),
    (["--trim", "0.4", "2.5", "--engine", "duckdb"], "needs them in memory"),
    (["--trim", "0.4", "2.5", "--trim-strict", "--engine", "duckdb"], "needs them in memory"),
    (["--trim", "0.4", "2.5", "--recalibrate", "--engine", "duckdb"], "give --trim-on initial"),
])
def test_trim_refusals_are_one_line_exit_2(tmp_path, args, message):
    run = cli(SURVEY, "--targets", TARGETS, "--weights", "base_weight", *args, "--out", tmp_path / "o.parquet")
    assert run.returncode == 2, run.stdout + run.stderr
    assert message in run.stderr and len(run.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "o.parquet").exists()
