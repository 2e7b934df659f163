"""The steps the engine adapters (DuckDB, Spark) share around their own
aggregation and join: checking the columns a call names against the data,
choosing helper column names the data do not have, and refusing initial
weights that are missing, not finite or negative."""

from __future__ import annotations

from ._targets import CalibrationInputError


def fresh_name(base: str, taken: "list[str]") -> str:
    """base, or base_1, base_2, ...: a name no column of the data has."""
    lower = {t.lower() for t in taken}
    name, i = base, 0
    while name.lower() in lower:
        i += 1
        name = f"{base}_{i}"
    return name


def target_columns(margins, columns: "list[str]", weights: "str | None", weight_column: str) -> "list[str]":
    """The target columns' names, once the data are known to hold them and
    the weight column, and not to hold `weight_column` already."""
    names = [str(c) for c in margins.names]
    missing = [c for c in names if c not in columns]
    if missing:
        raise CalibrationInputError("the targets name columns that are not in the data: "
                                    + ", ".join(repr(c) for c in missing))
    if weights is not None and weights not in columns:
        raise CalibrationInputError(f"the weight column {weights!r} is not in the data")
    if weights is not None and weights in names:
        raise CalibrationInputError(f"the weight column {weights!r} is also a target column")
    if weight_column in columns:
        raise CalibrationInputError(f"the data already have a column {weight_column!r}; "
                                    "give another weight_column=")
    return names


def check_weight_counts(weights: str, bad: int, neg: int) -> None:
    """Refuses the weight column when the aggregation counted missing or
    non-finite (`bad`) or negative (`neg`) weights in it."""
    if bad:
        raise CalibrationInputError(f"the weight column {weights!r} holds {bad} missing or non-finite values")
    if neg:
        raise CalibrationInputError(f"the weight column {weights!r} holds {neg} negative values")
