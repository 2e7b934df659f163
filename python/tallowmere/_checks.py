"""Every check of a caller's input before any computation, in the caller's
words: the settings, method, bounds and total of a call; the initial weights
(of respondents, of cells, and as the engines count them); the cells' counts;
an array or Series given for the data's rows; the category columns against
the targets; and the outcome of a design effect. Each refusal is a
CalibrationInputError, or TypeError for an argument of the wrong kind."""

from __future__ import annotations

import difflib
import math
import numbers
import warnings
from typing import Any

import numpy as np

from . import _native
from ._columns import Table, as_float_array, encode, unknown_in_cells
from ._enums import Method
from ._errors import CalibrationInputError
from ._joint import all_columns, category_text, encode_joint, is_joint, margin_text
from ._format import fmt

# Methods that work only between finite bounds.
NEED_UPPER_BOUND = frozenset({Method.LOGIT})


def suggest(name: Any, choices) -> str:
    """"; did you mean 'x'?" for the choice closest to name, else nothing."""
    close = difflib.get_close_matches(str(name), [str(c) for c in choices], n=1)
    return f"; did you mean {close[0]!r}?" if close else ""


# --- the arguments of a call


def check_settings(settings: dict) -> dict:
    """The module's settings given by key, each of the type the module reads.
    A key the module accepts but no method reads (epsilon) is passed on with
    a DeprecationWarning."""
    out: "dict[str, int | float]" = {}
    for key, value in settings.items():
        if key == "algorithm":
            raise TypeError("give the method as method=..., not algorithm=")
        if key not in _native.SETTINGS:
            raise TypeError(f"calibrate() got an unknown setting {key!r}" + suggest(key, _native.SETTINGS))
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
        if key in _native.WITHOUT_EFFECT:
            # check_settings < method_and_bounds < calibrate or calibrate_cells < the caller
            warnings.warn(f"setting {key} has no effect and will be removed; leave it out",
                          DeprecationWarning, stacklevel=4)
    return out


# What bounds are ratios to: the mean weight, or each respondent's initial weight.
BOUNDS_ON = ("mean", "initial")


def check_bounds_on(bounds_on: Any) -> str:
    """The bounds_on argument: "mean" or "initial"."""
    if not isinstance(bounds_on, str) or bounds_on not in BOUNDS_ON:
        raise CalibrationInputError(f"bounds_on must be 'mean' (ratios to the mean weight) or 'initial' "
                                    f"(ratios to each initial weight), got {bounds_on!r}")
    return bounds_on


def bound_units(bounds_on: str) -> str:
    """What the bounds are counted in, in words."""
    return "(ratios to each initial weight, w / d)" if bounds_on == "initial" else "(units of the mean weight)"


def native_bounds(lo: float, hi: float, bounds_on: str, initial_total: float,
                  total: float) -> tuple[float, float]:
    """The bounds as the compiled module reads them. On the mean weight they
    are the caller's. On the initial weight the caller's bounds limit
    g = w / d with the weights w at their returned total T; the module's
    limit w / (d sum(w) / sum(d)), so they are the caller's times sum(d) / T.
    Refused when no weights can keep them: the ratios average T / sum(d)
    (weighted by d), which must lie within [lo, hi]."""
    if bounds_on != "initial":
        return lo, hi
    ratio = initial_total / total
    nlo, nhi = lo * ratio, hi * ratio
    if not nlo <= 1.0 <= nhi:
        raise CalibrationInputError(
            f"bounds ({fmt(lo)}, {fmt(hi)}) on the ratio of each weight to its initial weight cannot hold: "
            f"the weights are to total {fmt(total)}, {fmt(total / initial_total)} times the initial weights' "
            f"total {fmt(initial_total)}, so their ratios average {fmt(total / initial_total)}, outside the bounds")
    return nlo, nhi


def check_bounds(bounds: Any, settings: dict, bounds_on: str = "mean") -> tuple[float, float]:
    """The bounds (lo, hi) given as bounds= or as the min_weight= and max_weight= settings.
    On the mean weight they must hold 1; on the initial weight that is checked
    once the total is known (native_bounds)."""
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
    if bounds_on == "initial" and not lo < hi:
        raise CalibrationInputError(
            f"bounds ({fmt(lo)}, {fmt(hi)}) on the ratio to the initial weight must have lo < hi")
    if bounds_on != "initial" and (not lo <= 1.0 <= hi or lo == hi):
        raise CalibrationInputError(
            f"bounds ({fmt(lo)}, {fmt(hi)}) are in units of the mean weight, so they must have lo < hi "
            "and hold 1 (lo <= 1 <= hi)")
    return lo, hi


def method_and_bounds(method: Any, bounds: Any, settings: dict, bounds_on: str = "mean"):
    """The method, the checked settings and the bounds (lo, hi) of a call;
    NotImplementedError for a method this build does not run."""
    method = Method.from_name(method)
    if str(method) not in _native.BUILT:
        raise NotImplementedError(f"the method {method} is not available in this build of tallowmere")
    settings = check_settings(settings)
    lo, hi = check_bounds(bounds, settings, bounds_on)
    if method in NEED_UPPER_BOUND and math.isinf(hi):
        raise CalibrationInputError(
            f"the {method} method keeps every weight within bounds and needs a finite upper bound: "
            "give bounds=(lo, hi), for example bounds=(0.2, 5)")
    return method, settings, lo, hi


def check_total(total: Any) -> "float | None":
    """The total the weights are to sum to, or None for the default."""
    if total is not None:
        total = float(total)
        if not (math.isfinite(total) and total > 0):
            raise CalibrationInputError(f"total must be a positive number, got {total!r}")
    return total


# --- weights


def refuse_bad_weights(what: str, bad: int, negative: int, *, plural: bool = False, first_bad: str = "",
                       first_negative: str = "", negatives: str = "negative values",
                       zero_total: bool = False) -> None:
    """Refuses the weights `what` names when `bad` of them are missing or not
    finite, else when `negative` are negative, else when they sum to 0
    (zero_total); first_bad and first_negative say where the first one is."""
    s = "" if plural else "s"
    if bad:
        raise CalibrationInputError(f"{what} hold{s} {bad} missing or non-finite values{first_bad}")
    if negative:
        raise CalibrationInputError(f"{what} hold{s} {negative} {negatives}{first_negative}")
    if zero_total:
        raise CalibrationInputError(f"{what} sum{s} to 0; at least one must be positive")


def checked_weights(w: np.ndarray, what: str, *, plural: bool, where: str,
                    negatives: str = "negative values") -> np.ndarray:
    """w as a contiguous float64 array once every value is finite and not
    negative and they sum to more than 0; `where` names a position
    ("at position", "in cell")."""
    if w.size and w.dtype == np.float64:
        lo, hi = float(w.min()), float(w.max())  # NaN in w makes both NaN
        if 0.0 <= lo and 0.0 < hi < math.inf:  # every value finite and not negative, one positive
            return np.ascontiguousarray(w)
    bad = ~np.isfinite(w)
    if bad.any():
        refuse_bad_weights(what, int(bad.sum()), 0, plural=plural,
                           first_bad=f" (first {where} {int(np.argmax(bad))})")
    neg = w < 0
    if neg.any():
        i = int(np.argmax(neg))
        refuse_bad_weights(what, 0, int(neg.sum()), plural=plural, negatives=negatives,
                           first_negative=f" (first {where} {i}: {w[i]:g})")
    if not w.sum() > 0:
        refuse_bad_weights(what, 0, 0, plural=plural, zero_total=True)
    return np.ascontiguousarray(w, dtype=np.float64)


def check_weight_counts(weights: str, bad: int, neg: int) -> None:
    """Refuses the weight column when an engine's aggregation counted missing
    or non-finite (`bad`) or negative (`neg`) weights in it."""
    refuse_bad_weights(f"the weight column {weights!r}", bad, neg)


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


