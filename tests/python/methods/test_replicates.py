"""Replicate weights calibrated in one call (calibrate(replicates=)): every
replicate column from its own weights to the same targets, method and
bounds (bounds on each replicate's own ratio g = w / d_r), a replicate
weight 0 left 0, the full sample as a call without replicates gives it.

References computed here: R survey's calibrate() on the replicate designs
as.svrepdesign(type = "bootstrap", replicates = 50) and type = "JKn" of
apistrat and type = "JK1" of apiclus1, the replicate weights written by R in
this run and read back (skipped without Rscript and survey); beside it an
independent NumPy Newton on the calibration equations X'(d_r g) = T for
every replicate (references/calibration_equations.py), and SciPy linprog
for whether a replicate's g-box can hold the totals at all."""

import subprocess
import warnings

import numpy as np
import pytest

import tallowmere
from calibration_equations import calibrate_equations, design_matrix, feasible_in_box
from r_peer import read_r, run_r_script

pd = pytest.importorskip("pandas")

TIGHT = dict(tol_abs=1e-12, inner_max_iter=5000)
METHODS = {"linear": "greg", "raking": "raking", "logit": "logit"}
BOXES = [(0.5, 2.0), (0.3, 3.0)]
DESIGNS = ["strat_boot", "strat_jkn", "clus1_jk1"]


R_SCRIPT = r"""
suppressMessages(library(survey)); data(api)
out <- commandArgs(TRUE)[1]
pop <- c(`(Intercept)` = nrow(apipop), stypeH = sum(apipop$stype == "H"), stypeM = sum(apipop$stype == "M"),
         sch.wideYes = sum(apipop$sch.wide == "Yes"))
dstrat <- svydesign(id = ~1, strata = ~stype, weights = ~pw, data = apistrat, fpc = ~fpc)
dclus1 <- svydesign(id = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
set.seed(33)
designs <- list(strat_boot = as.svrepdesign(dstrat, type = "bootstrap", replicates = 50),
                strat_jkn = as.svrepdesign(dstrat, type = "JKn"),
                clus1_jk1 = as.svrepdesign(dclus1, type = "JK1"))
for (d in names(designs)) {
  rd <- designs[[d]]
  write.csv(data.frame(stype = as.character(rd$variables$stype), sch.wide = as.character(rd$variables$sch.wide),
                       pw = weights(rd, "sampling"), weights(rd, "analysis")),
            file.path(out, paste0(d, "_in.csv")), row.names = FALSE)
  for (cf in c("linear", "raking", "logit")) for (b in list(c(0.5, 2), c(0.3, 3))) {
    tag <- paste(d, cf, b[1], b[2], sep = "_")
    cal <- tryCatch(calibrate(rd, ~stype + sch.wide, pop, calfun = cf, bounds = b, maxit = 500, epsilon = 1e-12),
                    warning = function(w) NULL, error = function(e) NULL)
    if (!is.null(cal))
      write.csv(data.frame(pw = weights(cal, "sampling"), weights(cal, "analysis")),
                file.path(out, paste0(tag, ".csv")), row.names = FALSE)
  }
}
write.csv(data.frame(stype = as.character(apipop$stype), sch.wide = as.character(apipop$sch.wide)),
          file.path(out, "pop.csv"), row.names = FALSE)
"""


@pytest.fixture(scope="module")
def r_cases(tmp_path_factory):
    folder = run_r_script(tmp_path_factory, R_SCRIPT, "r_replicates")
    pop = read_r(folder, "pop.csv")
    targets = {m: {v: int((pop[m] == v).sum()) for v in sorted(pop[m].unique())} for m in ("stype", "sch.wide")}
    return folder, targets


def equations_of(frame, targets):
    """X and T of the calibration equations for ~stype + sch.wide, built here."""
    codes, counts, T = [], [], [float(sum(targets["stype"].values()))]
    for m in ("stype", "sch.wide"):
        labels = sorted(targets[m])
        codes.append(np.array([labels.index(v) for v in frame[m]]))
        counts.append(len(labels))
        T += [float(targets[m][v]) for v in labels[1:]]
    return design_matrix(codes, counts, []), np.array(T)


def calibrated(frame, targets, calfun, box, reps, **extra):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = tallowmere.calibrate(frame, targets, weights="pw", method=METHODS[calfun], bounds=box,
                                   bounds_on="initial", replicates=reps, **TIGHT, **extra)
    return res, [str(w.message) for w in caught]


@pytest.mark.parametrize("design", DESIGNS)
@pytest.mark.parametrize("calfun", list(METHODS))
@pytest.mark.parametrize("box", BOXES, ids=str)
def test_replicates_meet_r_survey(r_cases, design, calfun, box):
    """Full sample and every replicate weight within 1e-8 of R's (and of the
    NumPy Newton); where R gives up, the replicates whose g-box cannot hold
    the totals (linprog) are exactly those reported, with their reason, and
    a warning; the rest meet the totals in their box (and are the Newton's
    weights where it converges)."""
    folder, targets = r_cases
    frame = pd.read_csv(folder / f"{design}_in.csv")
    reps = [c for c in frame.columns if c.startswith("X")]
    res, caught = calibrated(frame, targets, calfun, box, reps)
    got = res.replicate_weights
    assert list(got.columns) == reps and got.index.equals(frame.index)
    X, T = equations_of(frame, targets)
    lo, hi = box
    feasible = [feasible_in_box(frame[c].to_numpy(float), X, T, lo, hi) for c in reps]
    for c, ok in zip(reps, feasible):
        d = frame[c].to_numpy(float)
        w = got[c].to_numpy()
        assert np.all(w[d == 0] == 0)  # a replicate weight 0 stays 0
        if not ok:
            assert res.replicates.statuses[reps.index(c)] != tallowmere.Status.CONVERGED
            continue
        assert res.replicates.statuses[reps.index(c)] == tallowmere.Status.CONVERGED, c
        pos = d > 0
        np.testing.assert_allclose(X.T @ w, T, rtol=1e-9)
        newton = calibrate_equations(d, X, T, calfun, lo, hi)
        # (the Newton on the truncated forms may miss a point that exists:
        # then the totals and the box, checked here, are what is known)
        assert newton is not None or calfun != "logit"
        if newton is not None:
            assert np.abs(w[pos] / newton[pos] - 1).max() < 1e-8, c
        g = w[pos] / d[pos]
        assert g.min() >= lo * (1 - 1e-9) and g.max() <= hi * (1 + 1e-9)
    path = folder / f"{design}_{calfun}_{box[0]:g}_{box[1]:g}.csv"
    if all(feasible):
        assert path.exists(), "R calibrated none of these though every box is feasible"
        ref = pd.read_csv(path)
        assert np.abs(res.weights.to_numpy() / ref["pw"].to_numpy() - 1).max() < 1e-8
        r_reps = ref[reps].to_numpy()
        assert np.all((r_reps == 0) == (got.to_numpy() == 0))
        pos = r_reps > 0
        assert np.abs(got.to_numpy()[pos] / r_reps[pos] - 1).max() < 1e-8
        assert not res.replicates.failed
        assert f"replicates: {len(reps)} of {len(reps)} converged" in res.summary()
    else:
        assert not path.exists()  # R fails on the same replicates' boxes
        failed = [reps[r] for r in res.replicates.failed]
        assert failed == [c for c, ok in zip(reps, feasible) if not ok]
        note = next(m for m in caught if "replicate weights were not calibrated" in m)
        for c in failed:
            assert repr(c) in note
            assert res.replicates.messages[reps.index(c)]
        assert f"{len(reps) - len(failed)} of {len(reps)} converged" in res.summary()


def test_failing_replicate_raises_on_request(r_cases):
    """apiclus1's JK1 with g in [0.5, 2]: on_replicate_failure="raise" raises
    with every replicate's status, the failing ones infeasible by linprog."""
    folder, targets = r_cases
    frame = pd.read_csv(folder / "clus1_jk1_in.csv")
    reps = [c for c in frame.columns if c.startswith("X")]
    X, T = equations_of(frame, targets)
    with pytest.raises(tallowmere.ReplicateCalibrationError) as info:
        tallowmere.calibrate(frame, targets, weights="pw", method="greg", bounds=(0.5, 2), bounds_on="initial",
                             replicates=reps, on_replicate_failure="raise")
    rep = info.value.replicates
    assert rep.failed
    for r in rep.failed:
        assert not feasible_in_box(frame[reps[r]].to_numpy(float), X, T, 0.5, 2.0)
        assert reps[r] in str(info.value)


