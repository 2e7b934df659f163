"""The command line: calibrate a CSV or Parquet file to targets in JSON (or a
CSV of margin, category, target) and write the data with a weight column.

With --engine duckdb (or spark) the input is aggregated into cells, solved
and written back inside that engine, for files larger than memory.

Exit codes: 0 converged; 2 bad input (a one-line error on standard error);
10 + the status when the targets were not met: 11 not converged,
12 infeasible, 14 budget exhausted, 15 stalled; 130 interrupted (Ctrl-C)."""

from __future__ import annotations

import argparse
import csv
import json
import logging
import math
import os
import sys
import warnings
from typing import Any, Sequence

import numpy as np

EXIT_BAD_INPUT = 2
EXIT_STATUS_BASE = 10
EXIT_INTERRUPTED = 130

EPILOG = """\
exit codes:
  0   the targets were met (converged)
  2   bad input: unreadable file, unknown column or category, targets that
      do not sum to 1, bad weights or bounds (one line on standard error)
  11  not converged   12  infeasible   14  budget exhausted   15  stalled
      (10 + the calibration status; the output file is still written)
  130 interrupted (Ctrl-C)
"""


class BadInput(Exception):
    """Input the command cannot use; its text is the one-line error."""


def parser() -> argparse.ArgumentParser:
    from ._enums import METHOD_NAMES

    p = argparse.ArgumentParser(
        prog="tallowmere", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Calibrate survey weights so that the weighted data reproduce population targets.")
    p.add_argument("input", metavar="INPUT", help="the survey data: a CSV or Parquet file")
    p.add_argument("--targets", required=True, metavar="FILE",
                   help='targets: JSON {"column": {"category": share}} or a CSV with the columns '
                        "margin, category, target (shares, or counts of a population)")
    p.add_argument("--weights", metavar="COLUMN", help="the column of initial (design) weights; "
                   "default equal weights")
    p.add_argument("--method", default="auto", metavar="NAME", choices=METHOD_NAMES,
                   help="one of " + ", ".join(METHOD_NAMES) + " (default auto)")
    p.add_argument("--bounds", nargs=2, type=float, metavar=("LO", "HI"),
                   help="keep every weight within LO and HI times the mean weight")
    p.add_argument("--total", type=float, metavar="N", help="the sum of the calibrated weights; default "
                   "the population total of count targets, else the sum of the initial weights")
    p.add_argument("--out", metavar="FILE", help="write the input's columns and the weight column "
                   "(CSV or Parquet, by the extension)")
    p.add_argument("--weight-column", default="calibrated_weight", metavar="NAME",
                   help="name of the weight column in --out (default calibrated_weight)")
    p.add_argument("--report", action="store_true", help="print the before/after table per category")
    p.add_argument("--plot", metavar="FILE.png", help="save the picture of the calibration as PNG")
    p.add_argument("--verbose", action="store_true", help="print the progress lines")
    p.add_argument("--engine", choices=("duckdb", "spark"),
                   help="aggregate the input into cells and write --out inside DuckDB (Parquet out) "
                        "or Spark in local mode (a Parquet folder), for input larger than memory")
    return p


# --- files


def _is_parquet(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in (".parquet", ".pq")


def _backend() -> str:
    for name in ("pandas", "polars"):
        try:
            __import__(name)
            return name
        except ImportError:
            continue
    return "csv"


def read_targets(path: str) -> dict:
    try:
        if path.lower().endswith(".csv"):
            with open(path, newline="") as f:
                rows = list(csv.DictReader(f))
            if not rows or not {"margin", "category", "target"} <= set(rows[0]):
                raise BadInput(f"{path}: a targets CSV needs the columns margin, category, target")
            targets: dict = {}
            for i, row in enumerate(rows, start=2):
                try:
                    value = float(row["target"])
                except (TypeError, ValueError):
                    raise BadInput(f"{path}, line {i}: target {row['target']!r} is not a number") from None
                targets.setdefault(row["margin"], {})[row["category"]] = value
            return targets
        with open(path) as f:
            return json.load(f)
    except OSError as exc:
        raise BadInput(f"cannot read the targets: {exc}") from None
    except json.JSONDecodeError as exc:
        raise BadInput(f"{path} is not valid JSON: {exc}") from None


def read_data(path: str, text_only: "Sequence[str] | None" = None) -> Any:
    """The data. A CSV file is read as text, so that its values meet the
    category names of the targets as written and go back out unchanged; with
    text_only, only those columns are text and the others get their types."""
    backend = _backend()
    try:
        if _is_parquet(path):
            if backend == "pandas":
                import pandas as pd
                return pd.read_parquet(path)
            if backend == "polars":
                import polars as pl
                return pl.read_parquet(path)
            raise BadInput("reading Parquet needs pandas (with pyarrow) or polars")
        if backend == "pandas":
            import pandas as pd
            if text_only is not None:
                return pd.read_csv(path, dtype={c: str for c in text_only}, keep_default_na=False,
                                   na_values=[""])
            return pd.read_csv(path, dtype=str, keep_default_na=False, na_values=[""])
        if backend == "polars":
            import polars as pl
            if text_only is not None:
                header = pl.read_csv(path, n_rows=0).columns
                return pl.read_csv(path, schema_overrides={c: pl.String for c in text_only if c in header})
            return pl.read_csv(path, infer_schema=False)
        return _read_csv_plain(path)
    except BadInput:
        raise
    except (OSError, ValueError, ImportError) as exc:
        raise BadInput(f"cannot read {path}: {exc}") from None
    except Exception as exc:  # the frame library's own parse errors
        raise BadInput(f"cannot read {path}: {type(exc).__name__}: {exc}") from None


def _read_csv_plain(path: str) -> dict:
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    columns = {}
    for j, name in enumerate(header):
        values = [r[j] if j < len(r) and r[j] != "" else None for r in rows]
        columns[name] = np.array(values, dtype=object)
    return columns


def write_data(data: Any, weights: Any, column: str, path: str) -> None:
    """The input's columns and the weight column, as CSV or Parquet."""
    kind = type(data).__module__.split(".", 1)[0]
    try:
        if kind == "pandas":
            out = data.assign(**{column: weights})
            out.to_parquet(path, index=False) if _is_parquet(path) else out.to_csv(path, index=False)
        elif kind == "polars":
            import polars as pl
            out = data.with_columns(pl.Series(column, weights))
            out.write_parquet(path) if _is_parquet(path) else out.write_csv(path)
        else:
            if _is_parquet(path):
                raise BadInput("writing Parquet needs pandas (with pyarrow) or polars")
            names = list(data) + [column]
            cols = [data[c].tolist() for c in data] + [weights.tolist()]
            with open(path, "w", newline="") as f:
                out = csv.writer(f)
                out.writerow(names)
                for row in zip(*cols):
                    out.writerow([_cell(v) for v in row])
    except BadInput:
        raise
    except Exception as exc:
        raise BadInput(f"cannot write {path}: {exc}") from None


def _cell(v: Any) -> str:
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return ""
    return repr(v) if isinstance(v, float) else str(v)


# --- the command


def run(args: argparse.Namespace) -> int:
    import tallowmere

    if args.verbose:
        logging.basicConfig(level=logging.INFO, format="tallowmere: %(message)s", stream=sys.stderr)
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise BadInput("--plot needs matplotlib: pip install 'tallowmere[plot]'") from None
    targets = read_targets(args.targets)
    if not isinstance(targets, dict) or not targets:
        raise BadInput(f"{args.targets}: the targets must be a non-empty {{column: {{category: share}}}}")
    if args.engine:
        return run_engine(args, targets)
    # A CSV goes back out as it came; into Parquet its other columns take their types.
    typed = args.out is not None and _is_parquet(args.out)
    data = read_data(args.input, [str(c) for c in targets] if typed else None)
    if args.weights is not None and args.weights in targets:
        raise BadInput(f"the weight column {args.weights!r} is also a target column")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        result = tallowmere.calibrate(data, targets, weights=args.weights, method=args.method,
                                      bounds=args.bounds, total=args.total, verbose=args.verbose)
    if args.out:
        write_data(data, np.asarray(result.weights, dtype=float), args.weight_column, args.out)
    if args.plot:
        result.plot(args.plot)
    return _finish(args, result)


def _finish(args: argparse.Namespace, result: Any) -> int:
    """Prints the report (whose last lines are the warnings) or the short
    line with the warnings on standard error; returns the exit code."""
    if args.report:
        print(result.summary())
    else:
        print(_short(result))
        for line in result.warnings:
            print(f"tallowmere: warning: {line}", file=sys.stderr)
    return 0 if result.converged else EXIT_STATUS_BASE + int(result.status)


def run_engine(args: argparse.Namespace, targets: dict) -> int:
    """The input aggregated, calibrated and written back inside an engine."""
    import tallowmere

    if args.plot:
        raise BadInput("--plot needs the respondents' weights in memory: leave out --engine")
    if not os.path.exists(args.input):
        raise BadInput(f"cannot read {args.input}: no such file")
    if args.out and args.engine == "duckdb" and not _is_parquet(args.out):
        raise BadInput("--engine duckdb writes Parquet: give --out a .parquet name")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        if args.engine == "duckdb":
            from . import duckdb as engine

            result = engine.calibrate(args.input, targets, weights=args.weights, out=args.out,
                                      method=args.method, bounds=args.bounds, total=args.total,
                                      verbose=args.verbose, weight_column=args.weight_column)
        else:
            result = _spark_run(args, targets)
    return _finish(args, result)


def _spark_run(args: argparse.Namespace, targets: dict) -> Any:
    from . import spark as engine

    try:
        from pyspark.sql import SparkSession
    except ImportError:
        raise BadInput("--engine spark needs PySpark: pip install 'tallowmere[spark]'") from None
    session = SparkSession.builder.master("local[*]").appName("tallowmere").getOrCreate()
    try:
        reader = session.read
        frame = (reader.parquet(args.input) if _is_parquet(args.input)
                 else reader.option("header", True).csv(args.input))
        weighted, result = engine.calibrate(frame, targets, weights=args.weights, method=args.method,
                                            bounds=args.bounds, total=args.total, verbose=args.verbose,
                                            weight_column=args.weight_column, with_result=True)
        if args.out:
            weighted.write.mode("overwrite").parquet(args.out)
        return result
    finally:
        session.stop()


def _short(result: Any) -> str:
    return "\n".join([result._headline(), result._weights_line(), result._bounds_line()])


def main(argv: "Sequence[str] | None" = None) -> int:
    args = parser().parse_args(argv)
    try:
        import tallowmere
    except ImportError as exc:
        print(f"tallowmere: error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    try:
        return run(args)
    except (BadInput, tallowmere.CalibrationInputError, NotImplementedError, TypeError) as exc:
        print(f"tallowmere: error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print("tallowmere: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED
