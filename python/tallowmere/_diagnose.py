"""Why a bounded calibration missed its targets: first, per category, the
share it needs against the least and most its respondents can carry with
every weight inside the bounds; then, when each category passes on its own,
the smallest worst-case error any bounded weights reach, from the
`chebyshev` method when the build has it."""

from __future__ import annotations

import math

import numpy as np

from . import _native
from ._enums import Method, Status
from ._joint import category_text
from ._format import fmt


def share_range(r: float, v: float, m: float, n: float, lo: float, hi: float) -> tuple[float, float]:
    """Least and largest share, among the v respondents valid in a margin, of a
    category of r respondents when every one of the n weights lies in
    [lo, hi] (units of the mean weight, so the weights total n) and m
    respondents are missing in the margin. With bounds on the initial weight
    r, v and m are the sums of the respondents' units instead (each
    respondent's initial weight brought to total n, its weight lying in
    [lo, hi] times it)."""
    rest = v - r
    a = min(r * hi, n - rest * lo - m * lo)
    b = max(rest * lo, n - a - m * hi)
    top = a / (a + b) if a + b > 0 else 0.0
    a = max(r * lo, n - rest * hi - m * hi)
    b = min(rest * hi, n - a - m * lo)
    bottom = a / (a + b) if a + b > 0 else 0.0
    return bottom, top


def _pct_pair(need: float, can: float) -> tuple[str, str]:
    """Both shares as percentages, with as many decimals as it takes to tell them apart."""
    for digits in range(0, 6):
        a, b = f"{100 * need:.{digits}f}", f"{100 * can:.{digits}f}"
        if a != b:
            return a, b
    return a, b


def category_lines(margins, encoded, n: int, lo: float, hi: float, units=None,
                   shown: "tuple[float, float] | None" = None) -> list[str]:
    """The categories whose target the bounds put out of reach. `units`, one
    per respondent (summing to n), are what each weight's bounds multiply
    (None: 1 each, the mean weight); `shown` the bounds as the caller gave
    them, when lo and hi are the module's."""
    shown_lo, shown_hi = shown if shown is not None else (lo, hi)
    on_initial = units is not None
    lines = []
    for name, labels, shares, enc in zip(margins.names, margins.labels, margins.shares, encoded):
        above, below = [], []
        if on_initial:
            valid = enc.codes >= 0
            mass = np.bincount(enc.codes[valid], weights=units[valid], minlength=len(labels))
            missing = float(units[~valid].sum())
        else:
            mass, missing = enc.respondents, enc.missing
        v = n - missing
        for label, t, r, count in zip(labels, shares, mass, enc.respondents):
            if t <= 0 or v <= 0:
                continue
            bottom, top = share_range(float(r) if on_initial else int(r), v, missing, n, lo, hi)
            hi_words = f"g <= {fmt(shown_hi)} (w / d)" if on_initial else f"max_weight {fmt(hi)}"
            lo_words = f"g >= {fmt(shown_lo)} (w / d)" if on_initial else f"min_weight {fmt(lo)}"
            if t > top * (1 + 1e-9):
                need, can = _pct_pair(t, top)
                above.append(f"{category_text(name, label)}: needs {need} % of the weight, its {int(count)} "
                             f"respondents can carry at most {can} % within {hi_words}")
            elif t < bottom * (1 - 1e-9):
                need, can = _pct_pair(t, bottom)
                below.append(f"{category_text(name, label)}: needs {need} % of the weight, its {int(count)} "
                             f"respondents carry at least {can} % within {lo_words}")
        # Without a lower bound, a category is held above its target only by
        # the others' upper bound; those are named instead when they fail.
        lines += above + (below if lo > 0 or not above else [])
    return lines


def valid_shares(w: np.ndarray, codes: np.ndarray, count: int) -> np.ndarray:
    """Weighted share of each category among respondents valid in the margin."""
    valid = codes >= 0
    tot = np.bincount(codes[valid], weights=w[valid], minlength=count)
    s = tot.sum()
    return tot / s if s > 0 else tot