# --- a synthetic survey: the paths, the containers, the threads


def survey(n=3000, R=12, seed=5):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.choice(["p", "q", "r"], n, p=[0.5, 0.3, 0.2]),
                          "b": rng.choice(["x", "y"], n, p=[0.6, 0.4]),
                          "c": rng.choice(["u", "v", "z", None], n, p=[0.2, 0.3, 0.45, 0.05]),
                          "age": rng.normal(40, 12, n)})
    frame["d"] = rng.lognormal(0, 0.5, n) * 20
    for r in range(R):
        frame[f"rep_{r}"] = frame["d"] * rng.poisson(1.0, n)  # bootstrap-like: many zeros
    frame.index = pd.Index(rng.permutation(n) + 1000, name="id")
    targets = {"a": {"p": 0.45, "q": 0.35, "r": 0.2}, "b": {"x": 0.55, "y": 0.45},
               "c": {"u": 0.25, "v": 0.3, "z": 0.45}}
    return frame, targets, [f"rep_{r}" for r in range(R)]


def shares_of(w, values, labels):
    valid = np.array([v in labels for v in values])
    return np.array([w[valid & (values == v)].sum() for v in labels]) / w[valid].sum()


CASES = [  # (method, bounds, bounds_on, extra targets): the cells path and the respondents' path
    ("raking", None, "mean", {}),
    ("greg", None, "mean", {}),
    ("logit", (0.4, 2.5), "initial", {}),
    ("raking", (0.2, 5.0), "mean", {}),
    ("greg", None, "mean", {"age": {"mean": 41.0}}),
]


@pytest.mark.parametrize("method,bounds,bounds_on,extra", CASES)
def test_every_replicate_meets_the_targets(method, bounds, bounds_on, extra):
    """Each replicate meets every share (computed here) at the full sample's
    total, within its bounds, zeros kept, independent of the thread count to
    the bit; and a replicate is the weights a call on its own respondents
    with it as their initial weights gives."""
    frame, targets, reps = survey()
    targets = dict(targets, **extra)
    args = dict(weights="d", method=method, bounds=bounds, bounds_on=bounds_on, **TIGHT)
    one = tallowmere.calibrate(frame, targets, replicates=reps, threads=1, **args)
    four = tallowmere.calibrate(frame, targets, replicates=reps, threads=4, **args)
    assert one.replicates.path == ("cells" if not extra and (bounds is None or bounds_on == "initial")
                                   else "respondents")
    assert np.array_equal(one.replicate_weights.to_numpy(), four.replicate_weights.to_numpy())
    assert np.array_equal(one.weights.to_numpy(), tallowmere.calibrate(frame, targets, **args).weights.to_numpy())
    assert one.replicate_weights.index.equals(frame.index)
    for r, c in enumerate(reps):
        assert one.replicates.statuses[r] == tallowmere.Status.CONVERGED
        d = frame[c].to_numpy()
        w = one.replicate_weights[c].to_numpy()
        assert w.sum() == pytest.approx(one.total, rel=1e-12)
        assert np.all(w[d == 0] == 0) and np.all(w[d > 0] > 0)
        for m in ("a", "b", "c"):
            labels = list(targets[m])
            np.testing.assert_allclose(shares_of(w, frame[m].to_numpy(), labels), list(targets[m].values()),
                                       atol=1e-9)
        if "age" in extra:
            assert np.dot(w, frame["age"]) / w.sum() == pytest.approx(41.0, rel=1e-9)
        if bounds is not None:
            lo, hi = bounds
            # on the mean weight of the replicate's own respondents
            g = w[d > 0] / d[d > 0] if bounds_on == "initial" else w[d > 0] / w[d > 0].mean()
            assert g.min() >= lo * (1 - 1e-7) and g.max() <= hi * (1 + 1e-7)
        own = frame[frame[c] > 0]  # the replicate's respondents alone
        alone = tallowmere.calibrate(own, targets, total=one.total, **dict(args, weights=c)).weights.to_numpy()
        np.testing.assert_allclose(w[d > 0], alone, rtol=1e-9, atol=0)


