"""`calibrate`: the caller's data, targets and weights checked in the caller's
words, turned into the compiled module's codes, calibrated, and returned on
the caller's scale."""

from __future__ import annotations

import difflib
import logging
import math
import numbers
import sys
import warnings as _warnings
from typing import Any

import numpy as np

from . import _native
from ._columns import Table, as_float_array, backend_of, encode
from ._diagnose import explain
from ._enums import Method, Status
from ._errors import CalibrationInputError, CalibrationWarning
from ._result import Result
from ._targets import fmt, parse

logger = logging.getLogger("tallowmere")

# Methods that work only between finite bounds.
NEED_UPPER_BOUND = frozenset({Method.LOGIT})


def _suggest(name: Any, choices) -> str:
    close = difflib.get_close_matches(str(name), [str(c) for c in choices], n=1)
    return f"; did you mean {close[0]!r}?" if close else ""


def _check_settings(settings: dict) -> dict:
    out: "dict[str, int | float]" = {}
    for key, value in settings.items():
        if key == "algorithm":
            raise TypeError("give the method as method=..., not algorithm=")
        if key not in _native.SETTINGS:
            raise TypeError(f"calibrate() got an unknown setting {key!r}" + _suggest(key, _native.SETTINGS))
        if value is None and key in _native.NONE_IS_DEFAULT:
            continue
        if _native.SETTINGS[key] is int:
            if not isinstance(value, numbers.Integral):
                raise TypeError(f"setting {key} must be an integer, got {value!r}")
            out[key] = int(value)
        else:
            if not isinstance(value, numbers.Real):
                raise TypeError(f"setting {key} must be a number, got {value!r}")
            out[key] = float(value)
    return out


def _bounds(bounds: Any, settings: dict) -> tuple[float, float]:
    if bounds is not None:
        if "min_weight" in settings or "max_weight" in settings:
            raise TypeError("give the bounds either as bounds=(lo, hi) or as min_weight=/max_weight=, not both")
        try:
            lo, hi = (float(b) for b in bounds)
        except (TypeError, ValueError):
            raise CalibrationInputError(f"bounds must be two numbers (lo, hi), got {bounds!r}") from None
    else:
        lo = settings.get("min_weight", 0.0)
        hi = settings.get("max_weight", math.inf)
    if math.isnan(lo) or math.isnan(hi) or not math.isfinite(lo) or lo < 0:
        raise CalibrationInputError(f"bounds ({fmt(lo)}, {fmt(hi)}): the lower bound must be a number >= 0")
    if not lo <= 1.0 <= hi or lo == hi:
        raise CalibrationInputError(
            f"bounds ({fmt(lo)}, {fmt(hi)}) are in units of the mean weight, so they must have lo < hi "
            "and hold 1 (lo <= 1 <= hi)")
    return lo, hi


def aligned(table: Table, values: Any, what: str) -> Any:
    """A pandas Series of one value per respondent in the order of the data's
    rows: taken by its index when the data are a pandas frame whose index
    holds the same labels, refused when the two indexes differ."""
    if (table.kind != "pandas" or type(values).__module__.split(".", 1)[0] != "pandas"
            or type(values).__name__ != "Series"):
        return values
    index = table.native.index
    if values.index.equals(index):
        return values
    if len(values) == len(index) and values.index.is_unique and index.is_unique:
        absent = ~index.isin(values.index)
        if not absent.any():
            return values.reindex(index)
        first = index[absent.argmax()]
        k = int(absent.sum())
        why = f"{k} row{'s' if k != 1 else ''} of the data (first {first!r}) {'have' if k != 1 else 'has'} no label in it"
    elif not (values.index.is_unique and index.is_unique):
        why = "an index with repeated labels cannot be matched"
    else:
        why = f"it has {len(values)} values for {len(index)} rows"
    raise CalibrationInputError(
        f"{what} is a Series whose index is not the data's: {why}; give a Series on the data's index, "
        "or its .to_numpy() to take the values in row order")


def _duplicated(table: Table, names) -> None:
    for name in names:
        count = sum(1 for c in table.names if c == name)
        if count > 1:
            raise CalibrationInputError(f"the data have {count} columns named {name!r}; give each "
                                        "column its own name")


