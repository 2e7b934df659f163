"""`calibrate_cells`: calibration from cells a caller (or an engine) has
already aggregated — one row per combination of categories with its number of
respondents and the sum of their initial weights — returning one factor per
cell: every respondent's weight is its initial weight times its cell's factor.
With numeric totals (greg only) the cells also carry their sums of d·x and
d·x·x', and a weight is d·(alpha of its cell + x·beta)."""

from __future__ import annotations

import math
import warnings as _warnings
from typing import Any

import numpy as np

from . import _cluster, _deff_target, _design, _native, _numeric, _tightest
from ._checks import (_cell_column, bound_units, cell_counts, cell_masses, check_bounds_on, check_total,
                      encode_margins, method_and_bounds, native_bounds)
from ._columns import Encoded, Table, as_column, backend_of
from ._enums import Method, Status
from ._errors import CalibrationInputError, CalibrationWarning
from ._joint import all_columns
from ._result import BOUND_SLACK, Result
from ._scale import scaled, weight_total
from ._format import fmt
from ._targets import parse


class CellResult(Result):
    """Outcome of `tallowmere.calibrate_cells`: a `Result` whose `factors`
    (one per cell, a Series aligned to the frame for pandas and polars, else
    an array) take the place of `weights`. The weight of a respondent is its
    initial weight times the factor of its cell; with equal initial weights
    the factor is the weight itself. `n` is the number of respondents the
    cells hold; the report counts them, not the cells."""

    def __init__(self, *, factors, factor_values, counts, alpha=None, beta=None, cell_numeric=None,
                 **kwargs):
        super().__init__(weights=None, **kwargs)
        del self.weights
        self.factors = factors
        self._factor_values = factor_values
        self._counts = counts
        # With numeric totals: weight = initial weight x (alpha of the cell +
        # sum of beta[name] x value of name), totalling `total`.
        self.alpha = alpha
        self.beta = beta
        self._cell_numeric = cell_numeric

    def _report_columns(self) -> dict:
        numeric, self._numeric = self._numeric, None
        try:
            cols = super()._report_columns()
        finally:
            self._numeric = numeric
        if numeric is None:
            return cols
        # A numeric total before (initial weights brought to the returned
        # total), its target and after, from the cells' sums.
        sums, products, alpha = self._cell_numeric
        beta = np.array([self.beta[name] for name in numeric.names])
        total = float(np.sum(self._values))
        w0 = np.asarray(self._initial, dtype=np.float64)
        for j, (name, kind, m) in enumerate(zip(numeric.names, numeric.kinds, numeric.means)):
            before = float(np.sum(sums[j]) / np.sum(w0))
            after = float((np.dot(alpha, sums[j]) + sum(b * np.sum(products[j][l]) for l, b in enumerate(beta)))
                          / total)
            scale = total if kind == "total" else 1.0
            cols["margin"].append(str(name))
            cols["category"].append(kind)
            cols["respondents"].append(self.n)
            cols["before"].append(before * scale)
            cols["target"].append(m * scale)
            cols["after"].append(after * scale)
            cols["difference"].append((after - m) * scale)
        return cols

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
        total = f"weights total {fmt(float(self._values.sum()))} (n = {self.n})"
        if self.beta is not None:
            a = np.asarray(self.alpha, dtype=float)
            slopes = ", ".join(f"{name} {b:.4g}" for name, b in self.beta.items())
            return (f"weight = initial weight x (alpha of its cell + beta . x): alpha {a.min():.4g} to "
                    f"{a.max():.4g} over {self.cells} cells, beta {slopes}; {total}")
        f = self._factor_values
        return f"factors: {f.min():.4g} to {f.max():.4g} over {self.cells} cells; {total}"

    def summary(self) -> str:
        lines = [self._headline(), "", self.report_text(), "", self._weights_line(), self._bounds_line(),
                 *self._chosen_lines()]
        if self.deff_target is not None:
            lines.append(self.deff_target.line())
        lines += [f"warning: {w}" for w in self.warnings]
        return "\n".join(lines)

    def __repr__(self) -> str:
        f = self._factor_values
        return (f"<tallowmere.CellResult {self._headline()}; {self.cells} cells, {self.n} respondents, "
                f"factors {f.min():.4g} to {f.max():.4g}"
                + (f"; {len(self.warnings)} warning(s)" if self.warnings else "") + ">")


# Relative gap between a cell's sum of squared initial weights and its equal
# weights' (mass^2 / count) still taken as equal: rounding in the sums.
EQUAL_INSIDE_SLACK = 1e-9


