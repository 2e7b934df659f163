"""`trim`: weights brought within limits after a calibration, as R survey
does it (trimWeights, and calibrate(trim=) on the g-weights), saying how far
every margin moved; or, with recalibrate=True, a calibration again within
those limits, so that the margins still hold."""

from __future__ import annotations

import math
import warnings as _warnings
from typing import Any, NamedTuple

import numpy as np

from ._checks import checked_weights
from ._columns import _module_of, as_column, as_float_array, frame_of
from ._errors import CalibrationInputError, CalibrationWarning
from ._format import fmt
from ._result import BOUND_SLACK, deff_line, report_text_of

# The passes strict=True makes at most: each pass shares out less than the
# one before (by the share of the weights inside that sit at a limit).
MAX_PASSES = 10000


def share_out(x: np.ndarray, mass: np.ndarray, lo: float, hi: float) -> "tuple[np.ndarray, int]":
    """One pass: the values x outside [lo, hi] set to the limit they passed,
    and what that cut (or added), sum of mass x (x - limit), shared out over
    the values that were inside in proportion to their mass (the same amount
    to each respondent's weight when mass counts respondents; in proportion
    to the initial weights when x are ratios to them). Returns the new
    values and how many were outside."""
    outside = (x < lo) | (x > hi)
    count = int(np.count_nonzero(outside))
    if count == 0:
        return x, 0
    inside = ~outside
    room = float(np.sum(mass[inside]))
    if not room > 0:
        raise CalibrationInputError(
            f"every weight is outside the limits [{fmt(lo)}, {fmt(hi)}]: none is left inside to share out "
            "what was cut")
    new = np.clip(x, lo, hi)
    new[inside] += float(np.sum(mass * (x - new))) / room
    return new, count


class Passes(NamedTuple):
    """What the passes of a trimming did."""

    count: int  # the passes that changed the values
    first: np.ndarray  # which values the first pass set to a limit


def share_out_until_inside(x: np.ndarray, mass: np.ndarray, lo: float, hi: float,
                           strict: bool) -> "tuple[np.ndarray, Passes]":
    """share_out once, or (strict) until no value is outside: the values and
    what the passes did."""
    if strict:
        mean = float(np.dot(mass, x) / np.sum(mass))
        if not lo <= mean <= hi:
            raise CalibrationInputError(
                f"strict=True cannot bring every weight within [{fmt(lo)}, {fmt(hi)}] keeping their total: "
                f"their mean (per respondent, or per unit of initial weight for g) is {fmt(mean)}")
    x = np.array(x, dtype=np.float64)  # the caller's values stay as they were
    first = (x < lo) | (x > hi)
    passes = 0
    while True:
        x, outside = share_out(x, mass, lo, hi)
        if outside == 0:
            return x, Passes(passes, first)
        passes += 1
        if not strict:
            return x, Passes(passes, first)
        if passes >= MAX_PASSES:
            _warnings.warn(f"trim(strict=True) stopped after {MAX_PASSES} passes with weights still outside "
                           "the limits", CalibrationWarning, stacklevel=3)
            return x, Passes(passes, first)


def kish(values: np.ndarray) -> float:
    """Kish's design effect n sum(w^2) / sum(w)^2 of the weights."""
    top = float(values.max()) if values.size else 0.0
    if not top > 0:
        return math.nan
    v = values / top
    return float(v.size * np.dot(v, v) / np.sum(v) ** 2)


def limits(lower: Any, upper: Any, what: str) -> "tuple[float, float]":
    lo = -math.inf if lower is None else float(lower)
    hi = math.inf if upper is None else float(upper)
    if math.isnan(lo) or math.isnan(hi) or lo > hi:
        raise CalibrationInputError(f"the {what} limits must be numbers with lower <= upper, got "
                                    f"[{lower}, {upper}]")
    if math.isinf(lo) and math.isinf(hi):
        raise CalibrationInputError(f"give at least one {what} limit (lower= or upper=, or g=(lo, hi))")
    return lo, hi


