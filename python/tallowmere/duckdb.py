"""Calibration inside DuckDB, for data larger than memory: one GROUP BY over
the target columns (the respondents and the weight sum of every cell), the
solve on those cells, then a join of the factors back onto the rows, written
to Parquet when asked. Numeric totals ({"total": T} or {"mean": m}, with
method="greg") add each cell's sums of d*x and d*x*x' to that GROUP BY, and
each row's weight is d*(alpha of its cell + x*beta), computed in the join.

    import tallowmere.duckdb
    result = tallowmere.duckdb.calibrate("survey.parquet", targets, weights="base_weight",
                                         out="weighted.parquet")

Column names reach SQL only as quoted identifiers; file paths and values only
through DuckDB's own readers and writers or as query parameters."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from . import _numeric
from ._cells import CellResult, calibrate_cells
from ._checks import check_weight_counts
from ._columns import arrow_array
from ._engines import (check_numeric_columns, check_output, discard, engine_targets, existing_column,
                       fresh_name, numeric_layout, put_in_place, reason, squares_column, target_columns,
                       temporary_beside)
from ._errors import CalibrationInputError
from ._progress import progress_of

_SOURCE = "tallowmere_source"


def _duckdb():
    try:
        import duckdb
    except ImportError:
        raise ImportError("tallowmere.duckdb needs DuckDB: pip install 'tallowmere[duckdb]'") from None
    return duckdb


def quote(name: str) -> str:
    """A SQL identifier for the column `name`, whatever characters it holds."""
    if "\x00" in name:
        raise CalibrationInputError(f"the column name {name!r} holds a NUL character")
    return '"' + name.replace('"', '""') + '"'


def _is_csv(path: str) -> bool:
    low = path.lower()
    return any(low.endswith(ext) for ext in (".csv", ".tsv", ".csv.gz", ".tsv.gz", ".txt"))


def source_relation(source: Any, connection: Any, read_options: "dict | None" = None):
    """The data as a DuckDB relation and the connection it lives in."""
    duckdb = _duckdb()
    if isinstance(source, duckdb.DuckDBPyRelation):
        con = connection if connection is not None else duckdb.default_connection()
        _check_connection(source, con, connection is not None)
        return source, con
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        con = connection if connection is not None else duckdb.connect()
        if not os.path.exists(path) and not any(c in path for c in "*?["):
            raise CalibrationInputError(f"cannot read {path}: no such file")
        try:
            if _is_csv(path):
                rel = con.read_csv(path, **(read_options or {}))
            else:
                rel = con.read_parquet(path)
        except duckdb.Error as exc:
            kind = "CSV" if _is_csv(path) else "Parquet"
            raise CalibrationInputError(f"DuckDB cannot read {path} as {kind}: {reason(exc)}") from None
        return rel, con
    raise TypeError("source must be a Parquet or CSV path or a DuckDB relation, got "
                    f"{type(source).__name__}")


def _check_connection(rel: Any, con: Any, given: bool) -> None:
    """Refuses a relation that cannot see the tables registered in `con`: one
    of another connection (the join of the factors runs in `con`)."""
    import pyarrow as pa

    duckdb = _duckdb()
    probe = fresh_name("tallowmere_probe", list(rel.columns))
    con.register(probe, pa.table({"x": arrow_array(np.empty(0, np.int8), np.int8)}))
    try:
        rel.query(_SOURCE, f"SELECT * FROM {quote(probe)}").fetchall()
    except duckdb.Error:
        where = "the connection given as connection=" if given else "DuckDB's default connection"
        raise CalibrationInputError(f"the relation belongs to another DuckDB connection than {where}: "
                                    "pass the connection it was made in as connection=") from None
    finally:
        con.unregister(probe)


def aggregate_sql(columns: "list[str]", weights: "str | None", count_name: str, weight_name: str,
                  numeric: "list[tuple[str, str, list[str], str, str]]" = (),
                  squares_name: "str | None" = None) -> str:
    """The GROUP BY that forms the cells: codes, respondents, weight sum, and
    the respondents whose weight is missing, not finite or negative. Each
    numeric total (column, sum name, product names with the columns after
    it and itself, bad-count name, non-zero-count name) adds the cell's sum
    of d*x, its sums of d*x*x' and the counts of its rows missing or not
    finite and not zero. With `squares_name` (and weights) the cell's sum
    of squared weights too, which tells whether they are equal inside it."""
    keys = ", ".join(quote(c) for c in columns)
    if weights is None:
        mass = f"CAST(COUNT(*) AS DOUBLE) AS {quote(weight_name)}, 0 AS tallowmere_bad, 0 AS tallowmere_neg"
        w = "1.0"
    else:
        w = f"CAST({quote(weights)} AS DOUBLE)"
        mass = (f"SUM({w}) AS {quote(weight_name)}, "
                f"COUNT(*) FILTER (WHERE {w} IS NULL OR NOT isfinite({w})) AS tallowmere_bad, "
                f"COUNT(*) FILTER (WHERE {w} < 0) AS tallowmere_neg")
        if squares_name is not None:
            mass += f", SUM({w} * {w}) AS {quote(squares_name)}"
    extra = ""
    x_of = {c: f"CAST({quote(c)} AS DOUBLE)" for c, *_ in numeric}
    names = [c for c, *_ in numeric]
    for j, (c, sum_name, product_names, bad_name, nonzero_name) in enumerate(numeric):
        x = x_of[c]
        extra += (f", SUM({w} * {x}) AS {quote(sum_name)}"
                  f", COUNT(*) FILTER (WHERE {x} IS NULL OR NOT isfinite({x})) AS {quote(bad_name)}"
                  f", COUNT(*) FILTER (WHERE {x} <> 0) AS {quote(nonzero_name)}")
        for other, product_name in zip(names[j:], product_names):
            extra += f", SUM({w} * {x} * {x_of[other]}) AS {quote(product_name)}"
    return (f"SELECT {keys}, COUNT(*) AS {quote(count_name)}, {mass}{extra} "
            f"FROM {_SOURCE} GROUP BY {keys}")


def join_sql(columns: "list[str]", weights: "str | None", factors: str, factor_name: str,
             weight_column: str, replace: "str | None" = None,
             numeric: "list[tuple[str, str]]" = ()) -> str:
    """Every row of the data with its weight times its cell's factor, as a
    new last column, or in place of the column `replace`. With numeric
    totals ((column, beta name) pairs) the factor is the cell's alpha plus
    each column times its beta, all read from the factors table."""
    on = " AND ".join(f"s.{quote(c)} IS NOT DISTINCT FROM f.{quote(c)}" for c in columns)
    w = f"CAST(s.{quote(weights)} AS DOUBLE) * " if weights is not None else ""
    factor = f"f.{quote(factor_name)}"
    if numeric:
        factor = "(" + " + ".join([factor] + [f"CAST(s.{quote(c)} AS DOUBLE) * f.{quote(b)}"
                                              for c, b in numeric]) + ")"
    if replace is not None:
        select = f"s.* REPLACE ({w}{factor} AS {quote(replace)})"
    else:
        select = f"s.*, {w}{factor} AS {quote(weight_column)}"
    return f"SELECT {select} FROM {_SOURCE} s JOIN {quote(factors)} f ON {on}"


def check_weights(cells: Any, weights: "str | None") -> None:
    if weights is None:
        return
    check_weight_counts(weights, int(sum(cells.column("tallowmere_bad").to_pylist())),
                        int(sum(cells.column("tallowmere_neg").to_pylist())))


def calibrate(source: Any, targets: Any, *, weights: "str | None" = None, out: "str | None" = None,
              method: Any = "auto", weight_column: str = "calibrated_weight", connection: Any = None,
              replace_column: bool = False, normalize: bool = False, read_options: "dict | None" = None,
              phase_hook: Any = None, progress: "bool | None" = None, threads: "int | None" = None,
              **settings: Any) -> CellResult:
    """Calibrate a Parquet or CSV file (or a DuckDB relation) in DuckDB.

    source         a path (Parquet, or CSV by its extension) or a relation;
                   a relation of a connection other than DuckDB's default
                   needs that connection as `connection=`.
    targets        as in `tallowmere.calibrate`.
    weights        the column of initial weights; None means equal weights.
    out            a Parquet file to write: the input's columns and
                   `weight_column`, the initial weight times the cell's factor.
                   It is written beside its name first and renamed when
                   whole; it may not be the input.
    weight_column, replace_column  the name of the new column; a column of
                   the data by that name is refused unless
                   replace_column=True, which puts the weights in its place.
    connection     the DuckDB connection of a relation given as `source`;
                   default DuckDB's default connection (a path is read in a
                   new one).
    read_options   keywords for DuckDB's read_csv (sep=, na_values=, dtype=)
                   when the source is a CSV path.
    method, bounds, bounds_on, total, normalize, threads, settings  every other
                   setting as in `tallowmere.calibrate` (bounds_on="initial" bounds each
                   cell's factor, w / d of every row of it, exactly); numeric
                   totals need method="greg" (the unbounded linear
                   calibration from the cells' sums, with bounds counted
                   only; see `tallowmere.calibrate_cells`).
    phase_hook     called with "aggregate", "solve" and (with out) "write"
                   as each phase ends, for timing and memory measurements.
    progress       True shows the phases (read, aggregate, solve, write) on
                   standard error once the call has run for about two seconds.

    Returns the `CellResult` of the cells; its `weighted` attribute is the
    DuckDB relation of the rows with their calibrated weights (read it while
    its connection is open). Raises CalibrationInputError for input that
    cannot be calibrated, DuckDB's own errors included (with its reason)."""
    import pyarrow  # noqa: F401  (DuckDB hands the cells over as an Arrow table)

    duckdb = _duckdb()
    shown = progress_of(progress, "tallowmere.duckdb")
    shown.step("read")
    numeric_names, margins = engine_targets(targets, method, settings, normalize, "the DuckDB adapter")
    if out is not None:
        out = check_output(out, [source] if isinstance(source, (str, os.PathLike)) else [])
    rel, con = source_relation(source, connection, read_options)
    columns = list(rel.columns)
    names = target_columns(margins, columns, weights, weight_column, replace_column)
    check_numeric_columns(numeric_names, columns, weights)
    replace = existing_column(weight_column, columns)
    count_name = fresh_name("tallowmere_n", columns)
    weight_name = fresh_name("tallowmere_w", columns + [count_name])
    taken = columns + [count_name, weight_name]
    numeric, sums, products = numeric_layout(numeric_names, taken)
    # max_deff= from cells is exact when the weights are equal inside each
    # cell: their squares tell.
    squares = squares_column(settings, weights, taken + [n for c in numeric for n in [c[1], *c[2], c[3], c[4]]])

    shown.step("aggregate")
    try:
        cells = rel.query(_SOURCE, aggregate_sql(names, weights, count_name, weight_name, numeric,
                                                   squares)).to_arrow_table()
    except duckdb.Error as exc:
        raise CalibrationInputError(f"DuckDB cannot read the data: {reason(exc)}") from None
    if phase_hook:
        phase_hook("aggregate")
    if cells.num_rows == 0:
        raise CalibrationInputError("the data have no rows")
    check_weights(cells, weights)
    for c, _, _, bad_name, nonzero_name in numeric:
        _numeric.check_engine_counts(c, int(sum(cells.column(bad_name).to_pylist())),
                                     int(sum(cells.column(nonzero_name).to_pylist())) == 0)
    keep = [n for _, s_, ps, _, _ in numeric for n in [s_] + ps] + ([squares] if squares else [])
    cells = cells.select(names + [count_name, weight_name] + keep)
    extra = {"sums": sums, "products": products} if numeric else {}
    if squares:
        extra["squares"] = squares
    shown.step("solve")
    result = calibrate_cells(cells, targets, count=count_name, weights=weight_name, method=method,
                             normalize=normalize, threads=threads, **extra, **settings)
    if phase_hook:
        phase_hook("solve")

    factor_name = fresh_name("tallowmere_factor", columns)
    if numeric:
        factors = cells.select(names).append_column(factor_name, arrow_array(result._cell_numeric[2]))
        betas = []
        for c in numeric_names:
            beta_name = fresh_name("tallowmere_beta", columns + factors.column_names)
            factors = factors.append_column(beta_name, arrow_array(np.full(factors.num_rows, result.beta[c],
                                                                           dtype=np.float64)))
            betas.append((c, beta_name))
    else:
        factors = cells.select(names).append_column(factor_name, arrow_array(result._factor_values))
        betas = []
    table_name = fresh_name("tallowmere_factors", columns)
    con.register(table_name, factors)
    weighted = rel.query(_SOURCE, join_sql(names, weights, table_name, factor_name, weight_column, replace,
                                           betas))
    if out is not None:
        shown.step("write")
        tmp = temporary_beside(out)
        try:
            weighted.write_parquet(tmp)
            put_in_place(tmp, out)
        except (duckdb.Error, OSError) as exc:
            discard(tmp)
            raise CalibrationInputError(f"DuckDB cannot write {out}: {reason(exc)}") from None
        except BaseException:
            discard(tmp)
            raise
        if phase_hook:
            phase_hook("write")
    shown.close()
    result.weighted = weighted
    return result