def _initial_weights(table: Table, weights: Any) -> np.ndarray:
    if weights is None:
        return np.ones(table.n)
    if isinstance(weights, str):
        if not table.has(weights):
            raise CalibrationInputError(f"the weight column {weights!r} is not in the data"
                                        + _suggest(weights, table.names))
        _duplicated(table, [weights])
        what = f"the weight column {weights!r}"
        try:
            w = table.numbers(weights)
        except ValueError:
            raise CalibrationInputError(f"{what} does not hold numbers") from None
    else:
        what = "the weights"
        weights = aligned(table, weights, what)
        try:
            w = as_float_array(weights).reshape(-1)
        except ValueError:
            raise CalibrationInputError("the weights are not numbers") from None
        if w.size != table.n:
            raise CalibrationInputError(f"{what} have {w.size} values for {table.n} rows of data")
    bad = ~np.isfinite(w)
    if bad.any():
        raise CalibrationInputError(f"{what} hold {int(bad.sum())} missing or non-finite values "
                                    f"(first at position {int(np.argmax(bad))})")
    neg = w < 0
    if neg.any():
        i = int(np.argmax(neg))
        raise CalibrationInputError(f"{what} hold {int(neg.sum())} negative values "
                                    f"(first at position {i}: {w[i]:g})")
    if not w.sum() > 0:
        raise CalibrationInputError(f"{what} sum to 0; at least one must be positive")
    return np.ascontiguousarray(w, dtype=np.float64)


def _unknown_in_cells(table: Table, name: Any, e, counts: np.ndarray) -> list:
    """The unlisted values of a margin with the respondents (not the cells) that hold them."""
    from ._columns import _is_missing, _plain

    column = table.column(name)
    values = column.to_list() if hasattr(column, "to_list") else list(column)
    held: dict = {}
    for i in np.flatnonzero(e.codes < 0).tolist():
        v = _plain(values[i])
        if not _is_missing(v):
            held[v] = held.get(v, 0) + int(counts[i])
    return [(v, held.get(v, c)) for v, c in e.unknown]


def _encode_all(table: Table, margins, w0: np.ndarray, counts: "np.ndarray | None" = None):
    missing = [name for name in margins.names if not table.has(name)]
    if missing:
        raise CalibrationInputError(
            "the targets name columns that are not in the data: "
            + ", ".join(f"{m!r}" + _suggest(m, table.names).replace("; did", " (did").replace("?", "?)")
                        for m in missing))
    _duplicated(table, margins.names)
    encoded = [encode(table.column(name), labels) for name, labels in zip(margins.names, margins.labels)]
    merged = [f"{name}: {', '.join(repr(v) for v in vals)} all meet the category {label!r}"
              for name, e in zip(margins.names, encoded) for label, vals in e.merged]
    if merged:
        raise CalibrationInputError(
            "the data write one category in more than one way: " + "; ".join(merged)
            + " (make them one value in the data, or give each its own target)")
    unknown = [(name, e.unknown if counts is None else _unknown_in_cells(table, name, e, counts))
               for name, e in zip(margins.names, encoded) if e.unknown]
    if unknown:
        parts = []
        for name, vals in unknown:
            listed = ", ".join(f"{v!r} ({c} respondent{'s' if c != 1 else ''})" for v, c in vals[:20])
            more = f" and {len(vals) - 20} more" if len(vals) > 20 else ""
            parts.append(f"{name}: {listed}{more}")
        raise CalibrationInputError(
            "the data have categories that the targets do not list: " + "; ".join(parts)
            + " (give each a target, 0 to weight it out, or make it a missing value)")
    zero_weight = w0 <= 0
    empty = []
    for name, labels, t, e in zip(margins.names, margins.labels, margins.shares, encoded):
        carriers = e.respondents
        if zero_weight.any():
            c = e.codes[~zero_weight]
            carriers = np.bincount(c[c >= 0], minlength=len(labels))
        for label, share, r, k in zip(labels, t, e.respondents, carriers):
            if share > 0 and k == 0:
                who = "no respondent" if r == 0 else "no respondent with a positive weight"
                empty.append(f"{name} = {label}: target {100 * share:.3g} % but {who} has this category")
    if empty:
        raise CalibrationInputError("; ".join(empty) + " — such a target can never be met")
    return encoded