def check_equal_inside(table: Table, squares: str, masses: np.ndarray, counts: np.ndarray) -> None:
    """Refuses max_deff= for cells whose respondents' initial weights differ
    (their sum of squares above mass^2 / count): the weights under the
    ceiling then differ inside a cell, which one factor per cell cannot give."""
    if not table.has(squares):
        raise CalibrationInputError(f"squares: no column {squares!r} in the cells")
    q = table.numbers(squares)
    equal = masses * masses / counts
    unequal = ~(np.abs(q - equal) <= EQUAL_INSIDE_SLACK * np.maximum(np.abs(q), equal))
    if unequal.any():
        c = int(np.flatnonzero(unequal)[0])
        raise CalibrationInputError(
            f"max_deff= needs equal initial weights inside each cell, and {int(unequal.sum())} cell(s) have "
            f"unequal ones (cell {c}: {int(counts[c])} respondents, weights summing to {masses[c]:.6g} with "
            f"squares summing to {q[c]:.6g}, not {equal[c]:.6g}): under the ceiling their calibrated weights "
            "are not one factor of the cell; calibrate the respondents in memory with "
            "tallowmere.calibrate(max_deff=)")


def split_cell_numeric(targets: Any, sums: Any, products: Any) -> "tuple[Any, _numeric.Numeric, dict]":
    """The category targets, the numeric totals and the cells' product columns
    of a calibrate_cells call: a target {"total": T} or {"mean": m} is a
    numeric total, whose per-cell sum of d·x is the column sums[name]; every
    pair of them (a name with itself too) needs products[(a, b)], the per-cell
    sum of d·x_a·x_b (either order)."""
    mapping = _numeric.as_mapping(targets)
    named = [name for name, target in (mapping or {}).items() if _numeric.numeric_spec(target) is not None]
    sums = dict(sums or {})
    if not named:
        if sums or products:
            raise CalibrationInputError("sums= and products= are for numeric totals, and the targets hold none")
        return targets, _numeric.Numeric([], [], []), {}
    missing = [name for name in named if name not in sums]
    if missing:
        raise CalibrationInputError(
            "numeric totals from cells need each cell's sum of initial weight x value: give sums={name: "
            "column} and products={(name, name): column} for " + ", ".join(map(repr, missing)))
    extra = [name for name in sums if name not in named]
    if extra:
        raise CalibrationInputError("sums= names " + ", ".join(map(repr, extra)) + ", which the targets do "
                                    "not give a total or mean")
    pairs: dict = {}
    for key, column in dict(products or {}).items():
        if not (isinstance(key, tuple) and len(key) == 2):
            raise CalibrationInputError(f"products= takes pairs (a, b) as keys, got {key!r}")
        a, b = key
        for one in (a, b):
            if one not in named:
                raise CalibrationInputError(f"products= names {one!r}, which is not a numeric total")
        pairs[(a, b)] = pairs[(b, a)] = column
    for i, a in enumerate(named):
        for b in named[i:]:
            if (a, b) not in pairs:
                raise CalibrationInputError(
                    f"numeric totals from cells need products[({a!r}, {b!r})]: each cell's sum of initial "
                    f"weight x {a} x {b}")
    margins = {name: target for name, target in mapping.items() if name not in named}
    if not margins:
        raise CalibrationInputError(
            "the targets hold numeric totals only (" + ", ".join(map(repr, named)) + "); give at least "
            "one category margin besides them")
    numeric = _numeric.Numeric(named, [], [])
    for name in named:
        kind, value = _numeric.numeric_spec(mapping[name])
        numeric.kinds.append(kind)
        numeric.given.append(_numeric.target_value(name, kind, value))
    return margins, numeric, {"sums": sums, "products": pairs}


def _numeric_columns(table: Table, numeric, columns: dict, masses_scale: float):
    """The cells' sums (J arrays) and products (J x J arrays, row-major) as
    float64, checked finite, and scaled as the masses are."""
    def read(column, what):
        x = _cell_column(table, column, what)
        bad = ~np.isfinite(x)
        if bad.any():
            raise CalibrationInputError(f"the {what} column {column!r} holds {int(bad.sum())} missing or "
                                        f"non-finite values (first in cell {int(np.argmax(bad))})")
        return np.ascontiguousarray(x * masses_scale, dtype=np.float64)
    sums = [read(columns["sums"][name], f"sum of {name}") for name in numeric.names]
    read_pairs: dict = {}
    products = []
    for a in numeric.names:
        for b in numeric.names:
            column = columns["products"][(a, b)]
            key = (column, frozenset((a, b)))
            if key not in read_pairs:
                read_pairs[key] = read(column, f"product of {a} and {b}")
            products.append(read_pairs[key])
    return sums, products