def no_repeated_columns(table: Table, names) -> None:
    """Refuses data that hold more than one column of one of these names."""
    for name in names:
        count = sum(1 for c in table.names if c == name)
        if count > 1:
            raise CalibrationInputError(f"the data have {count} columns named {name!r}; give each "
                                        "column its own name")


def initial_weights(table: Table, weights: Any) -> np.ndarray:
    """The respondents' initial weights: a column's name, values, or None for equal weights."""
    if weights is None:
        return np.ones(table.n)
    if isinstance(weights, str):
        if not table.has(weights):
            raise CalibrationInputError(f"the weight column {weights!r} is not in the data"
                                        + suggest(weights, table.names))
        no_repeated_columns(table, [weights])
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
    return checked_weights(w, what, plural=True, where="at position")


# --- cells


def _cell_column(table: Table, name: Any, what: str) -> np.ndarray:
    if not isinstance(name, str) or not table.has(name):
        raise CalibrationInputError(f"the {what} column {name!r} is not in the cells"
                                    + (suggest(name, table.names) if isinstance(name, str) else ""))
    try:
        return table.numbers(name)
    except (TypeError, ValueError):
        raise CalibrationInputError(f"the {what} column {name!r} does not hold numbers") from None


def cell_counts(table: Table, name: Any) -> np.ndarray:
    """The cells' numbers of respondents: whole numbers, at least one each."""
    c = _cell_column(table, name, "count")
    bad = ~np.isfinite(c)
    if bad.any():
        raise CalibrationInputError(f"the count column {name!r} holds {int(bad.sum())} missing or "
                                    f"non-finite values (first in cell {int(np.argmax(bad))})")
    for test, what in ((c < 0, "negative"), (c == 0, "zero"), (c != np.floor(c), "fractional")):
        if test.any():
            i = int(np.argmax(test))
            raise CalibrationInputError(f"the count column {name!r} holds {int(test.sum())} {what} counts "
                                        f"(first in cell {i}: {c[i]:g}); a cell holds a whole number of "
                                        "respondents, at least one")
    if c.max() >= 2.0 ** 62:
        raise CalibrationInputError(f"the count column {name!r} holds counts beyond 2^62")
    return np.ascontiguousarray(c, dtype=np.int64)


def cell_masses(table: Table, name: Any, counts: np.ndarray) -> np.ndarray:
    """The sums of the cells' initial weights (None: the counts)."""
    if name is None:
        return counts.astype(np.float64)
    m = _cell_column(table, name, "weight")
    return checked_weights(m, f"the weight column {name!r}", plural=False, where="in cell",
                           negatives="negative weight sums")


# --- the category columns against the targets