def test_linear_replicates_closed_form():
    """Unbounded linear calibration of each replicate: w = d (1 + X lam) from
    the normal equations solved here by NumPy."""
    frame, targets, reps = survey(n=800, R=5)
    targets = {m: targets[m] for m in ("a", "b")}
    res = tallowmere.calibrate(frame, targets, weights="d", method="greg", replicates=reps)
    N = res.total
    T = np.array([N, N * targets["a"]["q"], N * targets["a"]["r"], N * targets["b"]["y"]])
    X = np.column_stack([np.ones(len(frame)), frame["a"] == "q", frame["a"] == "r", frame["b"] == "y"]).astype(float)
    for c in reps:
        d = frame[c].to_numpy()
        lam = np.linalg.solve(X.T @ (X * d[:, None]), T - X.T @ d)
        np.testing.assert_allclose(res.replicate_weights[c].to_numpy(), d * (1 + X @ lam), rtol=1e-10, atol=1e-12)


def test_containers_and_settings():
    """A frame of replicates (taken by the data's index), polars in and out,
    the variance settings kept, the refusals."""
    frame, targets, reps = survey(n=600, R=4)
    by_name = tallowmere.calibrate(frame, targets, weights="d", replicates=reps, replicate_scale=0.25,
                                   replicate_rscales=[1, 1, 1, 1], mse=True)
    assert by_name.replicates.scale == 0.25 and by_name.replicates.mse is True
    assert list(by_name.replicates.rscales) == [1, 1, 1, 1]
    shuffled = frame[reps].sample(frac=1.0, random_state=1)
    by_frame = tallowmere.calibrate(frame, targets, weights="d", replicates=shuffled)
    assert by_frame.replicate_weights.index.equals(frame.index)
    np.testing.assert_array_equal(by_frame.replicate_weights.to_numpy(), by_name.replicate_weights.to_numpy())
    pl = pytest.importorskip("polars")
    pframe = pl.from_pandas(frame.reset_index(drop=True))
    pres = tallowmere.calibrate(pframe, targets, weights="d", replicates=reps)
    assert isinstance(pres.replicate_weights, pl.DataFrame) and pres.replicate_weights.columns == reps
    np.testing.assert_array_equal(pres.replicate_weights.to_numpy(), by_name.replicate_weights.to_numpy())

    bad = frame.copy()
    bad.loc[bad.index[3], "rep_1"] = -1.0
    refusals = [
        (dict(replicates=["rep_0", "nope"]), "'nope' is not in the data"),
        (dict(replicates=reps, replicate_rscales=[1, 1]), "replicate_rscales must hold 4"),
        (dict(replicate_scale=0.5), "needs replicates="),
        (dict(replicates=reps, on_replicate_failure="ignore"), "on_replicate_failure"),
        (dict(replicates=frame[reps].iloc[:10]), "has 10 rows"),
    ]
    for extra, words in refusals:
        with pytest.raises(tallowmere.CalibrationInputError, match=words):
            tallowmere.calibrate(frame, targets, weights="d", **extra)
    with pytest.raises(tallowmere.CalibrationInputError, match="negative"):
        tallowmere.calibrate(bad, targets, weights="d", replicates=reps)


def test_command_line_writes_the_replicates(tmp_path):
    """--replicates 'rep_*' writes each calibrated replicate beside the
    weight column, the caller's columns untouched, the values those of the
    call; a column of that name already in the data is refused."""
    import json
    import os
    import sys

    frame, targets, reps = survey(n=400, R=3)
    data = tmp_path / "in.csv"
    frame.reset_index(drop=True).to_csv(data, index=False)
    (tmp_path / "t.json").write_text(json.dumps(targets))
    out = tmp_path / "out.csv"
    cmd = [sys.executable, "-m", "tallowmere", str(data), "--targets", str(tmp_path / "t.json"), "--weights", "d",
           "--method", "raking", "--replicates", "rep_*", "--out", str(out)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    written = pd.read_csv(out)
    res = tallowmere.calibrate(frame.reset_index(drop=True), targets, weights="d", method="raking", replicates=reps)
    for c in reps:
        np.testing.assert_array_equal(written[c].to_numpy(), frame[c].to_numpy())
        np.testing.assert_allclose(written[f"calibrated_weight_{c}"].to_numpy(), res.replicate_weights[c].to_numpy(),
                                   rtol=1e-12)
    frame.reset_index(drop=True).assign(calibrated_weight_rep_1=1.0).to_csv(data, index=False)
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode != 0 and "calibrated_weight_rep_1" in done.stderr