def joint_line(native, margins, encoded, w0, lo: float, hi: float, settings: dict,
               bounds_on: str = "mean", shown: "tuple[float, float] | None" = None) -> str:
    """The chebyshev measure of how far bounded weights must stay from the targets."""
    if str(Method.CHEBYSHEV) not in _native.BUILT:
        return ("every category can reach its target on its own, so the margins conflict jointly "
                "(the chebyshev method, which measures by how much, is not in this build)")
    params = {k: v for k, v in settings.items() if k in ("inner_max_iter", "tol_abs")}
    params.update(algorithm=int(Method.CHEBYSHEV), min_weight=lo, max_weight=hi)
    if bounds_on == "initial":
        params["bounds_on"] = 1
    codes = [e.codes for e in encoded]
    status, w, res = native.calibrate(len(w0), len(codes), w0, codes,
                                      [len(l) for l in margins.labels], margins.shares, params)
    shown_lo, shown_hi = shown if shown is not None else (lo, hi)
    within = f"[{fmt(shown_lo)}, {fmt(shown_hi)}]" + (" x initial weight" if bounds_on == "initial" else "")
    if status == Status.INVALID_INPUT:
        return f"the chebyshev method could not measure the conflict: {res.get('message', '')}"
    worst, where = -1.0, ""
    for name, labels, t, c in zip(margins.names, margins.labels, margins.shares, codes):
        d = np.abs(valid_shares(w, c, len(labels)) - t)
        j = int(np.argmax(d))
        if d[j] > worst:
            worst, where = float(d[j]), category_text(name, labels[j])
    if worst < 1e-6:
        return (f"weights within {within} can meet the targets (chebyshev reaches a largest error of "
                f"{worst:.1e}): the method stopped short; give it more iterations (inner_max_iter) "
                "or try another method")
    return f"the best any weights within {within} can do is {100 * worst:.2g} points off, in {where}"


def mean_range(x: np.ndarray, low: np.ndarray, high: np.ndarray, n: float) -> tuple[float, float]:
    """Least and largest weighted mean of x over weights w_i in [low_i, high_i]
    that total n: every weight at its lower bound, and the rest of the total
    given to the smallest (largest) values first."""
    order = np.argsort(x, kind="stable")
    out = []
    for idx in (order, order[::-1]):
        w = low[idx].copy()
        room = np.cumsum(high[idx] - low[idx])
        rest = n - float(w.sum())
        if not math.isfinite(rest) or rest < 0:
            return math.nan, math.nan
        k = int(np.searchsorted(room, rest))
        if k >= idx.size:
            return math.nan, math.nan
        w += np.minimum(high[idx] - low[idx], np.maximum(0.0, rest - np.concatenate(([0.0], room[:-1]))))
        out.append(float(np.dot(w, x[idx]) / n))
    return out[0], out[1]


def numeric_lines(numeric, w0, lo: float, hi: float, settings: dict, on_initial: bool = False) -> list[str]:
    """For each numeric total, whether its mean lies within what weights inside
    the bounds (the module's: lo, hi times the mean weight, or with
    on_initial times each initial weight brought to total n) can give it on
    their own."""
    if numeric is None or not len(numeric):
        return []
    n = len(w0)
    w0 = np.asarray(w0, dtype=np.float64)
    if on_initial or int(settings.get("bounds_on", 0)) == 1:
        d = w0 * (n / w0.sum())
        low, high = lo * d, hi * d
    else:
        low, high = np.full(n, lo), np.full(n, hi)
    lines = []
    for name, kind, x, m in zip(numeric.names, numeric.kinds, numeric.columns, numeric.means):
        least, most = mean_range(x, low, high, float(n))
        scale = numeric.population if kind == "total" and numeric.population else 1.0
        what = "total" if kind == "total" else "mean"
        if math.isfinite(most) and m > most * (1 + 1e-12) + 1e-300:
            lines.append(f"{name}: needs a {what} of {fmt(m * scale)}, weights within the bounds give it "
                         f"at most {fmt(most * scale)}")
        elif math.isfinite(least) and m < least * (1 - 1e-12) - 1e-300:
            lines.append(f"{name}: needs a {what} of {fmt(m * scale)}, weights within the bounds give it "
                         f"at least {fmt(least * scale)}")
    return lines


def explain(native, margins, encoded, w0, lo: float, hi: float, settings: dict, numeric=None,
            bounds_on: str = "mean", module_bounds: "tuple[float, float] | None" = None) -> list[str]:
    """Sentences that say why the targets were missed under the bounds (lo,
    hi as the caller gave them; module_bounds as the compiled module reads
    them, when they differ)."""
    has_numeric = numeric is not None and len(numeric) > 0
    if lo <= 0 and math.isinf(hi) and not has_numeric:
        return []
    mlo, mhi = module_bounds if module_bounds is not None else (lo, hi)
    on_initial = bounds_on == "initial" or int(settings.get("bounds_on", 0)) == 1
    lines = numeric_lines(numeric, w0, mlo, mhi, settings, on_initial)
    if not (lo <= 0 and math.isinf(hi)):
        units = None
        if on_initial:
            d = np.asarray(w0, dtype=float)
            units = d * (len(d) / float(d.sum()))
        lines += category_lines(margins, encoded, len(w0), mlo, mhi, units, (lo, hi))
    if lines:
        return lines
    if has_numeric:
        return ["every margin and numeric total can be reached on its own within the bounds, so they "
                "conflict jointly or the method stopped short (its message says which)"]
    return [joint_line(native, margins, encoded, w0, mlo, mhi, settings, "initial" if on_initial else "mean",
                       (lo, hi))]