def calibrate_cells(cells: Any, targets: Any, *, count: str = "n", weights: "str | None" = "w",
                    method: "str | int | Method" = "auto", bounds: Any = None, bounds_on: str = "mean",
                    total: "float | None" = None, verbose: "bool | int" = False, normalize: bool = False,
                    threads: "int | None" = None, sums: Any = None, products: Any = None,
                    tightest_slack: "float | None" = None, squares: "str | None" = None,
                    **settings: Any) -> CellResult:
    """Calibrate from cells instead of respondents.

    cells    a data frame (pandas, polars, pyarrow, or a mapping of column to
             array) with one row per cell: the category columns the targets
             name (a missing value leaves the cell out of that margin), the
             number of respondents in `count` and the sum of their initial
             weights in `weights` (None: equal initial weights, the sums are
             the counts). Rows with the same categories are one cell.
    count    the column of each cell's number of respondents.
    weights  the column of the sum of each cell's initial weights; None
             means equal initial weights (the sums are the counts).
    targets, method, bounds, bounds_on, total, verbose, normalize, threads, settings
             as in `tallowmere.calibrate`; bounds apply to the mean weight of each
             cell (its respondents share its factor), or with
             bounds_on="initial" to the factor itself (w / d of each of its
             respondents), which is then exact, whatever the initial
             weights inside a cell. "tightest" bounds as in
             `tallowmere.calibrate`, found on the cells (not with numeric
             totals: those bounds cannot be enforced from cells).
    tightest_slack  as in `tallowmere.calibrate`.
    max_deff  as in `tallowmere.calibrate`: a ceiling on the respondents'
             Kish design effect, exact when the respondents of each cell
             have equal initial weights (always so with weights=None): their
             calibrated weights are then equal too, and the cells give the
             sum of their squares. Not taken with numeric totals.
    squares  the column of the sum of each cell's initial weights squared,
             with max_deff: checked to be the equal weights' (mass^2 /
             count) in every cell, else refused, as the ceiling's answer then
             is not one factor per cell. Without it, equal initial weights
             inside each cell are taken as given.
    sums, products  for numeric totals ({"total": T} or {"mean": m} targets,
             method="greg" only): sums={name: column} names the cells' column
             holding the sum of initial weight x value, products={(a, b):
             column} the sum of initial weight x a x b for every pair of
             numeric names (each name with itself too). greg is then the
             unbounded linear calibration, exact from these sums; a
             respondent's weight is initial weight x (alpha of its cell +
             sum over the names of beta[name] x its value), with `alpha` (one
             per cell) and `beta` (a dict) on the result, and `factors` each
             cell's calibrated over its initial weight sum. Bounds are then
             only counted (on each cell's mean weight), never enforced. The
             other methods take numeric totals from the respondents
             (`tallowmere.calibrate`).

    Returns a `CellResult` whose `factors` give every respondent's weight as
    initial weight x factor of its cell; those weights sum to `total`
    (default: the population of count targets, else the sum of the initial
    weights). Raises CalibrationInputError for cells, targets or settings
    that cannot be calibrated."""
    call = dict(locals())  # the arguments as given, for a calibration again (trim)
    native_module = _native.load()
    settings = _native.with_threads(settings, threads)
    table = Table(cells)
    _cluster.refuse_in(settings, "calibrate_cells")
    _design.refuse_in(settings, "calibrate_cells")
    targets, numeric, numeric_columns = split_cell_numeric(targets, sums, products)
    margins = parse(targets, normalize)
    bounds_on = check_bounds_on(bounds_on)
    bounds, settings, tight = _tightest.request(bounds, settings, tightest_slack)
    if tight is not None and len(numeric):
        raise CalibrationInputError(
            "\"tightest\" bounds with numeric totals need each respondent's values: calibrate the respondents "
            "with tallowmere.calibrate")
    method, settings, lo, hi = method_and_bounds(method, bounds, settings, bounds_on)
    ceiling = _deff_target.check(settings)
    if ceiling is not None and len(numeric):
        raise CalibrationInputError(
            "max_deff= with numeric totals from cells is not taken: a weight varies with its values inside "
            "its cell, so the cells do not give the weights' squares; calibrate the respondents with "
            "tallowmere.calibrate")
    if len(numeric) and method != Method.GREG:
        raise CalibrationInputError(
            f"numeric totals ({', '.join(map(repr, numeric.names))}) from cells are taken by greg only (the "
            f"linear calibration, exact from the cells' sums), not by {method}: pass method=\"greg\", or "
            "calibrate the respondents in memory with tallowmere.calibrate for raking, newton_kl, logit or auto")
    if len(numeric) and bounds is not None and (lo > 0 or math.isfinite(hi)) \
            and settings.get("bounds_mode", 1) != 0:
        raise CalibrationInputError(
            "greg from cells with numeric totals is the unbounded linear calibration: a weight varies with "
            "its values inside its cell, so bounds cannot be enforced from the cells; calibrate the "
            "respondents with tallowmere.calibrate, or pass bounds_mode=0 to have them counted only")
    if table.n == 0:
        raise CalibrationInputError("the cells are empty")
    counts = cell_counts(table, count)
    masses = cell_masses(table, weights, counts)
    if ceiling is not None and squares is not None:
        check_equal_inside(table, squares, masses, counts)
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
    total = given_total = check_total(total)
    if total is None:
        total = margins.population if margins.counts else weight_total(masses)
    tightest = None
    if tight is not None:
        lo, hi, tightest = _tightest.find(
            native_module, tight, [e.codes for e in encoded], [len(labels) for labels in margins.labels],
            margins.shares, *_tightest.row_scale(masses, counts, bounds_on), bounds_on,
            total / weight_total(masses) if bounds_on == "initial" else 1.0)
        bounds = (lo, hi)
    native_lo, native_hi = native_bounds(lo, hi, bounds_on, weight_total(masses), total)

    level, params = _native.params_of(settings, method, native_lo, native_hi, bounds, verbose, bounds_on)
    codes = [e.codes for e in encoded]
    cat_counts = [len(labels) for labels in margins.labels]
    args = (len(codes), codes, counts, m_in, cat_counts, margins.shares, params)
    alpha = beta = cell_numeric = None
    if len(numeric):
        population = margins.population if margins.counts else given_total
        numeric.population = population
        for name, kind, value in zip(numeric.names, numeric.kinds, numeric.given):
            if kind == "total" and population is None:
                raise CalibrationInputError(
                    f"{name}: a total ({fmt(value)}) needs the population size to become a mean: give the "
                    "category targets as counts (population totals) or pass total=")
            numeric.means.append(float(value / population if kind == "total" else value))
        top = float(masses.max())
        m_scale = float(m_in.max()) / top if top > 0 else 1.0
        sx, sxx = _numeric_columns(table, numeric, numeric_columns, m_scale)
        status, a, b, native = _native.run(native_module.calibrate_cells_numeric, args, level,
                                           "calibrating %d cells of %d respondents on %d margins and %d "
                                           "numeric totals with %s", counts.size, int(counts.sum()),
                                           len(codes), len(numeric), method,
                                           keywords={"sums": sx, "products": sxx, "means": numeric.means})
        _native.raise_if_refused(status, native)
        # The cells' sums in the caller's units: the coefficients then give
        # weights in the caller's units, brought to the total.
        sx = [x / m_scale for x in sx]
        sxx = [x / m_scale for x in sxx]
        J = len(numeric)
        values = masses * a + sum(b[j] * sx[j] for j in range(J))
        scale = total / float(np.sum(values))
        a, b, values = a * scale, b * scale, values * scale
        with np.errstate(divide="ignore", invalid="ignore"):
            f = np.where(masses > 0, values / masses, a)
        alpha_values = a
        beta = {name: float(b[j]) for j, name in enumerate(numeric.names)}
        cell_numeric = (sx, [[sxx[j * J + l] for l in range(J)] for j in range(J)], a)
    else:
        status, f, native = _native.run(native_module.calibrate_cells, args, level,
                                        "calibrating %d cells of %d respondents on %d margins with %s",
                                        counts.size, int(counts.sum()), len(codes), method)
        _native.raise_if_refused(status, native)
        f = f * (total / float(np.dot(masses, f)))
        values = masses * f  # calibrated weight total of each cell

    notes = list(margins.notes)
    deff_target = _deff_target.of(native, ceiling)
    out_of_reach = _deff_target.note(deff_target)
    if out_of_reach is not None:
        notes.append(out_of_reach)
    elif status != Status.CONVERGED:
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
    if len(numeric):
        alpha = as_column(table, alpha_values, "alpha")
    result = CellResult(factors=out, factor_values=f, counts=counts, values=values, initial=masses,
                        status=status, native=native, method=method, margins=margins, encoded=encoded,
                        bounds=(lo, hi), bounds_on=bounds_on, total=total, backend=backend, table=table, warnings=notes,
                        diagnosis=[], native_module=native_module, alpha=alpha, beta=beta,
                        cell_numeric=cell_numeric, numeric=numeric if len(numeric) else None,
                        deff_target=deff_target)
    result._call = (calibrate_cells, call)
    _tightest.mark(result, tightest, respondents=False)
    return result
