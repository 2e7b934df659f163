"""max_deff=: the weights nearest the initial ones in the method's distance
that meet the targets within the bounds with Kish's design effect at most
the ceiling. References computed here: greg's closed form per multiplier
(w = d (1 + a'lambda) / (1 + mu d), mu by bisection, lambda by a NumPy
solve); the Kullback-Leibler point of the ball by Lambert's W per row, a
NumPy Newton on lambda and a bisection on mu; the optimality conditions of
every method's answer (stationarity on the rows inside their bounds, by
least squares, and the signs on the rows at them); the smallest design
effect against the closed-form linear calibration from equal weights and
SciPy's SLSQP with bounds."""

from __future__ import annotations

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.optimize import minimize
from scipy.special import lambertw

import tallowmere as tm
from tallowmere import CalibrationInputError, CalibrationWarning

N = 300
TARGETS = {"a": {0: 0.25, 1: 0.35, 2: 0.4}, "b": {0: 0.1, 1: 0.2, 2: 0.3, 3: 0.4}}
KL_FAMILY = ("raking", "newton_kl", "oris", "oris_soft", "greenkhorn", "sinkhorn", "auto")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    df = pd.DataFrame({"a": rng.integers(0, 3, N), "b": rng.integers(0, 4, N), "x": rng.gamma(2.0, 1.0, N)})
    df["w"] = rng.lognormal(0.0, 0.6, N) * (1 + 0.5 * (df.a == 2))
    return df


def with_numeric(df) -> dict:
    return dict(TARGETS, x={"mean": 1.1 * float(np.average(df.x, weights=df.w))})


def kish(w) -> float:
    w = np.asarray(w, dtype=float)
    return len(w) * float(w @ w) / float(w.sum()) ** 2


def design_matrix(df, numeric: bool = False) -> np.ndarray:
    """The rows a_i: every category of a, categories 1.. of b, x (numeric)."""
    cols = [(df.a == j).to_numpy(float) for j in range(3)] + [(df.b == j).to_numpy(float) for j in range(1, 4)]
    if numeric:
        cols.append(df.x.to_numpy(float))
    return np.column_stack(cols)


def right_side(df, targets) -> np.ndarray:
    """The totals A'w must meet at total N."""
    b = [N * targets["a"][j] for j in range(3)] + [N * targets["b"][j] for j in range(1, 4)]
    if "x" in targets:
        b.append(N * targets["x"]["mean"])
    return np.array(b)


def initial_n(df) -> np.ndarray:
    d = df.w.to_numpy(float)
    return d * (N / d.sum())


def at_n(result) -> np.ndarray:
    w = np.asarray(result.weights, dtype=float)
    return w * (N / w.sum())


