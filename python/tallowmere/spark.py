"""Calibration inside Apache Spark: one groupBy over the target columns (the
respondents and the weight sum of every cell), the solve on the driver, and
the factors broadcast and joined back onto the rows. The same code runs in
local mode and on a cluster. Numeric totals (method="greg") add each cell's
sums of d*x and d*x*x' to the groupBy, and each row's weight is
d*(alpha of its cell + x*beta), a column expression.

    import tallowmere.spark
    weighted = tallowmere.spark.calibrate(frame, targets, weights="base_weight")

Column names are passed to Spark as column objects, never as SQL text."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _numeric
from ._cells import CellResult, calibrate_cells
from ._checks import check_weight_counts
from ._engines import (check_numeric_columns, check_output, discard, engine_targets, existing_column,
                       fresh_name, numeric_layout, put_in_place, reason, squares_column, target_columns,
                       temporary_beside)
from ._errors import CalibrationInputError
from ._progress import progress_of


def _spark():
    try:
        from pyspark.sql import functions as F
    except ImportError:
        raise ImportError("tallowmere.spark needs PySpark: pip install 'tallowmere[spark]'") from None
    return F


def spark_errors() -> tuple:
    """The exception classes by which Spark reports a fault of the data, the
    files or the job."""
    kinds: list = []
    try:
        from pyspark.errors import PySparkException
        kinds.append(PySparkException)
    except ImportError:
        pass
    try:
        from py4j.protocol import Py4JError
        kinds.append(Py4JError)
    except ImportError:
        pass
    return tuple(kinds)


def _col(frame: Any, name: str) -> Any:
    """The column `name` of frame, read as one name whatever it holds (dots too)."""
    return frame["`" + name.replace("`", "``") + "`"]


def calibrate(frame: Any, targets: Any, *, weights: "str | None" = None, method: Any = "auto",
              weight_column: str = "calibrated_weight", replace_column: bool = False, normalize: bool = False,
              with_result: bool = False, phase_hook: Any = None, progress: "bool | None" = None,
              threads: "int | None" = None,
              **settings: Any) -> Any:
    """Calibrate a Spark DataFrame.

    frame          the Spark DataFrame of the respondents.
    targets        as in `tallowmere.calibrate`.
    weights        the column of initial weights; None means equal weights.
    weight_column, replace_column  the name of the new column; a column of
                   the frame by that name is refused unless
                   replace_column=True, which puts the weights in its place.
    method, bounds, bounds_on, total, normalize, threads, settings  every other
                   setting as in `tallowmere.calibrate` (bounds_on="initial" bounds each
                   cell's factor, w / d of every row of it, exactly); numeric
                   totals need method="greg" (the unbounded linear
                   calibration from the cells' sums, with bounds counted
                   only; see `tallowmere.calibrate_cells`).
    phase_hook     called with "aggregate" and "solve" as each phase ends.
    with_result    also return the `CellResult` of the cells.
    progress       True shows the phases (aggregate, solve) on standard error
                   once the call has run for about two seconds.

    Returns the frame with `weight_column` added (the initial weight times
    the factor of the row's cell), or (frame, CellResult) with
    with_result=True. The aggregation runs once when called; the join is
    lazy, as Spark frames are (`write_parquet` writes it without risk to an
    earlier file). Raises CalibrationInputError for input that cannot be
    calibrated, Spark's own errors in reading the data included."""
    F = _spark()
    shown = progress_of(progress, "tallowmere.spark")
    numeric_names, margins = engine_targets(targets, method, settings, normalize, "the Spark adapter")
    columns = list(frame.columns)
    names = target_columns(margins, columns, weights, weight_column, replace_column)
    check_numeric_columns(numeric_names, columns, weights)
    replace = existing_column(weight_column, columns)
    count_name = fresh_name("tallowmere_n", columns)
    weight_name = fresh_name("tallowmere_w", columns + [count_name])
    factor_name = fresh_name("tallowmere_factor", columns)
    bad_name = fresh_name("tallowmere_bad", columns + [count_name, weight_name])
    neg_name = fresh_name("tallowmere_neg", columns + [count_name, weight_name, bad_name])

    keys = [_col(frame, c) for c in names]
    aggs = [F.count(F.lit(1)).alias(count_name)]
    if weights is None:
        aggs.append(F.count(F.lit(1)).cast("double").alias(weight_name))
    else:
        w = _col(frame, weights).cast("double")
        aggs += [F.sum(w).alias(weight_name),
                 F.sum(F.when(w.isNull() | F.isnan(w) | (F.abs(w) == float("inf")), 1).otherwise(0))
                 .alias(bad_name),
                 F.sum(F.when(w < 0, 1).otherwise(0)).alias(neg_name)]
    # Numeric totals: each cell's sums of d*x and d*x*x', and the counts of
    # missing or non-finite values and of values other than 0.
    taken = columns + [count_name, weight_name, bad_name, neg_name]
    layout, sums, products = numeric_layout(numeric_names, taken)
    d = _col(frame, weights).cast("double") if weights is not None else F.lit(1.0)
    xs = {c: _col(frame, c).cast("double") for c in numeric_names}
    numeric_aggs = []
    for j, (c, sum_name, product_names, bad_x, nonzero_x) in enumerate(layout):
        x = xs[c]
        numeric_aggs += [F.sum(d * x).alias(sum_name),
                         F.sum(F.when(x.isNull() | F.isnan(x) | (F.abs(x) == float("inf")), 1).otherwise(0))
                         .alias(bad_x),
                         F.sum(F.when(x != 0, 1).otherwise(0)).alias(nonzero_x)]
        numeric_aggs += [F.sum(d * x * xs[other]).alias(p) for other, p in zip(numeric_names[j:], product_names)]
    aggs += numeric_aggs
    # max_deff= from cells is exact when the weights are equal inside each
    # cell: their squares tell.
    squares = squares_column(settings, weights, taken + [a for c in layout for a in [c[1], *c[2], c[3], c[4]]])
    if squares:
        aggs.append(F.sum(d * d).alias(squares))
    shown.step("aggregate")
    try:
        grouped = frame.groupBy(*keys).agg(*aggs)
        rows = grouped.collect()
    except spark_errors() as exc:
        raise CalibrationInputError(f"Spark cannot read the data: {reason(exc)}") from None
    if phase_hook:
        phase_hook("aggregate")
    if not rows:
        raise CalibrationInputError("the data have no rows")
    K = len(names)
    if weights is not None:
        check_weight_counts(weights, sum(int(r[K + 2]) for r in rows), sum(int(r[K + 3]) for r in rows))
    table = {c: np.array([r[i] for r in rows], dtype=object) for i, c in enumerate(names)}
    table[count_name] = np.array([int(r[K]) for r in rows], dtype=np.int64)
    table[weight_name] = np.array([float(r[K + 1]) for r in rows], dtype=np.float64)
    for c, sum_name, product_names, bad_x, nonzero_x in layout:
        _numeric.check_engine_counts(c, sum(int(r[bad_x]) for r in rows),
                                     sum(int(r[nonzero_x]) for r in rows) == 0)
        for name in [sum_name] + product_names:
            table[name] = np.array([float(r[name]) for r in rows], dtype=np.float64)
    extra = {"sums": sums, "products": products} if layout else {}
    if squares:
        table[squares] = np.array([float(r[squares]) for r in rows], dtype=np.float64)
        extra["squares"] = squares
    shown.step("solve")
    result = calibrate_cells(table, targets, count=count_name, weights=weight_name, method=method,
                             normalize=normalize, threads=threads, **extra, **settings)
    if phase_hook:
        phase_hook("solve")

    # The factors as a small frame with the key columns' own types.
    spark = frame.sparkSession
    schema = grouped.select(*[_col(grouped, c) for c in names]).schema
    from pyspark.sql.types import DoubleType, StructField, StructType
    fschema = StructType(list(schema.fields) + [StructField(factor_name, DoubleType(), False)])
    per_cell = result._cell_numeric[2] if layout else result._factor_values
    data = [tuple(r[i] for i in range(len(names))) + (float(f),) for r, f in zip(rows, per_cell)]
    factors = spark.createDataFrame(data, fschema)
    cond = [_col(frame, c).eqNullSafe(_col(factors, c)) for c in names]
    joined = frame.join(F.broadcast(factors), on=cond, how="inner")
    factor = _col(factors, factor_name)
    for c in numeric_names:  # alpha of the cell + x . beta
        factor = factor + xs[c] * F.lit(float(result.beta[c]))
    w = _col(frame, weights).cast("double") * factor if weights is not None else factor
    if replace is not None:
        weighted = joined.select(*[w.alias(c) if c == replace else _col(frame, c) for c in columns])
    else:
        weighted = joined.select(*[_col(frame, c) for c in columns], w.alias(weight_column))
    shown.close()
    result.weighted = weighted
    return (weighted, result) if with_result else weighted


def write_parquet(frame: Any, path: Any, inputs: "list[Any]" = ()) -> None:
    """Writes a Spark frame as a Parquet folder at `path`: into a new folder
    beside it first, which replaces `path` only once Spark has finished, so
    that a failed job leaves what was at `path` (and the frame's inputs,
    the paths in `inputs`, which `path` may not be, nor hold) as it was."""
    path = check_output(path, list(inputs), folder=True)
    tmp = temporary_beside(path, folder=True)
    try:
        frame.write.parquet(tmp)
        put_in_place(tmp, path)
    except spark_errors() as exc:
        discard(tmp)
        raise CalibrationInputError(f"Spark cannot write {path}: {reason(exc)}") from None
    except OSError as exc:
        discard(tmp)
        raise CalibrationInputError(f"cannot write {path}: {exc}") from None
    except BaseException:
        discard(tmp)
        raise
