"""What `calibrate` returns: the weights on the caller's scale and in the
caller's kind of container, the outcome by name, the per-category report,
design effects, a summary and a picture."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from ._columns import frame_of
from ._diagnose import valid_shares
from ._enums import Method, Status
from ._joint import label_text, margin_text
from ._format import fmt

# Relative distance to a bound at which a weight counts as on it: the methods
# that clamp put a weight on its bound to about 1e-9, and the report prints 4 digits.
BOUND_SLACK = 1e-6

REPORT_COLUMNS = ("margin", "category", "respondents", "before", "target", "after", "difference")


@dataclass(frozen=True)
class DesignEffect:
    """Design effects of the calibrated weights."""

    kish: float  # Kish's design effect n Σw² / (Σw)², from the weights alone
    henry_valliant: float  # Henry–Valliant design effect for the outcome; NaN without one
    effective_sample_size: float  # n / kish
    effective_sample_size_outcome: float  # n / henry_valliant; NaN without an outcome
    rank_deficient: bool  # the margins' dummies were singular (then henry_valliant = kish)
    message: str  # the module's note, empty when there is none


def _text_table(rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    out = []
    for r in rows:
        cells = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))]
        out.append("  ".join(cells).rstrip())
    return "\n".join(out)


def report_rows_of(cols: dict, numeric: int) -> "list[list[str]]":
    """The rows of the report's columns as printed; the last `numeric` rows
    are numeric totals or means, written with six significant digits."""
    rows = []
    shares = len(cols["margin"]) - numeric
    for i in range(len(cols["margin"])):
        f = ".4f" if i < shares else ".6g"
        rows.append([cols["margin"][i], cols["category"][i], str(cols["respondents"][i]),
                     f"{cols['before'][i]:{f}}", f"{cols['target'][i]:{f}}",
                     f"{cols['after'][i]:{f}}", f"{cols['difference'][i]:+.2e}"])
    return rows


def report_text_of(cols: dict, numeric: int) -> str:
    """The report's columns as a text table."""
    return _text_table([list(REPORT_COLUMNS)] + report_rows_of(cols, numeric), right={2, 3, 4, 5, 6})