def quiet(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", CalibrationWarning)
        return tm.calibrate(*args, **kwargs)


def bisect(f, lo: float, hi: float) -> float:
    """The root of a decreasing f between lo (f > 0) and hi (f < 0)."""
    while f(hi) > 0:
        lo, hi = hi, 2 * hi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 1e-15 * hi:
            break
    return 0.5 * (lo + hi)


# --- references


def greg_closed_form(A, b, d, mu):
    """w = d (1 + A lambda) / (1 + mu d) meeting A'w = b: lambda from one solve."""
    s = d / (1 + mu * d)
    lam = np.linalg.solve(A.T @ (s[:, None] * A), b - A.T @ s)
    return s * (1 + A @ lam)


def kl_ball(A, b, d, mu):
    """The Kullback-Leibler point with the term (mu/2) sum w^2: per row
    log g + mu d g = a'lambda, g = W(mu d e^u) / (mu d); lambda by Newton."""
    lam = np.zeros(A.shape[1])
    c = mu * d
    for _ in range(100):
        u = A @ lam
        g = np.exp(u) if mu == 0 else np.real(lambertw(c * np.exp(u))) / c
        w = d * g
        F = A.T @ w - b
        if np.max(np.abs(F)) < 1e-12 * N:
            break
        dg = g / (1 + c * g)
        lam -= np.linalg.solve(A.T @ ((d * dg)[:, None] * A), F)
    return w


def solve_on_ball(reference, A, b, d, ceiling):
    """The reference's weights at the multiplier whose design effect is the ceiling."""
    mu = bisect(lambda m: kish(reference(A, b, d, m)) - ceiling, 0.0, 1.0)
    return reference(A, b, d, mu), mu


def distance_slope(method: str, g, lo, hi):
    """D'(g) of the method's distance on its box [lo, hi] of g: g - 1, log g,
    or R's logit distance's (centred at 1 when 1 is inside the box)."""
    if method == "greg":
        return g - 1
    if method != "logit":
        return np.log(g)
    c = np.where((lo < 1) & (1 < hi), 1.0, 0.5 * (lo + hi))
    A = (hi - lo) / ((c - lo) * (hi - c))
    return np.log((g - lo) * (hi - c) / ((c - lo) * (hi - g))) / A


def check_optimality(method, w, d, X, mu, g_lo, g_hi):
    """Stationarity D'(g_i) + mu w_i = x_i'lambda on the rows inside their
    boxes (lambda by least squares, residual 1e-7 of the terms), and on the
    rows at a bound the sign that keeps them there. logit's box is open: its
    rows within 1e-4 of a bound are where its slope runs off to infinity, and
    are left out."""
    g = w / d
    near = 1e-4 if method == "logit" else 1e-9
    at_lo = g <= g_lo * (1 + near)
    at_hi = g >= g_hi * (1 - near)
    inside = ~(at_lo | at_hi)
    with np.errstate(divide="ignore", invalid="ignore"):
        lhs = distance_slope(method, g, g_lo, g_hi) + mu * w
    lam, *_ = np.linalg.lstsq(X[inside], lhs[inside], rcond=None)
    resid = lhs - X @ lam
    scale = 1 + np.max(np.abs(lhs[inside]))
    assert np.max(np.abs(resid[inside])) < 1e-7 * scale
    # At the lower bound the distance would fall further, at the upper rise.
    if method != "logit":
        assert np.all(resid[at_lo] >= -1e-7 * scale) and np.all(resid[at_hi] <= 1e-7 * scale)


# --- greg and the Kullback-Leibler family against their references


@pytest.mark.parametrize("numeric", [False, True], ids=["margins", "numeric"])
def test_greg_equals_its_closed_form_per_multiplier(data, numeric):
    targets = with_numeric(data) if numeric else TARGETS
    A, b, d = design_matrix(data, numeric), right_side(data, targets), initial_n(data)
    free = greg_closed_form(A, b, d, 0.0)
    ceiling = 1 + 0.75 * (kish(free) - 1)
    ref, mu = solve_on_ball(greg_closed_form, A, b, d, ceiling)
    assert ref.min() > 0  # no bound binds: the closed form is the answer
    r = tm.calibrate(data, targets, weights="w", method="greg", max_deff=ceiling)
    assert r.converged
    assert np.max(np.abs(at_n(r) - ref)) <= 1e-8 * ref.max()
    assert r.deff_target.multiplier == pytest.approx(mu, rel=1e-8)
    assert r.deff_target.reached == pytest.approx(ceiling, abs=1e-9)


@pytest.mark.parametrize("method", KL_FAMILY)
def test_kl_family_meets_the_lambert_reference(data, method):
    A, b, d = design_matrix(data), right_side(data, TARGETS), initial_n(data)
    ceiling = 1 + 0.75 * (kish(kl_ball(A, b, d, 0.0)) - 1)
    ref, mu = solve_on_ball(kl_ball, A, b, d, ceiling)
    r = tm.calibrate(data, TARGETS, weights="w", method=method, max_deff=ceiling)
    assert r.converged and r.method_used in (method, "raking")
    assert np.max(np.abs(at_n(r) - ref)) <= 1e-8 * ref.max()
    assert r.deff_target.multiplier == pytest.approx(mu, rel=1e-8)


# --- every method: on the ceiling, targets met, bounds held, optimal

CASES = [
    # (name, keyword arguments, numeric total)
    ("plain", {}, False),
    ("bounds on the mean", {"bounds": (0.3, 2.6)}, False),
    ("bounds on the initial weight", {"bounds": (0.3, 3.5), "bounds_on": "initial"}, False),
    ("numeric total", {}, True),
]
METHODS = ("greg", "logit") + KL_FAMILY


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("name,kwargs,numeric", CASES, ids=[c[0] for c in CASES])
def test_every_method_reaches_the_ceiling_optimally(data, method, name, kwargs, numeric):
    if numeric and method in ("oris", "oris_soft", "greenkhorn", "sinkhorn"):
        pytest.skip("the method takes no numeric totals")
    kwargs = dict(kwargs)
    if method == "logit" and "bounds" not in kwargs:
        kwargs["bounds"] = (0.2, 5.0)
    targets = with_numeric(data) if numeric else TARGETS
    free = quiet(data, targets, weights="w", method=method, **kwargs)
    ceiling = 1 + 0.75 * (kish(free.weights) - 1)
    r = tm.calibrate(data, targets, weights="w", method=method, max_deff=ceiling, **kwargs)
    w, d = at_n(r), initial_n(data)
    assert r.converged, r.message
    assert abs(kish(w) - ceiling) <= 1e-9
    assert r.deff_target.reached == pytest.approx(kish(w), abs=1e-12) and r.deff_target.multiplier > 0
    A = design_matrix(data, numeric)
    assert np.max(np.abs(A.T @ w - right_side(data, targets))) <= 1e-8 * N
    lo, hi = kwargs.get("bounds", (0.0, math.inf))
    if kwargs.get("bounds_on") == "initial":
        g_lo, g_hi = np.full(N, lo), np.full(N, hi)
    else:
        g_lo, g_hi = lo / d, hi / d
    assert np.all(w >= g_lo * d * (1 - 1e-9)) and np.all(w <= g_hi * d * (1 + 1e-9))
    assert r.native["n_bounds_violated"] == 0
    check_optimality(method, w, d, np.column_stack([A, np.ones(N)]), r.deff_target.multiplier, g_lo, g_hi)


def test_kl_family_shares_one_answer(data):
    kwargs = {"bounds": (0.3, 2.6)}
    answers = [at_n(tm.calibrate(data, TARGETS, weights="w", method=m, max_deff=1.3, **kwargs))
               for m in KL_FAMILY]
    for w in answers[1:]:
        assert np.max(np.abs(w - answers[0])) <= 1e-10 * answers[0].max()


@pytest.mark.parametrize("method", ["greg", "raking"])
def test_fit_within_the_ceiling_is_the_answer(data, method):
    free = tm.calibrate(data, TARGETS, weights="w", method=method)
    r = tm.calibrate(data, TARGETS, weights="w", method=method, max_deff=kish(free.weights) + 0.01)
    assert r.converged and r.deff_target.multiplier == 0 and not r.deff_target.binding
    assert np.max(np.abs(at_n(r) - at_n(free))) <= 1e-8
    assert "not binding" in r.summary()


# --- out of reach: the smallest design effect


def smallest_deff_slsqp(A, b, lo, hi):
    """min sum w^2 subject to A'w = b (which fixes the total) and lo <= w <= hi, by SLSQP."""
    X, rhs = A, b
    res = minimize(lambda w: 0.5 * w @ w, np.full(N, 1.0), jac=lambda w: w, method="SLSQP",
                   bounds=list(zip(lo, hi)), constraints=[{"type": "eq", "fun": lambda w: X.T @ w - rhs,
                                                          "jac": lambda w: X.T}],
                   options={"ftol": 1e-13, "maxiter": 1000})
    # SLSQP may end on its line search at the optimum: judged by the constraints.
    assert np.max(np.abs(X.T @ res.x - rhs)) < 1e-7 * N, res.message
    assert np.all(res.x >= lo - 1e-9) and np.all(res.x <= hi + 1e-9)
    return kish(res.x)


@pytest.mark.parametrize("method,kwargs", [
    ("raking", {}),
    ("greg", {}),
    ("raking", {"bounds": (0.3, 2.6)}),
    ("logit", {"bounds": (0.3, 3.5), "bounds_on": "initial"}),
], ids=["raking", "greg", "raking-bounds", "logit-initial"])
def test_out_of_reach_states_the_smallest_deff(data, method, kwargs):
    A, b, d = design_matrix(data), right_side(data, TARGETS), initial_n(data)
    if "bounds" not in kwargs:
        # Linear calibration from equal weights: w = A (A'A)^-1 b (a's
        # categories sum to the total).
        w = A @ np.linalg.solve(A.T @ A, b)
        assert w.min() > 0
        smallest = kish(w)
    else:
        lo, hi = kwargs["bounds"]
        lo_i, hi_i = (lo * d, hi * d) if kwargs.get("bounds_on") == "initial" else (np.full(N, lo), np.full(N, hi))
        smallest = smallest_deff_slsqp(A, b, lo_i, hi_i)
    with pytest.warns(CalibrationWarning, match="cannot be reached"):
        r = tm.calibrate(data, TARGETS, weights="w", method=method, max_deff=1.0 + 0.5 * (smallest - 1), **kwargs)
    assert r.status == tm.Status.INFEASIBLE
    assert not r.deff_target.reachable and math.isinf(r.deff_target.multiplier)
    tol = 1e-9
    assert r.deff_target.smallest == pytest.approx(smallest, rel=tol)
    # The weights returned are those of the smallest design effect, and meet the targets.
    w = at_n(r)
    assert kish(w) == pytest.approx(smallest, rel=tol)
    assert np.max(np.abs(A.T @ w - b)) <= 1e-8 * N
    assert "out of reach" in r.summary()


# --- refusals


@pytest.mark.parametrize("value,match", [
    (0.9, "at least 1"),
    (float("nan"), "at least 1"),
    (float("inf"), "at least 1"),
])
def test_bad_ceilings_are_refused(data, value, match):
    with pytest.raises(CalibrationInputError, match=match):
        tm.calibrate(data, TARGETS, weights="w", max_deff=value)


def test_where_it_is_not_taken(data):
    with pytest.raises(CalibrationInputError, match="chebyshev minimises the largest ratio"):
        tm.calibrate(data, TARGETS, weights="w", method="chebyshev", max_deff=1.3)
    with pytest.raises(CalibrationInputError, match="cluster"):
        tm.calibrate(data.assign(h=np.arange(N) // 3), TARGETS, weights="w", cluster="h", max_deff=1.3)
    # Cells whose respondents' initial weights differ: one factor per cell cannot give the answer.
    cells = data.groupby(["a", "b"], as_index=False).agg(n=("w", "size"), w=("w", "sum"),
                                                         q=("w", lambda x: float(np.sum(x * x))))
    with pytest.raises(CalibrationInputError, match="unequal ones.*calibrate the respondents in memory"):
        tm.calibrate_cells(cells, TARGETS, squares="q", max_deff=1.3)


def test_duckdb_refuses_it_before_writing(data, tmp_path):
    pytest.importorskip("duckdb")
    import tallowmere.duckdb as tdd

    data[["a", "b", "w"]].to_parquet(tmp_path / "d.parquet")
    with pytest.raises(CalibrationInputError, match="unequal ones.*calibrate the respondents in memory"):
        tdd.calibrate(str(tmp_path / "d.parquet"), TARGETS, weights="w", out=str(tmp_path / "o.parquet"),
                      max_deff=1.3)
    assert not (tmp_path / "o.parquet").exists()


def test_command_line_prints_the_ceiling(data, tmp_path, capsys):
    from tallowmere import _cli

    data.to_csv(tmp_path / "d.csv", index=False)
    (tmp_path / "t.json").write_text('{"a": {"0": 0.25, "1": 0.35, "2": 0.4}, '
                                     '"b": {"0": 0.1, "1": 0.2, "2": 0.3, "3": 0.4}}')
    common = [str(tmp_path / "d.csv"), "--targets", str(tmp_path / "t.json"), "--weights", "w", "--max-deff", "1.4"]
    code = _cli.main(common + ["--method", "greg", "--out", str(tmp_path / "o.csv")])
    out = capsys.readouterr()
    assert code == 0, out.err
    assert "max_deff 1.4: design effect 1.4 reached, multiplier" in out.out
    assert kish(pd.read_csv(tmp_path / "o.csv").calibrated_weight) == pytest.approx(1.4, abs=1e-9)
    assert _cli.main(common + ["--report"]) == 0
    assert "max_deff 1.4: design effect 1.4 reached" in capsys.readouterr().out
    code = _cli.main(common + ["--engine", "duckdb", "--out", str(tmp_path / "o.parquet")])
    # With an engine, initial weights that differ inside a cell are refused.
    assert code != 0 and "unequal ones" in capsys.readouterr().err
    assert not (tmp_path / "o.parquet").exists()


@pytest.mark.parametrize("method", ["greg", "raking"])
def test_same_bits_at_every_thread_count(method):
    # More rows than one block of the passes over the respondents.
    rng = np.random.default_rng(3)
    n = 150_000
    df = pd.DataFrame({"a": rng.integers(0, 3, n), "b": rng.integers(0, 4, n)})
    df["w"] = rng.lognormal(0.0, 0.5, n)
    free = kish(tm.calibrate(df, TARGETS, weights="w", method=method).weights)
    ceiling = 1 + 0.9 * (free - 1)
    results = [tm.calibrate(df, TARGETS, weights="w", method=method, max_deff=ceiling, threads=t) for t in (1, 2, 5)]
    runs = [np.asarray(r.weights) for r in results]
    assert results[0].converged and kish(runs[0]) == pytest.approx(ceiling, abs=1e-9)
    assert all(np.array_equal(runs[0], w) for w in runs[1:])


def test_plot_names_the_design_effect_before_and_after(data):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    r = tm.calibrate(data, TARGETS, weights="w", method="greg", max_deff=1.4)
    fig = r.plot()
    titles = [ax.get_title() for ax in fig.axes]
    d = data.w.to_numpy(float)
    assert any(f"Kish deff {kish(d):.3f} initial, 1.400 after (max_deff 1.4)" in t for t in titles)
