"""Bounds chosen for the caller: the tightest the targets allow.

`max_weight="tightest"` asks for the smallest upper bound U for which
weights meeting every margin (and every numeric total) exist,
`min_weight="tightest"` for the largest lower bound L, and
`bounds="tightest"` for the narrowest box: the smallest ratio U / L, the
width of [L, U] on a log scale. The bounds are ratios to the mean weight or,
with bounds_on="initial", to each respondent's initial weight (g = w / d),
as everywhere else. A bound given beside "tightest" (bounds=(0.3,
"tightest"), or min_weight=0.3 with max_weight="tightest") is kept and the
other one is the tightest given it.

The bound is the optimum of a linear programme on the groups of
interchangeable respondents (the same category in every margin and, with
numeric totals, the same values): any weights meeting the targets move mass
between groups only, and a group's weights fit in the bounds exactly when its
total does. The compiled module solves it with its interior point (to about
1e-11 relative). The calibration then runs with the requested method at the
bound widened by `tightest_slack` (default 0.01: an upper bound times 1.01, a
lower bound divided by 1.01), so that the weights have room; the result's
`tightest` says what was found and what was used."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ._errors import CalibrationInputError
from ._format import fmt

TIGHTEST = "tightest"
DEFAULT_SLACK = 0.01
SIDES = {1: "upper", 2: "lower", 3: "both"}
# A stand-in upper bound for the checks run before the search.
_PLACEHOLDER_UPPER = 1e300


def _is_tightest(value: Any) -> bool:
    return isinstance(value, str) and value.strip().lower() == TIGHTEST


class TightestRequest:
    """What the caller asked for: the side (1 upper, 2 lower, 3 both), the
    bound kept fixed (caller's units) and the slack."""

    def __init__(self, side: int, fixed_lower: float, fixed_upper: float, slack: float):
        self.side = side
        self.fixed_lower = fixed_lower
        self.fixed_upper = fixed_upper
        self.slack = slack


class TightestBound:
    """The tightest bounds found for a call (`Result.tightest`).

    side      "upper", "lower" or "both"
    lower, upper  the tightest bounds (for "upper" the lower bound is the one
              given or 0, for "lower" the upper bound the one given or inf;
              for "both" the box of the smallest ratio), in the units of
              bounds_on: ratios to the mean weight, or to the initial weight
    ratio     upper / lower (inf when lower is 0)
    slack     tightest_slack
    bounds    the bounds the calibration ran with: upper x (1 + slack),
              lower / (1 + slack) on the sides searched
    bounds_on "mean" or "initial"
    groups    the groups of interchangeable respondents (or cells) of the
              linear programme
    iterations  interior-point iterations"""

    def __init__(self, side, lower, upper, slack, bounds, bounds_on, groups, iterations):
        self.side = side
        self.lower = float(lower)
        self.upper = float(upper)
        self.ratio = self.upper / self.lower if self.lower > 0 else math.inf
        self.slack = float(slack)
        self.bounds = (float(bounds[0]), float(bounds[1]))
        self.bounds_on = bounds_on
        self.groups = int(groups)
        self.iterations = int(iterations)

    def chosen_by(self) -> str:
        """How the bounds were chosen, as the report's "bounds chosen" line
        says it."""
        if self.side == "upper":
            found = f"the tightest max_weight the targets allow, {self.upper:.7g}"
        elif self.side == "lower":
            found = f"the tightest min_weight the targets allow, {self.lower:.7g}"
            if self.lower == 0:
                found += " (the targets leave some respondents no weight)"
        else:
            found = (f"the narrowest box the targets allow, [{self.lower:.7g}, {self.upper:.7g}], ratio "
                     f"{self.ratio:.7g}")
        return f"{found}, widened by tightest_slack {self.slack:g}"

    def as_dict(self) -> dict:
        """The fields as a dictionary."""
        return {"side": self.side, "lower": self.lower, "upper": self.upper, "ratio": self.ratio,
                "slack": self.slack, "bounds": self.bounds, "bounds_on": self.bounds_on,
                "groups": self.groups, "iterations": self.iterations}

    def __repr__(self) -> str:
        unit = "x initial weight" if self.bounds_on == "initial" else "x mean weight"
        return (f"<tallowmere.TightestBound {self.chosen_by()}: [{fmt(self.bounds[0])}, {fmt(self.bounds[1])}] "
                f"{unit}>")


def _number(value: Any, what: str) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        raise CalibrationInputError(f"{what} must be a number or \"tightest\", got {value!r}") from None


def request(bounds: Any, settings: dict, slack: Any) -> "tuple[Any, dict, TightestRequest | None]":
    """The bounds and settings with "tightest" taken out, and what was asked
    (None: nothing). The bounds returned stand in for the search's result in
    the checks made before it (a stand-in upper bound of 1e300)."""
    lo_t = hi_t = False
    if _is_tightest(bounds):
        lo_t = hi_t = True
        lo, hi = 0.0, math.inf
    elif isinstance(bounds, (tuple, list)) and len(bounds) == 2 and any(map(_is_tightest, bounds)):
        lo_t, hi_t = _is_tightest(bounds[0]), _is_tightest(bounds[1])
        lo = 0.0 if lo_t else _number(bounds[0], "the lower bound")
        hi = math.inf if hi_t else _number(bounds[1], "the upper bound")
    elif _is_tightest(settings.get("min_weight")) or _is_tightest(settings.get("max_weight")):
        if bounds is not None:
            raise TypeError("give the bounds either as bounds=(lo, hi) or as min_weight=/max_weight=, not both")
        settings = dict(settings)
        lo_given, hi_given = settings.pop("min_weight", 0.0), settings.pop("max_weight", math.inf)
        lo_t, hi_t = _is_tightest(lo_given), _is_tightest(hi_given)
        lo = 0.0 if lo_t else _number(lo_given, "min_weight")
        hi = math.inf if hi_t else _number(hi_given, "max_weight")
    else:
        if slack is not None:
            raise CalibrationInputError("tightest_slack= is for bounds found by \"tightest\" (bounds=\"tightest\", "
                                        "max_weight=\"tightest\" or min_weight=\"tightest\")")
        return bounds, settings, None
    slack = DEFAULT_SLACK if slack is None else _number(slack, "tightest_slack")
    if not (math.isfinite(slack) and slack >= 0):
        raise CalibrationInputError(f"tightest_slack must be a number >= 0, got {slack!r}")
    side = 3 if (lo_t and hi_t) else (1 if hi_t else 2)
    if side == 1 and not (math.isfinite(lo) and lo >= 0):
        raise CalibrationInputError(f"the lower bound kept beside a tightest upper bound must be a number >= 0, "
                                    f"got {lo!r}")
    if side == 2 and not hi > 0:
        raise CalibrationInputError(f"the upper bound kept beside a tightest lower bound must be > 0, got {hi!r}")
    stand_in = (0.0 if side == 3 else lo, _PLACEHOLDER_UPPER if side != 2 else hi)
    return stand_in, settings, TightestRequest(side, lo, hi, slack)


def groups_of(codes: "list[np.ndarray]", scale: np.ndarray, values: "list[np.ndarray]" = ()):
    """The groups of interchangeable rows: the distinct combinations of the
    codes (and values) among the rows of positive scale, with each group's
    codes, values and summed scale."""
    keep = scale > 0
    n = scale.size
    if not keep.all():
        codes = [c[keep] for c in codes]
        values = [v[keep] for v in values]
        scale = scale[keep]
    if scale.size == 0:
        raise CalibrationInputError("every initial weight is 0: there is nothing to bound")
    key = np.zeros(scale.size, dtype=np.int64)
    radix = 1
    mixed = True
    for c in codes:
        top = int(c.max(initial=-1)) + 2
        if radix * top >= 2 ** 62:
            mixed = False
            break
        key += (c.astype(np.int64) + 1) * radix
        radix *= top
    if mixed and not len(values):
        if radix <= 8 * max(n, 1):
            present = np.bincount(key, minlength=radix) > 0
            ids = np.flatnonzero(present)
            where = np.cumsum(present) - 1
            inverse = where[key]
        else:
            ids, inverse = np.unique(key, return_inverse=True)
        first = np.zeros(ids.size, dtype=np.int64)
        first[inverse[::-1]] = np.arange(scale.size - 1, -1, -1)
    else:
        table = np.column_stack([c.astype(np.float64) for c in codes] + [np.asarray(v, np.float64) for v in values])
        _, first, inverse = np.unique(table, axis=0, return_index=True, return_inverse=True)
        inverse = inverse.reshape(-1)
    sums = np.bincount(inverse, weights=scale, minlength=first.size)
    group_codes = [np.ascontiguousarray(c[first], dtype=np.int32) for c in codes]
    group_values = [np.ascontiguousarray(np.asarray(v, np.float64)[first]) for v in values]
    return group_codes, group_values, sums


def row_scale(initial: Any, counts: "np.ndarray | None", bounds_on: str) -> "tuple[np.ndarray, float]":
    """Each row's part of what the bounds are ratios to, and their total:
    on the initial weight the initial weights (of respondents or cells), on
    the mean the number of respondents (one per row, or the cells' counts),
    rows of initial weight 0 counting in the total only."""
    d = np.asarray(initial, dtype=np.float64)
    if bounds_on == "initial":
        return d, float(d.sum())
    n = np.ones(d.size) if counts is None else np.asarray(counts, dtype=np.float64)
    return np.where(d > 0, n, 0.0), float(n.sum())


def find(native_module: Any, req: TightestRequest, codes: "list[np.ndarray]", cat_counts: "list[int]",
         shares: "list[np.ndarray]", scale: np.ndarray, scale_total: float, bounds_on: str, to_caller: float,
         values: "list[np.ndarray]" = (), means: "list[float]" = ()) -> "tuple[float, float, TightestBound]":
    """The bounds to calibrate with (caller's units) and what was found.
    scale holds each row's part of what the bounds are ratios to (its count
    on the mean, its initial weight on the initial weight; 0 for a row whose
    weight stays 0), scale_total their sum over every row (respondents of
    weight 0 count in the mean weight); to_caller turns the module's ratios
    into the caller's units (on the initial weight: the returned total over
    the initial total)."""
    group_codes, group_values, sums = groups_of(codes, np.asarray(scale, dtype=np.float64), list(values))
    a = sums / float(scale_total)
    out = native_module._tightest_bound(req.side, group_codes, list(cat_counts),
                                        [np.asarray(s, dtype=np.float64) for s in shares], a, group_values,
                                        np.asarray(list(means), dtype=np.float64),
                                        req.fixed_lower / to_caller, req.fixed_upper / to_caller)
    status = int(out["status"])
    if status == 1:
        raise CalibrationInputError(_infeasible_text(native_module, req, group_codes, cat_counts, shares, a,
                                                     group_values, means, to_caller))
    if status != 0:
        raise CalibrationInputError(f"the tightest bound could not be found: {out['message']} (after "
                                    f"{out['iterations']} iterations)")
    lower, upper = float(out["lower"]) * to_caller, float(out["upper"]) * to_caller
    widen = 1.0 + req.slack
    if req.side == 1:
        lo, hi = req.fixed_lower, upper * widen
    elif req.side == 2:
        lo, hi = lower / widen, req.fixed_upper
    else:
        lo, hi = lower / widen, upper * widen
    if bounds_on != "initial":
        # On the mean weight the box must hold 1, which the slack may not
        # have room for when a bound is 1 itself.
        lo, hi = min(lo, 1.0), max(hi, 1.0)
    found = TightestBound(SIDES[req.side], lower, upper, req.slack, (lo, hi), bounds_on, sums.size,
                          out["iterations"])
    return lo, hi, found


def mark(result: Any, found: "TightestBound | None", respondents: bool) -> None:
    """The result says the bounds were chosen: `tightest`, the bounds
    chosen and how, and (for respondents, whose weights it holds) Kish's
    design effect of the initial weights and of the returned ones."""
    result.tightest = found
    if found is None:
        return
    result.bounds_chosen, result.bounds_chosen_by = found.bounds, found.chosen_by()
    if respondents:
        result.deff_before, result.deff_after = _kish(result._initial), _kish(result._values)


def _kish(values: Any) -> float:
    w = np.asarray(values, dtype=np.float64)
    return float(w.size * np.dot(w, w) / w.sum() ** 2)


def _infeasible_text(native_module, req, codes, cat_counts, shares, a, values, means, to_caller) -> str:
    if req.side == 1 and req.fixed_lower > 0 or req.side == 2 and math.isfinite(req.fixed_upper):
        # Is it the bound kept, or the targets themselves?
        free = native_module._tightest_bound(1, codes, list(cat_counts), [np.asarray(s, float) for s in shares], a,
                                             values, np.asarray(list(means), dtype=np.float64), 0.0, math.inf)
        if int(free["status"]) == 0:
            kept = (f"min_weight {fmt(req.fixed_lower)}" if req.side == 1 else f"max_weight {fmt(req.fixed_upper)}")
            return (f"no weights within the {kept} kept beside \"tightest\" meet the targets (without it the "
                    f"tightest max_weight would be {float(free['upper']) * to_caller:.7g})")
        return "the targets cannot be met by any weights, whatever the bounds"
    if req.side == 1:
        return "the targets cannot be met by any weights, whatever the bounds"
    free = native_module._tightest_bound(1, codes, list(cat_counts), [np.asarray(s, float) for s in shares], a,
                                         values, np.asarray(list(means), dtype=np.float64), 0.0, math.inf)
    if int(free["status"]) == 0:
        return ("the targets leave some group of respondents with no weight at all, so no lower bound above 0 "
                "exists: use max_weight=\"tightest\" alone")
    return "the targets cannot be met by any weights, whatever the bounds"