class Trimmed:
    """What `tallowmere.trim` returns.

    `weights` the weights after trimming (a Series aligned to the data for
    pandas and polars, else an array; for the result of calibrate_cells,
    `factors` instead, one per cell), `lower` and `upper` the limits,
    `on` ("weights" or "g": ratios to the initial weights), `strict`,
    `passes` (how many passes changed the weights), `trimmed` (the
    respondents the first pass set to a limit, R's "weights were
    trimmed"), `at_lower` and `at_upper` (the respondents at or beyond each
    limit), `outside` (those left beyond them), `deff_before` and
    `deff_after` (Kish's design effect of the calibrated and of the trimmed
    weights; None for cells, which do not hold the respondents' weights),
    `report` (per margin and category:
    the share under the calibrated weights (before), the target, the share
    after trimming (after) and after − target), `max_error` (the largest
    |after − target| of a share, a numeric total's relative to its target;
    NaN without targets) and, with recalibrate=True, `result` (the `Result`
    of the calibration within the limits, whose status says whether the
    margins hold) and `bounds`, `bounds_on` (the limits in its units)."""

    def __init__(self, *, out, values, limited, counts, lower, upper, on, strict, passes, deff_before,
                 deff_after, source=None, before=None, result=None, bounds=None, bounds_on=None):
        if isinstance(source, _cell_result()):
            self.factors = out
        else:
            self.weights = out
        self._values = values  # per respondent, or each cell's weight total
        self.lower, self.upper, self.on, self.strict = lower, upper, on, strict
        self.passes = passes.count
        self.trimmed = int(counts[passes.first].sum())  # the respondents the first pass set to a limit
        self.deff_before, self.deff_after = deff_before, deff_after
        self.result, self.bounds, self.bounds_on = result, bounds, bounds_on
        self._source = source
        self._cols = None if source is None else source._report_columns_of(before, values)
        self._numeric = 0 if source is None or source._numeric is None else len(source._numeric)
        self._report = None
        # `limited`: the values the limits apply to (weights, a cell's mean
        # weight, or ratios to the initial weights), `counts` the respondents each stands for.
        slack = BOUND_SLACK if result is not None else 0.0
        none = np.zeros(limited.size, bool)
        low = limited <= lower * (1 + slack) if math.isfinite(lower) else none
        high = limited >= upper * (1 - slack) if math.isfinite(upper) else none
        beyond = (limited < lower * (1 - slack)) | (limited > upper * (1 + slack))
        self.at_lower, self.at_upper = int(counts[low].sum()), int(counts[high].sum())
        self.outside = int(counts[beyond].sum())

    @property
    def report(self) -> Any:
        if self._cols is None:
            return None
        if self._report is None:
            self._report = frame_of(self._cols, self._source._backend)
        return self._report

    @property
    def max_error(self) -> float:
        if self._cols is None:
            return math.nan
        cols, shares = self._cols, len(self._cols["margin"]) - self._numeric
        errors = [abs(d) if i < shares else abs(d) / max(abs(t), 1e-300)
                  for i, (d, t) in enumerate(zip(cols["difference"], cols["target"]))]
        return max(errors, default=0.0)

    def _headline(self) -> str:
        unit = "x initial weight (g)" if self.on == "g" else "in the weights' units"
        box = f"[{fmt(self.lower)}, {fmt(self.upper)}] {unit}"
        if self.result is not None:
            r = self.result
            return (f"recalibrated within {box}, bounds [{fmt(self.bounds[0])}, {fmt(self.bounds[1])}] "
                    f"{'x initial weight' if self.bounds_on == 'initial' else 'x mean weight'}: "
                    f"{r.method_used} {r.status}, max error {r.max_error:.2e}")
        how = "once" if not self.strict else f"in {self.passes} pass{'es' if self.passes != 1 else ''}"
        return f"trimmed {how} to {box}, the total kept: {self.trimmed} set to a limit by the first pass"

    def _error_line(self) -> str:
        if self._cols is None:
            return "no targets to compare with: trim the Result of calibrate to see the margins move"
        return f"largest error after: {self.max_error:.3g} (of a share; of a numeric total, relative)"

    def _limits_line(self) -> str:
        left = f"{self.outside} left outside" if self.outside else "none left outside"
        return f"{self.at_lower} at or below the lower limit, {self.at_upper} at or above the upper; {left}"

    def short(self) -> str:
        """The limits, the largest error, the counts at each limit and Kish's
        design effect before and after, a line each."""
        return "\n".join([self._headline(), self._error_line(), self._limits_line(),
                          deff_line(self.deff_before, self.deff_after)])

    def summary(self) -> str:
        """The limits, the report, the largest error, the counts at each
        limit, the weights and Kish's design effect before and after."""
        lines = [self._headline(), ""]
        if self._cols is not None:
            lines += [report_text_of(self._cols, self._numeric), ""]
        lines += [self._error_line(), self._limits_line()]
        v = self._values
        if hasattr(self, "factors"):
            f = np.asarray(self.factors, dtype=float)
            lines.append(f"factors: {f.min():.6g} to {f.max():.6g} over {f.size} cells, "
                         f"weights total {fmt(float(v.sum()))}")
        else:
            lines.append(f"weights: {v.min():.6g} to {v.max():.6g}, total {fmt(float(v.sum()))}")
        lines.append(deff_line(self.deff_before, self.deff_after))
        if self.result is not None:
            lines += [f"warning: {x}" for x in self.result.warnings]
        return "\n".join(lines)

    def __repr__(self) -> str:
        return self.summary()

    def plot(self, file: Any = None) -> Any:
        """The picture of the calibration (Result.plot) for the trimmed
        weights: per margin the share under the calibrated weights, the
        target and the share after trimming; the trimmed weights' histogram
        with the limits marked. With recalibrate=True, the new calibration's.
        Saved to `file` when given."""
        if self.result is not None:
            return self.result.plot(file)
        source = self._source
        if source is None or hasattr(self, "factors"):
            raise NotImplementedError("the picture needs the respondents' weights and their targets: trim "
                                      "the Result of calibrate")
        import copy

        from ._plot import plot

        view = copy.copy(source)
        cols = self._cols
        view._report_columns = lambda: cols
        view._values = self._values
        mean = float(np.mean(self._values))
        view.bounds = (max(self.lower, 0.0), self.upper) if self.on == "g" else \
            (max(self.lower, 0.0) / mean, self.upper / mean)
        view.bounds_on = "initial" if self.on == "g" else "mean"
        view.method_used = f"{source.method_used}, then trimmed"
        view.max_error = self.max_error
        view.deff_before, view.deff_after = self.deff_before, self.deff_after
        return plot(view, file)