class Result:
    """Outcome of `tallowmere.calibrate`.

    Attributes: `weights` (a Series aligned to the data for pandas and
    polars, else an array), `status` (a `Status`), `converged`,
    `method_used` (the name of the method that produced the weights),
    `iterations`, `max_error`, `message`, `native` (the compiled module's
    full result dictionary), `warnings` and `diagnosis` (sentences saying
    why the targets were missed, when they were), `bounds` (in units of the
    mean weight, or ratios to each initial weight when `bounds_on` is
    "initial"), `total` (the sum of the weights; called with a column,
    `result.total(y)`, the weighted total of y with its standard error) and
    `design` (the sampling design of the standard errors). When a step
    chose the bounds for the caller (trim(..., recalibrate=True), for
    instance), `bounds_chosen` holds them (lo, hi) in the units of `bounds`
    with `bounds_chosen_by` saying how, and `deff_before` and `deff_after`
    Kish's design effect before that step and after it; all None
    otherwise, and printed by summary() when set. `mean(y)` gives
    the weighted mean, or the proportions of a category column, with its
    standard error. With max_deff=, `deff_target` (the design effect
    reached, the ceiling's multiplier, and the smallest design effect when
    the ceiling is out of reach). With replicates=, `replicate_weights` (a frame of the
    calibrated replicate weights under the caller's column names and index)
    and `replicates` (each replicate's status, message and error, and the
    variance settings)."""

    def __init__(self, *, weights, values, initial, status, native, method, margins, encoded,
                 bounds, total, backend, table, warnings, diagnosis, native_module, numeric=None,
                 bounds_on="mean", replicates=None, design=None, clusters=None, deff_target=None):
        self.weights = weights
        self.status = Status.of(status)
        self.native = native
        self.method = method
        self.method_used = _method_name(int(native.get("algorithm_used", 0)))
        self.iterations = int(native.get("iterations", 0))
        self.max_error = float(native.get("max_error", math.nan))
        self.message = str(native.get("message", ""))
        self.bounds = bounds
        self.bounds_on = bounds_on
        self.total = WeightTotal(total, self)
        self.warnings = warnings
        self.diagnosis = diagnosis
        self._values = values
        self._initial = initial
        self._margins = margins
        self._encoded = encoded
        self._backend = backend
        self._table = table
        self._native_module = native_module
        self._numeric = numeric
        self._report = None
        self.design = design  # the sampling design of the standard errors (a _design.Design)
        self._clusters = clusters  # each unit's cluster index with cluster=, else None
        self._aux = None
        self.replicates = replicates
        self._replicate_weights = None
        self.bounds_chosen = None  # (lo, hi) a step chose, in the units of `bounds`
        self.bounds_chosen_by = None  # how they were chosen, a phrase
        self.deff_before = None  # Kish's design effect before that step
        self.deff_after = None  # and after it
        self.deff_target = deff_target  # a _deff_target.DeffTarget with max_deff=, else None

    @property
    def replicate_weights(self) -> Any:
        """The calibrated replicate weights (None without replicates=): a
        frame of the caller's library with the caller's column names, on the
        data's index for pandas."""
        if self.replicates is None:
            return None
        if self._replicate_weights is None:
            from ._replicates import frame_of
            self._replicate_weights = frame_of(self._table, self.replicates)
        return self._replicate_weights

    @property
    def converged(self) -> bool:
        return self.status == Status.CONVERGED

    @property
    def n(self) -> int:
        return int(self._values.size)

    # --- the report

    def _report_columns(self) -> dict:
        return self._report_columns_of(self._initial, self._values)

    def _report_columns_of(self, first: np.ndarray, second: np.ndarray) -> dict:
        """The report's columns comparing the weights `first` ("before") with
        `second` ("after"), one per row of the data (per cell for cells)."""
        cols: dict[str, list] = {name: [] for name in REPORT_COLUMNS}
        for name, labels, t, enc in zip(self._margins.names, self._margins.labels,
                                        self._margins.shares, self._encoded):
            before = valid_shares(first, enc.codes, len(labels))
            after = valid_shares(second, enc.codes, len(labels))
            for j, label in enumerate(labels):
                cols["margin"].append(margin_text(name))
                cols["category"].append(label_text(name, label))
                cols["respondents"].append(int(enc.respondents[j]))
                cols["before"].append(float(before[j]))
                cols["target"].append(float(t[j]))
                cols["after"].append(float(after[j]))
                cols["difference"].append(float(after[j] - t[j]))
        # A numeric auxiliary: its total (or mean, as it was given) under the
        # initial weights brought to the returned total, the target and
        # under the returned weights.
        numeric = self._numeric
        if numeric is not None:
            w0 = np.asarray(first, dtype=np.float64)
            w = second
            total = float(np.sum(w))
            for name, kind, x, m in zip(numeric.names, numeric.kinds, numeric.columns, numeric.means):
                before = float(np.dot(w0, x) / np.sum(w0))
                after = float(np.dot(w, x) / total)
                scale = total if kind == "total" else 1.0
                cols["margin"].append(str(name))
                cols["category"].append(kind)
                cols["respondents"].append(int(x.size))
                cols["before"].append(before * scale)
                cols["target"].append(m * scale)
                cols["after"].append(after * scale)
                cols["difference"].append((after - m) * scale)
        return cols

    @property
    def report(self) -> Any:
        """One row per margin and category: respondents, the weighted share
        before calibration, the target, the share after and the difference
        (after − target). Shares count the respondents with a valid value in
        that margin. A numeric auxiliary has one row (category "total" or
        "mean", as its target was given) with its total or mean under the
        initial weights brought to the returned total, the target, and under
        the returned weights. A frame of the caller's library."""
        if self._report is None:
            self._report = frame_of(self._report_columns(), self._backend)
        return self._report

    def _report_rows(self) -> list[list[str]]:
        """The report's rows as printed: shares to 4 decimals, a numeric
        auxiliary's total or mean to 6 significant digits."""
        return report_rows_of(self._report_columns(), len(self._numeric) if self._numeric is not None else 0)

    def report_text(self) -> str:
        """The report as a text table, one line per margin and category."""
        return _text_table([list(REPORT_COLUMNS)] + self._report_rows(), right={2, 3, 4, 5, 6})

    # --- bounds and design effects

    def _relative(self) -> np.ndarray:
        """The weights in the units of their bounds: of their mean, or ratios
        to their initial weights (1 where the initial weight is 0)."""
        w = self._values
        if self.bounds_on == "initial":
            d = np.asarray(self._initial, dtype=float)
            return np.divide(w, d, out=np.ones_like(w, dtype=float), where=d > 0)
        top = float(w.max()) if w.size else 0.0
        if not top > 0:
            return w
        return (w / top) * (self.n / float(np.sum(w / top)))

    def bound_counts(self) -> tuple[int, int]:
        """Weights at (or beyond) the lower and the upper bound; a weight
        within BOUND_SLACK (relative) of a bound is on it, as the methods
        that clamp reach a bound only to their own precision."""
        lo, hi = self.bounds
        rel = self._relative()
        at_lo = int(np.count_nonzero(rel <= lo * (1 + BOUND_SLACK))) if lo > 0 else 0
        at_hi = int(np.count_nonzero(rel >= hi * (1 - BOUND_SLACK))) if math.isfinite(hi) else 0
        return at_lo, at_hi

    def design_effect(self, outcome: Any = None) -> DesignEffect:
        """Kish's design effect of the weights and, given an outcome (a column
        name of the data or an array of one value per respondent), the
        Henry–Valliant design effect, which credits what the calibration
        margins explain of it (a respondent missing in a margin takes no
        part in that margin's regressors, as in the calibration)."""
        w = self._values
        if outcome is None:
            res = self._native_module._design_effect(w)
        else:
            y = self._outcome(outcome)
            codes, counts = self._design_codes()
            res = self._native_module._design_effect(w, y, codes, counts, len(counts))
        kish = float(res["deff_K"])
        hv = float(res["deff_H"])
        return DesignEffect(kish, hv, self.n / kish, self.n / hv if hv > 0 else math.nan,
                            bool(res["rank_def"]), str(res["message"]))

    def _outcome(self, outcome: Any) -> np.ndarray:
        from ._checks import outcome_values

        return outcome_values(self._table, outcome, self.n)

    def _design_codes(self) -> tuple[np.ndarray, np.ndarray]:
        cols, counts = [], []
        for labels, enc in zip(self._margins.labels, self._encoded):
            if len(labels) >= 2:
                cols.append(enc.codes)
                counts.append(len(labels))
        if not cols:
            return np.zeros((self.n, 0), dtype=np.int32), np.zeros(0, dtype=np.int32)
        return np.ascontiguousarray(np.stack(cols, axis=1)), np.array(counts, dtype=np.int32)

    # --- estimates

    def mean(self, y: Any, by: "str | None" = None, *, na_rm: bool = False, level: float = 0.95,
             deff: "bool | str" = True) -> Any:
        """The weighted mean of y (a column name or one value per respondent)
        with its standard error under the design and the calibration, as R
        survey's svymean on a calibrate()d design: an `Estimate` (.estimate,
        .se, .ci(level), .deff). A category column gives the proportion of
        each category, and by= (a column) one row per domain: then a frame
        with the estimate, se, the confidence interval at `level`, deff and
        the respondents. Missing values of y are refused unless na_rm=True,
        which estimates over the respondents with a value. The design effect
        is against simple random sampling without replacement from a
        population of the weights' total (the domain's, in a domain), which
        needs weights that add up to the population; deff="replace" compares
        with sampling with replacement, whatever the weights' scale (R's
        deff=TRUE and deff="replace")."""
        from ._estimates import estimates

        return estimates(self, "mean", y, by, na_rm, level, deff=deff)

    def _auxiliaries(self):
        if self._aux is None:
            from ._linearise import auxiliaries_of

            self._aux = auxiliaries_of(self._margins, self._encoded, self._numeric, self._initial,
                                       self._clusters)
        return self._aux

    # --- text

    def _headline(self) -> str:
        return (f"{self.method_used} {self.status}: {self.iterations} iterations, "
                f"max error {self.max_error:.2e}")

    def _weights_line(self) -> str:
        w = self._values
        return (f"weights: {w.min():.4g} to {w.max():.4g}, mean {w.mean():.4g}, "
                f"total {fmt(float(w.sum()))} (n = {self.n})")

    # The tightest bounds found for the call (a _tightest.TightestBound), or
    # None when the bounds were given.
    tightest = None

    def _bounds_line(self) -> str:
        lo, hi = self.bounds
        if lo <= 0 and math.isinf(hi):
            return "bounds: none"
        at_lo, at_hi = self.bound_counts()
        parts = []
        rel = self._relative()
        if lo > 0:
            parts.append(f"{at_lo} at or below min_weight {fmt(lo)}" if at_lo else
                         f"min_weight {fmt(lo)} does not bind (smallest {float(rel.min()):.4g})")
        if math.isfinite(hi):
            parts.append(f"{at_hi} at or above max_weight {fmt(hi)}" if at_hi else
                         f"max_weight {fmt(hi)} does not bind (largest {float(rel.max()):.4g})")
        unit = "x initial weight" if self.bounds_on == "initial" else "x mean weight"
        return f"bounds [{fmt(lo)}, {fmt(hi)}] {unit}: " + ", ".join(parts)

    def _chosen_lines(self) -> "list[str]":
        """The bounds a step chose and the design effect before and after it,
        for the ones that are set."""
        lines = []
        if self.bounds_chosen is not None:
            lo, hi = self.bounds_chosen
            unit = "x initial weight" if self.bounds_on == "initial" else "x mean weight"
            how = f" ({self.bounds_chosen_by})" if self.bounds_chosen_by else ""
            lines.append(f"bounds chosen: [{fmt(lo)}, {fmt(hi)}] {unit}{how}")
        if self.deff_before is not None or self.deff_after is not None:
            lines.append(deff_line(self.deff_before, self.deff_after))
        return lines

    def summary(self) -> str:
        """The outcome, the report table, the weights and their bounds, Kish's
        design effect, the design-based one of a named design (strata=,
        psu=, fpc=), and every warning."""
        deff = self.design_effect()
        lines = [self._headline(), "", self.report_text(), "", self._weights_line(), self._bounds_line(),
                 *self._chosen_lines(),
                 f"design effect (Kish): {deff.kish:.4f}, effective sample size {deff.effective_sample_size:.1f}"]
        if self.deff_target is not None:
            lines.append(self.deff_target.line())
        if self.design is not None and self.design.named:
            lines.append(self._design_line())
        if self.replicates is not None:
            lines.append(self.replicates.summary())
        lines += [f"warning: {w}" for w in self.warnings]
        return "\n".join(lines)

    def _design_line(self) -> str:
        """The design-based design effect of the named design, with the
        estimates it describes."""
        from ._estimates import design_effects_before
        from ._errors import CalibrationInputError

        head = f"design effect of the design ({self.design.describe()})"
        try:
            effects = [(label, e) for label, e in design_effects_before(self) if math.isfinite(e)]
        except CalibrationInputError as exc:
            return f"{head}: not estimable, {exc}"
        if not effects:
            return f"{head}: no estimate to describe it"
        if self._numeric is not None and len(self._numeric):
            shown = ", ".join(f"{label} {e:.4f}" for label, e in effects)
            return (f"{head}, under the initial weights: {shown} (the calibration fixes these; "
                    "result.mean(y).deff gives an outcome's)")
        lo = min(effects, key=lambda t: t[1])
        hi = max(effects, key=lambda t: t[1])
        return (f"{head}, under the initial weights, of the target categories' shares: {lo[1]:.4f} ({lo[0]}) "
                f"to {hi[1]:.4f} ({hi[0]}) (the calibration fixes these; result.mean(y).deff gives an outcome's)")

    def __repr__(self) -> str:
        w = self._values
        return (f"<tallowmere.Result {self._headline()}; {self.n} weights {w.min():.4g} to "
                f"{w.max():.4g}, total {fmt(float(w.sum()))}"
                + (f"; {len(self.warnings)} warning(s)" if self.warnings else "") + ">")

    def _repr_html_(self) -> str:
        from ._html import result_html

        return result_html(self)

    # --- pictures

    def plot(self, file: Any = None) -> Any:
        """A matplotlib figure: per margin, bars of the share before, the
        target and the share after; and a histogram of the weights with the
        bounds marked. Saved to `file` when given. Needs matplotlib
        (`pip install tallowmere[plot]`)."""
        from ._plot import plot

        return plot(self, file)


class WeightTotal(float):
    """`Result.total`: the sum of the weights, a float, which called as
    result.total(y, by=None, *, na_rm=False, level=0.95, deff=True) gives the weighted
    total of y with its standard error, as `Result.mean` (R survey's
    svytotal); a category column gives the estimated count of each
    category."""

    def __new__(cls, value: float, result: "Result"):
        out = super().__new__(cls, value)
        out._result = result
        return out

    def __call__(self, y: Any, by: "str | None" = None, *, na_rm: bool = False, level: float = 0.95,
                 deff: "bool | str" = True) -> Any:
        from ._estimates import estimates

        return estimates(self._result, "total", y, by, na_rm, level, deff=deff)

    def __reduce__(self):
        return (float, (float(self),))


def deff_line(before: "float | None", after: "float | None") -> str:
    """Kish's design effect before and after a step, either may be unknown."""
    def text(x):
        return "unknown" if x is None or not math.isfinite(x) else f"{x:.4f}"
    return f"design effect (Kish): {text(before)} before, {text(after)} after"


def _method_name(code: int) -> str:
    try:
        return str(Method(code))
    except ValueError:
        return str(code)
