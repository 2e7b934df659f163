"""`calibrate_cells`: calibration from cells a caller (or an engine) has
already aggregated — one row per combination of categories with its number of
respondents and the sum of their initial weights — returning one factor per
cell: every respondent's weight is its initial weight times its cell's factor."""

from __future__ import annotations

import math
import warnings as _warnings
from typing import Any

import numpy as np

from . import _native, _numeric
from ._checks import (bound_units, cell_counts, cell_masses, check_bounds_on, check_total, encode_margins,
                      method_and_bounds, native_bounds)
from ._columns import Encoded, Table, as_column, backend_of
from ._enums import Method, Status
from ._errors import CalibrationInputError, CalibrationWarning
from ._joint import all_columns
from ._result import BOUND_SLACK, Result
from ._scale import scaled, weight_total
from ._targets import fmt, parse


class CellResult(Result):
    """Outcome of `tallowmere.calibrate_cells`: a `Result` whose `factors`
    (one per cell, a Series aligned to the frame for pandas and polars, else
    an array) take the place of `weights`. The weight of a respondent is its
    initial weight times the factor of its cell; with equal initial weights
    the factor is the weight itself. `n` is the number of respondents the
    cells hold; the report counts them, not the cells."""

    def __init__(self, *, factors, factor_values, counts, **kwargs):
        super().__init__(weights=None, **kwargs)
        del self.weights
        self.factors = factors
        self._factor_values = factor_values
        self._counts = counts

    @property
    def n(self) -> int:
        return int(self._counts.sum())

    @property
    def cells(self) -> int:
        return int(self._counts.size)

    def _relative(self) -> np.ndarray:
        """The mean weight of each cell in units of the respondents' mean
        weight, or (bounds on the initial weight) each cell's factor, the
        ratio of its weights to their initial weights."""
        if self.bounds_on == "initial":
            return super()._relative()
        v = self._values
        top = float(v.max()) if v.size else 0.0
        if not top > 0:
            return v
        return (v / top) / self._counts * (self.n / float(np.sum(v / top)))

    def bound_counts(self) -> tuple[int, int]:
        """Respondents whose cell's mean weight is at (or beyond) the lower and
        the upper bound."""
        lo, hi = self.bounds
        mean = self._relative()
        at_lo = int(self._counts[mean <= lo * (1 + BOUND_SLACK)].sum()) if lo > 0 else 0
        at_hi = int(self._counts[mean >= hi * (1 - BOUND_SLACK)].sum()) if math.isfinite(hi) else 0
        return at_lo, at_hi

    def design_effect(self, outcome: Any = None):
        raise NotImplementedError(
            "design effects need every respondent's weight: compute them on the weights the factors give "
            "(initial weight x factor of the cell)")

    def _weights_line(self) -> str:
        f = self._factor_values
        return (f"factors: {f.min():.4g} to {f.max():.4g} over {self.cells} cells; weights total "
                f"{fmt(float(self._values.sum()))} (n = {self.n})")

    def summary(self) -> str:
        lines = [self._headline(), "", self.report_text(), "", self._weights_line(), self._bounds_line()]
        lines += [f"warning: {w}" for w in self.warnings]
        return "\n".join(lines)

    def __repr__(self) -> str:
        f = self._factor_values
        return (f"<tallowmere.CellResult {self._headline()}; {self.cells} cells, {self.n} respondents, "
                f"factors {f.min():.4g} to {f.max():.4g}"
                + (f"; {len(self.warnings)} warning(s)" if self.warnings else "") + ">")


def calibrate_cells(cells: Any, targets: Any, *, count: str = "n", weights: "str | None" = "w",
                    method: "str | int | Method" = "auto", bounds: Any = None, bounds_on: str = "mean",
                    total: "float | None" = None, verbose: "bool | int" = False, normalize: bool = False,
                    **settings: Any) -> CellResult:
    """Calibrate from cells instead of respondents.

    cells    a data frame (pandas, polars, pyarrow, or a mapping of column to
             array) with one row per cell: the category columns the targets
             name (a missing value leaves the cell out of that margin), the
             number of respondents in `count` and the sum of their initial
             weights in `weights` (None: equal initial weights, the sums are
             the counts). Rows with the same categories are one cell.
    targets, method, bounds, total, verbose, normalize and the settings as in
             `tallowmere.calibrate`; bounds apply to the mean weight of each
             cell (its respondents share its factor), or with
             bounds_on="initial" to the factor itself (w / d of each of its
             respondents), which is then exact, whatever the initial
             weights inside a cell.

    Returns a `CellResult` whose `factors` give every respondent's weight as
    initial weight x factor of its cell; those weights sum to `total`
    (default: the population of count targets, else the sum of the initial
    weights). Raises CalibrationInputError for cells, targets or settings
    that cannot be calibrated."""
    native_module = _native.load()
    table = Table(cells)
    _numeric.refuse_in(targets, "calibrate_cells")
    margins = parse(targets, normalize)
    bounds_on = check_bounds_on(bounds_on)
    method, settings, lo, hi = method_and_bounds(method, bounds, settings, bounds_on)
    if table.n == 0:
        raise CalibrationInputError("the cells are empty")
    counts = cell_counts(table, count)
    masses = cell_masses(table, weights, counts)
    m_in = scaled(masses)
    columns = all_columns(margins.names)
    if count in columns or (weights is not None and weights in columns):
        raise CalibrationInputError("the count and weight columns cannot be target columns")
    encoded = encode_margins(table, margins, masses, counts)
    # Respondents, not cells, per category.
    encoded = [Encoded(e.codes, np.bincount(e.codes[e.codes >= 0], weights=counts[e.codes >= 0],
                                            minlength=len(labels)).astype(np.int64), e.unknown,
                       int(counts[e.codes < 0].sum()))
               for e, labels in zip(encoded, margins.labels)]
    total = check_total(total)
    if total is None:
        total = margins.population if margins.counts else weight_total(masses)
    native_lo, native_hi = native_bounds(lo, hi, bounds_on, weight_total(masses), total)

    level, params = _native.params_of(settings, method, native_lo, native_hi, bounds, verbose, bounds_on)
    codes = [e.codes for e in encoded]
    cat_counts = [len(labels) for labels in margins.labels]
    args = (len(codes), codes, counts, m_in, cat_counts, margins.shares, params)
    status, f, native = _native.run(native_module.calibrate_cells, args, level,
                                    "calibrating %d cells of %d respondents on %d margins with %s",
                                    counts.size, int(counts.sum()), len(codes), method)
    _native.raise_if_refused(status, native)
    f = f * (total / float(np.dot(masses, f)))
    values = masses * f  # calibrated weight total of each cell

    notes = list(margins.notes)
    if status != Status.CONVERGED:
        notes.append(f"the targets were not met ({Status.of(status)}): {native.get('message', '')}")
    violated = int(native.get("n_bounds_violated", 0))
    if violated > 0:
        what = "factor" if bounds_on == "initial" else "mean weight"
        notes.append(f"{violated} respondents are in cells whose {what} lies outside the bounds "
                     f"[{fmt(lo)}, {fmt(hi)}] {bound_units(bounds_on)}")
    for note in notes:
        _warnings.warn(note, CalibrationWarning, stacklevel=2)

    backend = backend_of(table)
    out = as_column(table, f, "factor")
    return CellResult(factors=out, factor_values=f, counts=counts, values=values, initial=masses,
                      status=status, native=native, method=method, margins=margins, encoded=encoded,
                      bounds=(lo, hi), bounds_on=bounds_on, total=total, backend=backend, table=table, warnings=notes,
                      diagnosis=[], native_module=native_module)