def _cell_result() -> type:
    from ._cells import CellResult
    return CellResult


def _plain(weights: Any) -> "tuple[np.ndarray, Any]":
    """The caller's weights as float64 and a function giving values back in
    their kind of container (a pandas or polars Series keeps its index and name)."""
    mod = _module_of(weights)
    w = checked_weights(as_float_array(weights).reshape(-1), "the weights", plural=True, where="at position")
    if mod == "pandas" and hasattr(weights, "index"):
        import pandas as pd
        return w, lambda v: pd.Series(v, index=weights.index, name=weights.name)
    if mod == "polars" and hasattr(weights, "name"):
        import polars as pl
        return w, lambda v: pl.Series(weights.name, v)
    return w, lambda v: v


def trim(weights: Any, lower: "float | None" = None, upper: "float | None" = None, *, g: Any = None,
         strict: bool = False, initial: Any = None, recalibrate: bool = False, method: Any = None,
         **settings: Any) -> Trimmed:
    """Weights brought within limits after a calibration.

    weights  the `Result` of calibrate or calibrate_cells (then the report
             says how far every margin moved), or the weights themselves
             (an array or Series).
    lower, upper  limits in the weights' own units (None: no limit), as R
             survey's trimWeights(design, lower=, upper=): a weight beyond a
             limit is set to it, and the amount cut (or added) is shared out
             equally, the same amount to every weight that was inside, so the
             total is kept. Once, as R does by default; strict=True repeats
             it until no weight is outside (R's strict=TRUE). The margins
             those weights give then miss their targets by what the report
             shows.
    g        (lo, hi) instead: limits on the g-weights, each weight's ratio
             to its initial weight, as R survey's calibrate(..., trim=c(lo,
             hi)) applies them after the fit: a ratio beyond a limit is set
             to it and the amount cut shared out over the others in
             proportion to their initial weights. The initial weights are the
             Result's, or initial= beside plain weights. R applies this to
             raking and logit fits and to linear ones with bounds, and
             ignores it for a linear fit without bounds; here it is the same
             rule whatever the method.
    recalibrate  instead of cutting weights, calibrate again with the
             Result's data, targets, method and settings within the limits,
             enforced (bounds_mode 1): lower/upper become bounds on the mean
             weight (divided by the mean weight, total / n), g bounds on the
             initial weight (bounds_on="initial"). The margins then hold, or
             the status says that they cannot within those limits. method=
             and settings= change the method and the module's settings of
             that calibration.

    Replicate weights (replicates=) are left as they were by trimming;
    recalibrate=True calibrates them again within the same limits.

    From calibrate_cells (and so the DuckDB and Spark engines), g trims each
    cell's factor with the cell's initial weight sum, exact; lower/upper
    trim every respondent at its cell's mean weight, which is its weight
    when the initial weights are equal inside each cell; recalibrate=True
    bounds each cell's mean weight. The new factors are the cells'; an
    engine writes weights within the limits when called again with the
    `bounds` and `bounds_on` that recalibrate=True reports.

    Returns a `Trimmed`."""
    from ._result import Result

    if g is not None:
        if lower is not None or upper is not None:
            raise CalibrationInputError("give either lower=/upper= (the weights' units) or g=(lo, hi) "
                                        "(ratios to the initial weights), not both")
        try:
            lo, hi = g
        except (TypeError, ValueError):
            raise CalibrationInputError(f"g= takes (lo, hi), got {g!r}") from None
        lo, hi = limits(lo, hi, "g")
        on = "g"
    else:
        lo, hi = limits(lower, upper, "weight")
        on = "weights"
    if (method is not None or settings) and not recalibrate:
        raise CalibrationInputError("method= and the settings are for recalibrate=True")
    if not isinstance(weights, Result):
        if recalibrate:
            raise CalibrationInputError("recalibrate=True needs the Result of calibrate (its data and "
                                        "targets), not the weights alone")
        return _trim_plain(weights, lo, hi, on, strict, initial)
    if initial is not None:
        raise CalibrationInputError("initial= is for plain weights; a Result holds its initial weights")
    if recalibrate:
        return _recalibrated(weights, lo, hi, on, method, settings)
    if isinstance(weights, _cell_result()):
        return _trim_cells(weights, lo, hi, on, strict)
    if weights._clusters is not None:
        raise CalibrationInputError("a clustered calibration is trimmed with recalibrate=True: the units "
                                    "of a cluster share one factor, which trimming each weight would break")
    w, d = weights._values, np.asarray(weights._initial, dtype=np.float64)
    new, passes, limited = _trim_values(w, d, lo, hi, on, strict)
    return Trimmed(out=as_column(weights._table, new, "weight"), values=new, limited=limited,
                   counts=np.ones(new.size, np.int64), lower=lo, upper=hi, on=on, strict=strict, passes=passes,
                   deff_before=kish(w), deff_after=kish(new), source=weights, before=w)


