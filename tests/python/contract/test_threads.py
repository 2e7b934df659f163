"""The threads setting: the weights are the same bits at every thread count
(for the methods whose sums over rows run in blocks, on problems several
blocks of rows, and of cells, large), and they meet the targets (shares
computed here); the setting reaches the module from the package, the
engines' cell solve, the command line and the replicates (whose own calls
run on one thread while several run at once); a bad value is refused with
a clear message."""

import hashlib
import os
import warnings

import numpy as np
import pandas as pd
import pytest

import _tallowmere as tlm
import tallowmere
from package_data import SURVEY, TARGETS

N = 200_000  # four blocks of 65,536 rows
COUNTS = (0, 1, 2, 8)  # 0: the cores the process may use
TIGHT = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-10}


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes()).hexdigest()


def survey(n, cat_counts, seed, missing=0.0):
    """Codes (with a share of missing codes in the last margin), lognormal
    weights tied to the first margin, and targets tilted off the sample."""
    rng = np.random.default_rng(seed)
    codes = [rng.integers(0, C, n).astype(np.int32) for C in cat_counts]
    if missing:
        codes[-1][rng.random(n) < missing] = -1
    w = rng.lognormal(0.0, 0.4, n) * (1.0 + 0.1 * (codes[0] % 3))
    targets = []
    for c, C in zip(codes, cat_counts):
        valid = c >= 0
        share = np.bincount(c[valid], weights=w[valid], minlength=C) / w[valid].sum()
        tilt = np.linspace(0.9, 1.1, C)
        targets.append(share * tilt / np.dot(share, tilt))
    return w, codes, list(cat_counts), targets


def max_share_error(w, codes, cat_counts, targets):
    err = 0.0
    for c, C, t in zip(codes, cat_counts, targets):
        valid = c >= 0
        s = np.bincount(c[valid], weights=w[valid], minlength=C) / w[valid].sum()
        err = max(err, float(np.abs(s - t).max()))
    return err


PROBLEMS = {
    # few cells: the passes over the respondents run in several blocks
    "few cells": lambda: survey(N, (4, 5, 6), seed=11, missing=0.02),
    # most respondents in a cell of their own: the sums over the cells too
    "many cells": lambda: survey(N, (60, 60, 60), seed=12),
}
METHODS = {  # name: (algorithm id, settings)
    "newton_kl": (11, {}),
    "greg": (6, {}),
    "logit": (10, {"min_weight": 0.05, "max_weight": 20.0}),
}


@pytest.fixture(scope="module")
def problems():
    return {name: make() for name, make in PROBLEMS.items()}


@pytest.mark.parametrize("problem", list(PROBLEMS))
@pytest.mark.parametrize("method", list(METHODS))
def test_weights_are_the_same_bits_at_every_thread_count(problems, problem, method):
    w, codes, cats, targets = problems[problem]
    if problem == "many cells":
        assert len(np.unique(codes[0] * 3600 + codes[1] * 60 + codes[2])) > 65_536  # two blocks of cells
    algorithm, extra = METHODS[method]
    runs = {}
    for threads in COUNTS:
        params = dict(TIGHT, algorithm=algorithm, threads=threads, **extra)
        status, out, result = tlm.calibrate(N, len(cats), w, codes, cats, targets, params)
        runs[threads] = (status, sha(out), out)
    assert len({(s, h) for s, h, _ in runs.values()}) == 1, {t: r[:2] for t, r in runs.items()}
    status, _, out = runs[1]
    assert status == 0
    assert max_share_error(out, codes, cats, targets) < 1e-9
    assert out.sum() == pytest.approx(N, rel=1e-12)


def test_numeric_totals_are_the_same_bits_at_every_thread_count(problems):
    """The respondents' distance solver (numeric totals) sums over the
    respondents in blocks."""
    w, codes, cats, _ = problems["few cells"]
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({f"m{k}": c for k, c in enumerate(codes)})
    frame = frame.astype({f"m{k}": "Int64" for k in range(len(codes))})
    frame.loc[codes[-1] < 0, f"m{len(codes) - 1}"] = pd.NA
    frame["x"] = rng.lognormal(1.0, 0.5, N) * (1 + 0.1 * codes[1])
    frame["d"] = w
    targets = {f"m{k}": {j: 1.0 / C for j in range(C)} for k, C in enumerate(cats)}
    x_mean = 1.02 * float(np.dot(w, frame["x"]) / w.sum())
    targets["x"] = {"mean": x_mean}
    for method in ("greg", "raking", "logit"):
        bounds = (0.1, 10.0) if method == "logit" else None
        results = [tallowmere.calibrate(frame, targets, weights="d", method=method, bounds=bounds, threads=t,
                                        **TIGHT) for t in COUNTS]
        assert len({sha(r.weights.to_numpy()) for r in results}) == 1, method
        got = results[0].weights.to_numpy()
        assert results[0].status == tallowmere.Status.CONVERGED, method
        assert np.dot(got, frame["x"]) / got.sum() == pytest.approx(x_mean, rel=1e-9)


def replicate_frame(n, R, seed=7):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], n), "b": rng.choice(["x", "y"], n),
                          "y": rng.normal(10, 3, n)})
    frame["d"] = rng.lognormal(0, 0.4, n)
    for r in range(R):
        frame[f"rep_{r}"] = frame["d"] * rng.poisson(1.0, n)
    targets = {"a": {"p": 0.4, "q": 0.35, "r": 0.25}, "b": {"x": 0.55, "y": 0.45}}
    return frame, targets, [f"rep_{r}" for r in range(R)]