def retry_notes(method: Method, native: dict) -> "list[str]":
    """What the automatic choice's newton_kl retry did, when it ran."""
    if method != Method.AUTO or native.get("retry_status", -1) < 0:
        return []
    if native.get("algorithm_used") != native.get("first_algorithm"):
        return ["the automatic choice's first method did not converge; the weights come from "
                "its retry with newton_kl"]
    return ["the automatic choice's retry with newton_kl did no better than its first "
            "method, whose weights are returned"]


def _method_and_bounds(method: Any, bounds: Any, settings: dict):
    """The method, the checked settings and the bounds (lo, hi) of a call;
    NotImplementedError for a method this build does not run."""
    method = Method.from_name(method)
    if str(method) not in _native.BUILT:
        raise NotImplementedError(f"the method {method} is not available in this build of tallowmere")
    settings = _check_settings(settings)
    lo, hi = _bounds(bounds, settings)
    if method in NEED_UPPER_BOUND and math.isinf(hi):
        raise CalibrationInputError(
            f"the {method} method keeps every weight within bounds and needs a finite upper bound: "
            "give bounds=(lo, hi), for example bounds=(0.2, 5)")
    return method, settings, lo, hi


def _check_total(total: Any) -> "float | None":
    if total is not None:
        total = float(total)
        if not (math.isfinite(total) and total > 0):
            raise CalibrationInputError(f"total must be a positive number, got {total!r}")
    return total


def _native_params(settings: dict, method: Method, lo: float, hi: float, bounds: Any,
                   verbose: Any) -> "tuple[int, dict]":
    """The log level and the compiled module's settings of a call."""
    level = int(verbose) if not isinstance(verbose, bool) else (1 if verbose else 0)
    params = dict(settings, algorithm=int(method), min_weight=lo, max_weight=hi, verbose=level)
    if bounds is not None and (lo > 0 or math.isfinite(hi)) and "bounds_mode" not in settings:
        params["bounds_mode"] = 1  # the bounds hold for every weight: clamped inside its cell
    return level, params


def _raise_if_refused(status: int, native: dict, method: Method) -> None:
    if status == Status.INVALID_INPUT:
        raise CalibrationInputError(f"the calibration did not run: {native.get('message', '')}")


def _as_column(table: Table, values: np.ndarray, name: str):
    """`values` as a Series of the caller's frame library (pandas, polars), else the array."""
    if table.kind == "pandas":
        import pandas as pd
        return pd.Series(values, index=table.native.index, name=name, copy=False)
    if table.kind == "polars":
        import polars as pl
        return pl.Series(name, values)
    return values


class _ShowLog:
    """While active, the `tallowmere` logger's INFO lines reach standard error
    even when the program has not configured logging."""

    def __enter__(self):
        self.handler = None
        self.level = logger.level
        if logger.getEffectiveLevel() > logging.INFO:
            logger.setLevel(logging.INFO)
        if not logger.hasHandlers():
            self.handler = logging.StreamHandler(sys.stderr)
            self.handler.setFormatter(logging.Formatter("tallowmere: %(message)s"))
            logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        if self.handler is not None:
            logger.removeHandler(self.handler)
        logger.setLevel(self.level)
        return False


def scaled(w: np.ndarray) -> np.ndarray:
    """w for the module: weights whose largest lies far from 1 (below 1e-100
    or above 1e100) brought near 1 by a power of two, so that its sums
    neither underflow nor overflow; the calibrated weights are the same up
    to their scale, which the caller's total sets."""
    top = float(w.max()) if w.size else 0.0
    if not (top > 0 and math.isfinite(top)) or 1e-100 <= top <= 1e100:
        return w
    return np.ldexp(w, -math.frexp(top)[1])


def weight_total(w: np.ndarray) -> float:
    top = float(w.max()) if w.size else 0.0
    if not top > 0:
        return 0.0
    with np.errstate(over="ignore"):
        return float(np.sum(w / top)) * top