def _trim_values(w: np.ndarray, d: "np.ndarray | None", lo: float, hi: float, on: str,
                 strict: bool) -> "tuple[np.ndarray, Passes, np.ndarray]":
    """The respondents' weights trimmed, what the passes did, and the values
    the limits apply to (the weights, or their ratios to d, 1 where d is 0)."""
    if on == "weights":
        new, passes = share_out_until_inside(w, np.ones_like(w), lo, hi, strict)
        return new, passes, new
    g = np.divide(w, d, out=np.ones_like(w), where=d > 0)
    new, passes = share_out_until_inside(g, d, lo, hi, strict)
    return np.where(d > 0, d * new, w), passes, new


def _trim_plain(weights: Any, lo: float, hi: float, on: str, strict: bool, initial: Any) -> Trimmed:
    w, container = _plain(weights)
    d = None
    if on == "g":
        if initial is None:
            raise CalibrationInputError("g= on plain weights needs their initial weights: initial=")
        d = checked_weights(as_float_array(initial).reshape(-1), "the initial weights", plural=True,
                            where="at position")
        if d.size != w.size:
            raise CalibrationInputError(f"the initial weights have {d.size} values for {w.size} weights")
    elif initial is not None:
        raise CalibrationInputError("initial= is for g=(lo, hi)")
    new, passes, limited = _trim_values(w, d, lo, hi, on, strict)
    return Trimmed(out=container(new), values=new, limited=limited, counts=np.ones(new.size, np.int64),
                   lower=lo, upper=hi, on=on, strict=strict, passes=passes, deff_before=kish(w),
                   deff_after=kish(new))