@pytest.mark.parametrize("bounds", [None, (0.3, 3.0)], ids=["cells path", "respondents path"])
def test_replicate_weights_and_standard_errors_are_the_same_bits_at_every_thread_count(bounds):
    frame, targets, reps = replicate_frame(N, 4)
    results = [tallowmere.calibrate(frame, targets, weights="d", method="raking", bounds=bounds, replicates=reps,
                                    threads=t, **TIGHT) for t in (1, 2, 8)]
    assert len({sha(r.replicate_weights.to_numpy()) for r in results}) == 1
    assert len({sha(r.weights.to_numpy()) for r in results}) == 1
    se = {(r.mean("y").se, r.total("y").se) for r in results}
    assert len(se) == 1 and all(np.isfinite(v) for v in next(iter(se)))
    assert all(s == tallowmere.Status.CONVERGED for s in results[0].replicates.statuses)


class Recorder:
    """Wraps a function of the module and keeps the settings of each call."""

    def __init__(self, function, at):
        self.function, self.at, self.settings = function, at, []

    def __call__(self, *args, **kwargs):
        self.settings.append(dict(args[self.at]))
        return self.function(*args, **kwargs)


def small_frame(n=400, seed=1):
    frame, targets, reps = replicate_frame(n, 3, seed)
    return frame, targets, reps


@pytest.mark.parametrize("threads,full,inner", [
    (None, None, 1),  # the module's default for the call; the replicates several at once
    (0, 0, 1),
    (3, 3, 1),
    (1, 1, 1),        # one worker: its calls take the setting
])
def test_the_package_hands_the_setting_to_the_module_and_the_replicates_one_thread_each(monkeypatch, threads,
                                                                                    full, inner):
    frame, targets, reps = small_frame()
    calls = Recorder(tlm.calibrate, 6)
    monkeypatch.setattr(tlm, "calibrate", calls)
    cell_calls = Recorder(tlm.calibrate_cells, 6)
    monkeypatch.setattr(tlm, "calibrate_cells", cell_calls)
    result = tallowmere.calibrate(frame, targets, weights="d", replicates=reps, threads=threads,
                                  bounds=(0.3, 3.0))
    assert result.status == tallowmere.Status.CONVERGED
    first, rest = calls.settings[0], calls.settings[1:]
    assert first.get("threads") == full
    assert len(rest) == len(reps) and all(s.get("threads") == inner for s in rest)
    tallowmere.calibrate(frame, targets, weights="d", replicates=reps, threads=threads)  # the cells path
    assert len(cell_calls.settings) == len(reps) and all(s.get("threads") == inner for s in cell_calls.settings)
    cell_calls.settings.clear()
    cells = frame.groupby(["a", "b"], as_index=False).agg(n=("d", "size"), w=("d", "sum"))
    tallowmere.calibrate_cells(cells, targets, threads=threads)
    assert cell_calls.settings[-1].get("threads") == full


def test_zero_and_one_thread_give_the_same_bits_through_the_package():
    frame, targets, _ = replicate_frame(N, 0)
    zero, one = (tallowmere.calibrate(frame, targets, weights="d", method=m, threads=t).weights.to_numpy()
                 for m, t in (("auto", 0), ("auto", 1)))
    assert sha(zero) == sha(one)


BAD = [-1, 1.5, True, "2", [2]]


@pytest.mark.parametrize("bad", BAD, ids=repr)
def test_a_bad_value_is_refused_with_a_clear_message(bad):
    frame, targets, _ = small_frame()
    cells = frame.groupby(["a", "b"], as_index=False).agg(n=("d", "size"), w=("d", "sum"))
    for call in (lambda: tallowmere.calibrate(frame, targets, threads=bad),
                 lambda: tallowmere.calibrate_cells(cells, targets, threads=bad)):
        with pytest.raises(tallowmere.CalibrationInputError, match=r"threads must be a whole number, 0 or more"):
            call()
    # The module refuses a negative count itself.
    w = np.ones(10)
    status, _, result = tlm.calibrate(10, 1, w, [np.zeros(10, np.int32)], [1], [np.ones(1)], {"threads": -1})
    assert status == 3 and "threads must be >= 0" in result["message"]


def test_replicate_threads_is_a_deprecated_name_of_threads():
    frame, targets, reps = small_frame()
    with pytest.warns(DeprecationWarning, match="threads="):
        old = tallowmere.calibrate(frame, targets, weights="d", replicates=reps, replicate_threads=2)
    new = tallowmere.calibrate(frame, targets, weights="d", replicates=reps, threads=2)
    assert sha(old.replicate_weights.to_numpy()) == sha(new.replicate_weights.to_numpy())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises(tallowmere.CalibrationInputError, match="differ"):
            tallowmere.calibrate(frame, targets, weights="d", replicates=reps, replicate_threads=2, threads=3)


def test_the_command_line_takes_threads(tmp_path, capsys):
    from tallowmere import _cli

    outputs = []
    for threads in ("1", "3"):
        out = tmp_path / f"w{threads}.csv"
        code = _cli.main([SURVEY, "--targets", TARGETS, "--weights", "base_weight", "--threads", threads,
                          "--out", str(out)])
        assert code == 0, capsys.readouterr().err
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]
    out = tmp_path / "bad.csv"
    code = _cli.main([SURVEY, "--targets", TARGETS, "--threads", "-1", "--out", str(out)])
    assert code == 2
    assert "threads must be a whole number" in capsys.readouterr().err
    assert not os.path.exists(out)