def calibrate(data: Any, targets: Any, *, weights: Any = None, method: "str | int | Method" = "auto",
              bounds: Any = None, total: "float | None" = None, verbose: "bool | int" = False,
              normalize: bool = False, **settings: Any) -> Result:
    """Calibrate survey weights so that the weighted data reproduce the targets.

    data     a pandas or polars data frame (or any frame narwhals reads, or a
             mapping of column name to array). Category columns may hold
             strings, integers, booleans or categoricals; a missing value
             (None, NaN, NA) leaves the respondent out of that margin only.
    targets  {column: {category: share}}; the shares of a margin sum to 1.
             Counts (population totals) instead of shares are turned into
             shares, and the weights then sum to the population total.
    weights  the initial (design) weights: a column name or an array; absent
             means equal weights. A pandas Series with a pandas frame is
             taken by its index (which must hold the frame's labels).
    method   "auto", "raking", "oris", "oris_soft", "newton_kl", "logit",
             "greg" (or "linear"), "greenkhorn", "sinkhorn", "chebyshev", or
             a `Method`.
    bounds   (lo, hi): every final weight within lo and hi times the mean
             weight (bounds_mode=1 unless given: a weight beyond a bound is
             clamped and the mass moves to the weights of its cell, which
             share its categories); None means no bounds. The module's keys
             min_weight= and max_weight= instead keep its default
             bounds_mode 0, under which weights beyond the bounds are only
             counted (and warned about).
    total    the sum of the returned weights; default the population total
             of count targets, else the sum of the initial weights.
    verbose  True (or 2 for detail) sends progress lines to the `tallowmere`
             logger and shows them.
    normalize  rescale the shares of a margin that miss 1 by a rounding (at
             most half a percent per category) to sum to 1, with a warning
             saying by how much; without it such shares are refused.
    settings any other setting of the compiled module by its key
             (inner_max_iter=, pct_tol=, absolute_tol=, tol_abs=,
             bounds_mode=, accelerate=, ...), with the module's defaults.

    Returns a `Result`. Raises CalibrationInputError (a ValueError) for data,
    targets or weights that cannot be calibrated, before any computation."""
    native_module = _native.load()
    table = Table(data)
    margins = parse(targets, normalize)
    method, settings, lo, hi = _method_and_bounds(method, bounds, settings)
    if table.n == 0:
        raise CalibrationInputError("the data have no rows")
    w0 = _initial_weights(table, weights)
    encoded = _encode_all(table, margins, w0)
    total = _check_total(total)
    w_in = scaled(w0)

    level, params = _native_params(settings, method, lo, hi, bounds, verbose)
    codes = [e.codes for e in encoded]
    counts = [len(labels) for labels in margins.labels]
    n = table.n
    log = (lambda line: logger.info(line)) if level > 0 else None
    if level > 0:
        with _ShowLog():
            logger.info("calibrating %d respondents on %d margins with %s", n, len(codes), method)
            status, w, native = native_module.calibrate(n, len(codes), w_in, codes, counts,
                                                        margins.shares, params, log)
    else:
        status, w, native = native_module.calibrate(n, len(codes), w_in, codes, counts, margins.shares,
                                                    params)

    _raise_if_refused(status, native, method)
    if total is None:
        total = margins.population if margins.counts else weight_total(w0)
    w = scaled(w)
    values = w * (total / w.sum())

    notes, diagnosis = list(margins.notes), []
    if margins.counts and abs(margins.population - 100.0) < 1e-9:
        notes.append("the targets were read as counts of a population of 100; if they are "
                     "percentages, divide them by 100")
    notes += retry_notes(method, native)
    if status != Status.CONVERGED:
        diagnosis = explain(native_module, margins, encoded, w_in, lo, hi, settings)
        why = (". Why: " + "; ".join(diagnosis)) if diagnosis else ""
        notes.append(f"the targets were not met ({Status.of(status)}): {native.get('message', '')}{why}")
    violated = int(native.get("n_bounds_violated", 0))
    if violated > 0:
        hint = "" if params.get("bounds_mode", 0) else "; bounds_mode=1 clamps them inside their cells"
        notes.append(f"{violated} weights are left outside the bounds [{fmt(lo)}, {fmt(hi)}] "
                     f"(units of the mean weight){hint}")
    for note in notes:
        _warnings.warn(note, CalibrationWarning, stacklevel=2)

    backend = backend_of(table)
    out = _as_column(table, values, "weight")
    return Result(weights=out, values=values, initial=w0, status=status, native=native, method=method,
                  margins=margins, encoded=encoded, bounds=(lo, hi), total=total, backend=backend,
                  table=table, warnings=notes, diagnosis=diagnosis, native_module=native_module)