def _trim_cells(result: Any, lo: float, hi: float, on: str, strict: bool) -> Trimmed:
    """Cells: g on each cell's factor with its initial weight sum as mass;
    weight limits on each cell's mean weight with its respondents as mass."""
    if result._numeric is not None:
        raise CalibrationInputError("with numeric totals a cell's weights vary with their values: trim the "
                                    "respondents' weights (initial weight x (alpha + x . beta)), or "
                                    "recalibrate=True")
    counts, masses, values = result._counts, result._initial, result._values
    f = np.asarray(result._factor_values, dtype=np.float64)
    if on == "g":
        new_f, passes = share_out_until_inside(f, masses, lo, hi, strict)
        new_values, limited = masses * new_f, new_f
    else:
        mean = values / counts
        limited, passes = share_out_until_inside(mean, counts.astype(np.float64), lo, hi, strict)
        new_values = limited * counts
        raised = (masses <= 0) & (new_values > 0)
        if raised.any():
            raise CalibrationInputError(f"{int(raised.sum())} cells of initial weight 0 would take weight: "
                                        "a factor cannot carry it")
        new_f = np.divide(new_values, masses, out=f.copy(), where=masses > 0)
    return Trimmed(out=as_column(result._table, new_f, "factor"), values=new_values, limited=limited,
                   counts=counts, lower=lo, upper=hi, on=on, strict=strict, passes=passes,
                   deff_before=None, deff_after=None, source=result, before=values)


def _recalibrated(result: Any, lo: float, hi: float, on: str, method: Any, settings: dict) -> Trimmed:
    """The Result's calibration again, with the limits as enforced bounds."""
    function, call = result._call
    kwargs = dict(call)
    kwargs.pop("tightest_slack", None)  # the limits replace any "tightest" bound
    given = dict(kwargs.pop("settings"))
    for key in ("min_weight", "max_weight", "bounds_mode"):
        given.pop(key, None)
    given.update(settings)
    if method is not None:
        kwargs["method"] = method
    if on == "g":
        bounds, bounds_on = (max(lo, 0.0), hi), "initial"
        by = "trim's g limits"
    else:
        mean = float(result.total) / result.n
        bounds, bounds_on = (max(lo, 0.0) / mean, hi / mean), "mean"
        by = f"trim's limits [{fmt(lo)}, {fmt(hi)}] over the mean weight {mean:.6g}"
    kwargs.update(bounds=bounds, bounds_on=bounds_on)
    first = kwargs.pop("data" if "data" in kwargs else "cells")
    targets = kwargs.pop("targets")
    again = function(first, targets, **kwargs, **given)
    cells = isinstance(result, _cell_result())
    again.bounds_chosen, again.bounds_chosen_by = bounds, by
    if cells:
        limited = again._relative() if on == "g" else again._values / again._counts
        counts, out = again._counts, again.factors
        deffs = (None, None)  # the cells do not hold the respondents' weights
    else:
        limited = again._relative() if on == "g" else again._values
        counts, out = np.ones(again.n, np.int64), again.weights
        deffs = (kish(result._values), kish(again._values))
    again.deff_before, again.deff_after = deffs
    return Trimmed(out=out, values=again._values, limited=limited, counts=counts, lower=lo, upper=hi, on=on,
                   strict=False, passes=Passes(0, np.zeros(counts.size, bool)), deff_before=deffs[0],
                   deff_after=deffs[1], source=result, before=result._values, result=again, bounds=bounds,
                   bounds_on=bounds_on)
