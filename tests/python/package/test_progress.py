"""Progress when asked: the named phases and the replicates' bar on standard
error (tqdm's, or plain lines without tqdm), nothing when not asked or on a
quick call, and the command line's default off when standard error is not a
terminal."""

import io

import numpy as np
import pandas as pd
import pytest

import tallowmere
from tallowmere import _cli, _progress
from package_data import SURVEY, TARGETS


@pytest.fixture
def frame():
    rng = np.random.default_rng(5)
    n = 600
    df = pd.DataFrame({"sex": rng.choice(["f", "m"], n), "age": rng.choice(["a", "b", "c"], n),
                       "w": rng.uniform(0.5, 2.0, n)})
    for r in range(4):
        df[f"rep{r}"] = df["w"] * rng.uniform(0.0, 2.0, n)
    return df


TARGETS_ = {"sex": {"f": 0.5, "m": 0.5}, "age": {"a": 0.3, "b": 0.3, "c": 0.4}}


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_phases_and_replicate_bar_once_late(frame, monkeypatch, capsys, with_tqdm):
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    if not with_tqdm:
        monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    res = tallowmere.calibrate(frame, TARGETS_, weights="w", method="raking", max_weight=float("inf"),
                               replicates=[f"rep{r}" for r in range(4)], progress=True)
    assert res.converged
    err = capsys.readouterr().err
    for phase in ("calibrate: read", "calibrate: solve", "calibrate: replicates", "calibrate: write"):
        assert phase in err
    assert err.index("calibrate: read") < err.index("calibrate: solve") < err.index("calibrate: write")
    assert ("/4" if with_tqdm else "replicates 4 of 4") in err


@pytest.mark.parametrize("with_tqdm", [True, False])
def test_a_long_phase_is_shown_while_it_runs(monkeypatch, with_tqdm):
    import time

    monkeypatch.setattr(_progress, "DELAY", 0.05)
    if not with_tqdm:
        monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    out = io.StringIO()
    shown = _progress.Progress(True, "job", stream=out)
    shown.step("aggregate")
    deadline = time.monotonic() + 10
    while "job: aggregate" not in out.getvalue() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert "job: aggregate" in out.getvalue()
    shown.close()


@pytest.mark.parametrize("progress", [None, False, True])
def test_nothing_shown_unless_asked_and_late(frame, capsys, progress):
    # The default delay: a call this quick shows nothing even when asked.
    tallowmere.calibrate(frame, TARGETS_, weights="w", method="raking", progress=progress)
    assert capsys.readouterr().err == ""


def test_a_bad_value_is_refused(frame):
    with pytest.raises(tallowmere.CalibrationInputError, match="progress must be True or False"):
        tallowmere.calibrate(frame, TARGETS_, weights="w", progress="yes")


def test_duckdb_phases(tmp_path, monkeypatch, capsys):
    pytest.importorskip("duckdb")
    import tallowmere.duckdb

    monkeypatch.setattr(_progress, "DELAY", 0.0)
    monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    import json
    with open(TARGETS) as f:
        targets = json.load(f)
    tallowmere.duckdb.calibrate(SURVEY, targets, weights="base_weight", out=str(tmp_path / "w.parquet"),
                                method="raking", progress=True)
    err = capsys.readouterr().err
    marks = [err.index(f"tallowmere.duckdb: {p}") for p in ("read", "aggregate", "solve", "write")]
    assert marks == sorted(marks)


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("flags, stderr, shown", [
    ([], io.StringIO(), False),
    ([], Terminal(), True),
    (["--no-progress"], Terminal(), False),
    (["--progress"], io.StringIO(), True),
])
def test_cli_default_follows_the_terminal(monkeypatch, tmp_path, flags, stderr, shown):
    monkeypatch.setattr(_progress, "DELAY", 0.0)
    monkeypatch.setattr(_progress, "_tqdm", lambda: None)
    monkeypatch.setattr("sys.stderr", stderr)
    code = _cli.main([SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--method", "raking",
                      "--out", str(tmp_path / "out.csv")] + flags)
    assert code == 0
    assert ("calibrate: solve" in stderr.getvalue()) is shown