def encode_margins(table: Table, margins, w0: np.ndarray, counts: "np.ndarray | None" = None,
                   defer_empty: bool = False):
    """The category columns the targets name, encoded: refused when one is
    not in the data, when two of its values meet one category, when it holds
    a category the targets do not list, or when a category with a positive
    target has no respondent of positive weight. `counts`: the respondents
    of each row when the rows are cells. A joint margin is coded from its
    columns (see _joint.encode_joint).

    With defer_empty, the last test is left to `check_empty_categories`
    after the module's run where the module makes it itself: every weight
    positive, every target 0 or above the module's 1e-12, and the margins'
    counts not made yet; the module then ends such a run as infeasible."""
    columns = all_columns(margins.names)
    missing = [name for name in columns if not table.has(name)]
    if missing:
        raise CalibrationInputError(
            "the targets name columns that are not in the data: "
            + ", ".join(f"{m!r}" + suggest(m, table.names).replace("; did", " (did").replace("?", "?)")
                        for m in missing))
    no_repeated_columns(table, columns)
    encoded = [encode_joint(table, name, labels, counts) if is_joint(name) else encode(table.column(name), labels)
               for name, labels in zip(margins.names, margins.labels)]
    merged = [f"{margin_text(name)}: {', '.join(repr(v) for v in vals)} all meet the category "
              + (label if is_joint(name) else repr(label))
              for name, e in zip(margins.names, encoded) for label, vals in e.merged]
    if merged:
        raise CalibrationInputError(
            "the data write one category in more than one way: " + "; ".join(merged)
            + " (make them one value in the data, or give each its own target)")
    unknown = [(name, e.unknown if counts is None or is_joint(name) else unknown_in_cells(table, name, e, counts))
               for name, e in zip(margins.names, encoded) if e.unknown]
    if unknown:
        parts = []
        for name, vals in unknown:
            listed = ", ".join(f"{category_text(name, v) if is_joint(name) else repr(v)} "
                               f"({c} respondent{'s' if c != 1 else ''})" for v, c in vals[:20])
            more = f" and {len(vals) - 20} more" if len(vals) > 20 else ""
            parts.append(f"{margin_text(name)}: {listed}{more}")
        raise CalibrationInputError(
            "the data have categories that the targets do not list: " + "; ".join(parts)
            + " (give each a target, 0 to weight it out, or make it a missing value)")
    if not (defer_empty and empty_left_to_module(margins, encoded, w0)):
        check_empty_categories(margins, encoded, w0)
    return encoded


def empty_left_to_module(margins, encoded, w0: np.ndarray) -> bool:
    """Whether the module's own test of a category with a target and no
    respondent is this one, and counting first would cost a pass."""
    return (any(not e.counted for e in encoded) and w0.size > 0 and w0.min() > 0
            and all(((t == 0) | (t > MODULE_EMPTY_TARGET)).all() for t in margins.shares))


# The smallest target the module requires a respondent for.
MODULE_EMPTY_TARGET = 1e-12


def check_empty_categories(margins, encoded, w0: np.ndarray) -> None:
    """Refuses a category with a positive target and no respondent of positive weight."""
    positive = None if w0.size == 0 or w0.min() > 0 else w0 > 0
    empty = []
    for name, labels, t, e in zip(margins.names, margins.labels, margins.shares, encoded):
        carriers = e.respondents
        if positive is None and carriers.all():
            continue  # every category has a respondent, all of positive weight
        if positive is not None:
            c = e.codes[positive]
            carriers = np.bincount(c[c >= 0], minlength=len(labels))
        if not ((t > 0) & (carriers == 0)).any():
            continue
        for label, share, r, k in zip(labels, t, e.respondents, carriers):
            if share > 0 and k == 0:
                who = "no respondent" if r == 0 else "no respondent with a positive weight"
                empty.append(f"{category_text(name, label)}: target {100 * share:.3g} % but {who} has this category")
    if empty:
        raise CalibrationInputError("; ".join(empty) + " — such a target can never be met")


# --- design effects


def outcome_values(table: Table, outcome: Any, n: int) -> np.ndarray:
    """The outcome of a design effect: a column's name or one value per
    respondent, every value finite."""
    if isinstance(outcome, str):
        if not table.has(outcome):
            raise CalibrationInputError(f"the outcome column {outcome!r} is not in the data"
                                        + suggest(outcome, table.names))
        try:
            y = table.numbers(outcome)
        except ValueError:
            raise CalibrationInputError(f"the outcome column {outcome!r} does not hold numbers") from None
    else:
        try:
            y = as_float_array(aligned(table, outcome, "the outcome")).reshape(-1)
        except ValueError:
            raise CalibrationInputError("the outcome is not numbers") from None
    if y.size != n:
        raise CalibrationInputError(f"the outcome has {y.size} values for {n} respondents")
    bad = ~np.isfinite(y)
    if bad.any():
        raise CalibrationInputError(
            f"the outcome has {int(bad.sum())} missing or non-finite values (first at position "
            f"{int(np.argmax(bad))}); design effects need a value for every respondent")
    return y
