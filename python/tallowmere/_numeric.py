"""Numeric auxiliaries: a target {"total": T} or {"mean": m} for a numeric
column (the population total or mean of enrolment, of last year's score,
...). They are split from the category margins, checked and turned into
the compiled module's means: a total T becomes T / N, with N the population
size from count targets or `total=`."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from ._columns import Table, as_float_array
from ._errors import CalibrationInputError
from ._format import fmt
from ._targets import as_mapping

KINDS = ("total", "mean")


class Numeric:
    """The numeric auxiliaries of a call: names, how each target was given
    ("total" or "mean") with its value, and once resolved the columns as
    float64 arrays and the means the module meets."""

    def __init__(self, names, kinds, given):
        self.names = list(names)
        self.kinds = list(kinds)
        self.given = list(given)
        self.columns: "list[np.ndarray]" = []
        self.means: "list[float]" = []
        self.population: "float | None" = None

    def __len__(self) -> int:
        return len(self.names)

    def target_total(self, j: int, total: float) -> float:
        """The total column j must reach with weights summing to `total`."""
        return self.means[j] * total


def is_numeric_column(values: Any) -> bool:
    """True for a column of numbers: not booleans, not categories, not strings."""
    mod = type(values).__module__.split(".", 1)[0]
    dtype = getattr(values, "dtype", None)
    if mod == "pandas":
        import pandas as pd
        t = pd.api.types
        return (t.is_numeric_dtype(dtype) and not t.is_bool_dtype(dtype)
                and not isinstance(dtype, pd.CategoricalDtype))
    if mod in ("polars", "narwhals"):
        try:
            return bool(dtype.is_numeric())
        except AttributeError:
            return False
    try:
        arr = np.asarray(values)
    except Exception:
        return False
    return arr.dtype.kind in "iuf"


def numeric_spec(given: Any) -> "tuple[str, float] | None":
    """("total" | "mean", value) when the target is a mapping with exactly the
    key "total" or "mean"; None otherwise."""
    cats = as_mapping(given)
    if not isinstance(cats, Mapping) or len(cats) != 1:
        return None
    (key, value), = cats.items()
    if key not in KINDS:
        return None
    return key, value


def target_value(name: Any, kind: str, value: Any) -> float:
    """The number a {"total": T} or {"mean": m} target gives, checked."""
    if isinstance(value, (bool, np.bool_)):
        raise CalibrationInputError(f"{name}: the {kind} {value!r} is a boolean, not a number")
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise CalibrationInputError(f"{name}: the {kind} {value!r} is not a number") from None
    if not math.isfinite(v):
        raise CalibrationInputError(f"{name}: the {kind} {value!r} is not finite")
    return v


def split(targets: Any, table: Table) -> "tuple[Any, Numeric]":
    """The category targets and the numeric auxiliaries of a targets mapping:
    a column of numbers in the data whose target is {"total": T} or
    {"mean": m} is a numeric auxiliary, every other entry a margin."""
    mapping = as_mapping(targets)
    if not mapping:
        return targets, Numeric([], [], [])
    margins, names, kinds, given = {}, [], [], []
    for name, target in mapping.items():
        spec = numeric_spec(target)
        if spec is not None and table.has(name) and is_numeric_column(table.column(name)):
            kind, value = spec
            names.append(name)
            kinds.append(kind)
            given.append(target_value(name, kind, value))
        else:
            margins[name] = target
    return (margins if names else targets), Numeric(names, kinds, given)


def resolve(numeric: Numeric, table: Table, population: "float | None") -> Numeric:
    """The columns read as float64 and checked (no missing value, not all
    zero) and the means: a mean as given, a total over the population size
    N (`population`; refused when there is none)."""
    numeric.population = population
    for name, kind, value in zip(numeric.names, numeric.kinds, numeric.given):
        try:
            x = as_float_array(table.column(name))
        except ValueError as exc:
            raise CalibrationInputError(f"the numeric column {name!r} cannot be read as numbers: {exc}") from None
        bad = ~np.isfinite(x)
        if bad.any():
            nan = int(np.isnan(x).sum())
            what = f"{nan} missing value{'s' if nan != 1 else ''}" if nan else "values that are not finite"
            raise CalibrationInputError(
                f"the numeric column {name!r} has {what} (first at row {int(np.argmax(bad))}); a numeric "
                "total needs a value for every respondent: fill them in or drop those rows")
        if not np.any(x != 0):
            raise CalibrationInputError(f"the numeric column {name!r} is 0 for every respondent")
        if kind == "total":
            if population is None:
                raise CalibrationInputError(
                    f"{name}: a total ({fmt(value)}) needs the population size to become a mean: give the "
                    "category targets as counts (population totals) or pass total=")
            mean = value / population
        else:
            mean = value
        numeric.columns.append(np.ascontiguousarray(x, dtype=np.float64))
        numeric.means.append(float(mean))
    return numeric


def module_arguments(numeric: Numeric) -> dict:
    """The keyword arguments of the module's calibrate."""
    if not len(numeric):
        return {}
    return {"numeric": numeric.columns, "numeric_means": numeric.means}


def refuse_in(targets: Any, where: str) -> None:
    """CalibrationInputError when the targets hold a numeric total
    ({"total": T} or {"mean": m}), which `where` does not take."""
    mapping = as_mapping(targets)
    if not mapping:
        return
    named = [name for name, target in mapping.items() if numeric_spec(target) is not None]
    if named:
        raise CalibrationInputError(
            f"{where} takes category margins only, not numeric totals ({', '.join(map(repr, named))}): "
            "calibrate the respondents in memory with tallowmere.calibrate (greg, raking, newton_kl, "
            "logit or auto)")


def named_in(targets: Any) -> "list[str]":
    """The names whose targets are numeric totals ({"total": T} or {"mean": m})."""
    mapping = as_mapping(targets)
    if not mapping:
        return []
    return [name for name, target in mapping.items() if numeric_spec(target) is not None]


def refuse_engine_method(names: "list[str]", method: Any, where: str) -> None:
    """CalibrationInputError when numeric totals reach an engine with a method
    other than greg, the one an engine runs from its cells' sums."""
    from ._enums import Method
    if names and Method.from_name(method) != Method.GREG:
        raise CalibrationInputError(
            f"{where} takes numeric totals ({', '.join(map(repr, names))}) with method=\"greg\" only (the "
            "linear calibration, exact from per-cell sums); for raking, newton_kl, logit or auto calibrate "
            "the respondents in memory with tallowmere.calibrate")


def check_engine_counts(name: str, bad: int, zero: bool) -> None:
    """Refuses a numeric column an engine found missing or not finite in
    `bad` rows, or zero in every row."""
    if bad:
        raise CalibrationInputError(
            f"the numeric column {name!r} has {bad} missing or non-finite value{'s' if bad != 1 else ''}; a "
            "numeric total needs a value for every respondent: fill them in or drop those rows")
    if zero:
        raise CalibrationInputError(f"the numeric column {name!r} is 0 for every respondent")
