"""The command line: calibrate a CSV or Parquet file to targets in JSON (or a
CSV of margin, category, target) and write the data with a weight column.

With --engine duckdb (or spark) the input is aggregated into cells, solved
and written back inside that engine, for files larger than memory.

Nothing given is written over: --out (and --plot) may not be the input or
the targets file, a weight column the data already have is refused unless
--replace-column says to replace it, and every output is written beside its
name first and renamed only when whole.

Exit codes: 0 converged; 2 bad input (a one-line error on standard error);
10 + the status when the targets were not met: 11 not converged,
12 infeasible, 14 budget exhausted, 15 stalled; 130 interrupted (Ctrl-C)."""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import logging
import math
import os
import sys
import tempfile
import warnings
from typing import Any, Sequence

import numpy as np

from ._errors import BadInput, CalibrationInputError

EXIT_BAD_INPUT = 2
EXIT_STATUS_BASE = 10
EXIT_INTERRUPTED = 130

# What pandas reads as a missing value by default (besides an empty cell).
PANDAS_NA = ("#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN", "<NA>",
             "N/A", "NA", "NULL", "NaN", "None", "n/a", "nan", "null")

EPILOG = """\
exit codes:
  0   the targets were met (converged)
  2   bad input: unreadable file, unknown column or category, targets that
      do not sum to 1, bad weights or bounds, an --out that is an input
      (one line on standard error)
  11  not converged   12  infeasible   14  budget exhausted   15  stalled
      (10 + the calibration status; the output file is still written)
  130 interrupted (Ctrl-C)
"""


def parser() -> argparse.ArgumentParser:
    from ._enums import METHOD_NAMES
    from ._version import __version__

    p = argparse.ArgumentParser(
        prog="tallowmere", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Calibrate survey weights so that the weighted data reproduce population targets.")
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    p.add_argument("input", metavar="INPUT", help="the survey data: a CSV or Parquet file")
    p.add_argument("--targets", required=True, metavar="FILE",
                   help='targets: JSON {"column": {"category": share}} or a CSV with the columns '
                        "margin, category, target (shares, or counts of a population); a joint margin "
                        'as JSON {"name": {"columns": ["a", "b"], "targets": [["x", "y", share], ...]}} or '
                        "as CSV rows a:b, x:y, share")
    p.add_argument("--weights", metavar="COLUMN", help="the column of initial (design) weights; "
                   "default equal weights")
    p.add_argument("--method", default="auto", metavar="NAME", choices=METHOD_NAMES,
                   help="one of " + ", ".join(METHOD_NAMES) + " (default auto)")
    p.add_argument("--bounds", nargs="+", metavar="LO HI",
                   help="keep every weight within LO and HI times the mean weight (or, with "
                        "--bounds-on initial, times its initial weight); \"tightest\" alone for the "
                        "narrowest box the targets allow (smallest HI / LO), or in place of LO or HI")
    p.add_argument("--max-weight", metavar="HI",
                   help="an upper bound alone, or \"tightest\": the smallest the targets allow")
    p.add_argument("--min-weight", metavar="LO",
                   help="a lower bound alone, or \"tightest\": the largest the targets allow")
    p.add_argument("--tightest-slack", type=float, metavar="S",
                   help="with \"tightest\": calibrate within the bound found widened by S (upper x (1 + S), "
                        "lower / (1 + S); default 0.01)")
    p.add_argument("--bounds-on", choices=("mean", "initial"), default="mean",
                   help="what --bounds are ratios to: the mean weight (default) or each respondent's "
                        "initial weight, lo <= w/d <= hi (R survey's calibrate bounds=)")
    p.add_argument("--max-deff", type=float, metavar="D",
                   help="a ceiling on Kish's design effect of the weights: the weights nearest the initial "
                        "ones in the method's distance that meet the targets with a design effect at most D "
                        "(with --engine, when the initial weights are equal inside each cell)")
    p.add_argument("--trim", nargs=2, type=float, metavar=("LO", "HI"),
                   help="after the calibration, bring the weights within LO and HI in their own units "
                        "(0 or inf for no limit) as R survey's trimWeights: a weight beyond a limit is "
                        "set to it and the amount cut shared out equally over the others, which moves the "
                        "margins (the report says how far); see --recalibrate")
    p.add_argument("--trim-on", choices=("weight", "initial"), default="weight",
                   help="what --trim limits: the weights (default) or each weight's ratio to its initial "
                        "weight, the amount cut shared in proportion to the initial weights (R survey's "
                        "calibrate trim=)")
    p.add_argument("--trim-strict", action="store_true",
                   help="with --trim: repeat until no weight is outside the limits (R's strict=TRUE)")
    p.add_argument("--recalibrate", action="store_true",
                   help="with --trim: calibrate within the limits instead (bounds enforced), so that the "
                        "margins hold; exits 10 + the status when they cannot")
    p.add_argument("--cluster", metavar="COLUMN",
                   help="the column naming each unit's cluster (household, district): every unit of a "
                        "cluster takes one factor (R survey's aggregate.stage = 1); greg, raking, newton_kl, "
                        "logit and auto")
    p.add_argument("--total", type=float, metavar="N", help="the sum of the calibrated weights; default "
                   "the population total of count targets, else the sum of the initial weights")
    p.add_argument("--normalize", action="store_true",
                   help="rescale the shares of a margin that miss 1 by a rounding (at most half a percent "
                        "per category) to sum to 1, with a warning saying by how much")
    p.add_argument("--out", metavar="FILE", help="write the input's columns and the weight column "
                   "(CSV or Parquet, by the extension); never the input or the targets file")
    p.add_argument("--weight-column", default="calibrated_weight", metavar="NAME",
                   help="name of the weight column in --out (default calibrated_weight)")
    p.add_argument("--replace-column", action="store_true",
                   help="let --weight-column name a column the data already have, and replace it")
    p.add_argument("--replicates", metavar="COLS",
                   help="replicate weight columns (full weights) to calibrate the same way: a comma list, or a "
                        "pattern such as 'rep_*'; written with --out as <weight-column>_<column>")
    p.add_argument("--replicate-scale", type=float, metavar="S",
                   help="with --replicates: the scale of the replicate variance (R survey's svrepdesign "
                        "scale; default 1)")
    p.add_argument("--replicate-rscales", metavar="R",
                   help="with --replicates: the replicates' rscales, one number for all or a comma list of "
                        "one per replicate (default 1)")
    p.add_argument("--mse", action="store_true",
                   help="with --replicates: replicate deviations around the full-sample estimate rather "
                        "than the replicates' mean")
    p.add_argument("--estimate", action="append", metavar="COLS",
                   help="print the weighted mean of each column (the share of each category of a "
                        "category column) with its standard error, 95%% confidence interval and design "
                        "effect after the calibration; repeat it or give a comma list")
    p.add_argument("--by", metavar="COLUMN", help="with --estimate: one row per category (domain) of COLUMN")
    p.add_argument("--deff-replace", action="store_true",
                   help="with --estimate: the design effect against simple random sampling with replacement "
                        "(R survey's deff=\"replace\"), which does not need weights that add up to the "
                        "population; default without replacement from a population of the weights' total")
    p.add_argument("--strata", metavar="COLUMN", help="the design's strata, for the standard errors")
    p.add_argument("--psu", metavar="COLUMN",
                   help="the design's primary sampling units (nested in the strata), for the standard "
                        "errors; default each respondent its own")
    p.add_argument("--fpc", metavar="COLUMN",
                   help="the number of PSUs of each stratum in the population (or, every value at most 1, "
                        "the sampling fraction), for the standard errors; default with replacement")
    p.add_argument("--sep", default=",", metavar="CHAR", help="the separator of a CSV input (default ,)")
    p.add_argument("--na-values", default=",".join(PANDAS_NA), metavar="LIST",
                   help="comma-separated values of a CSV input read as missing in the target and weight "
                        "columns, besides an empty cell (default, as pandas: " + ",".join(PANDAS_NA)
                        + "); --na-values '' for empty cells only")
    p.add_argument("--report", action="store_true", help="print the before/after table per category")
    p.add_argument("--plot", metavar="FILE.png", help="save the picture of the calibration as PNG")
    p.add_argument("--verbose", action="store_true", help="print the progress lines")
    p.add_argument("--threads", type=int, metavar="N",
                   help="the threads the calibration (and its replicates) runs on; default: the cores "
                        "the process may use; 1: the calling thread alone. The weights are the same at "
                        "every count")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="show the phases (read, aggregate, solve, write) and a bar over replicates on "
                        "standard error once a run has taken about two seconds; default: when standard "
                        "error is a terminal")
    p.add_argument("--engine", choices=("duckdb", "spark"),
                   help="aggregate the input into cells and write --out inside DuckDB (Parquet out) "
                        "or Spark in local mode (a Parquet folder), for input larger than memory")
    return p


def show_progress(args: argparse.Namespace) -> bool:
    """--progress / --no-progress, else progress when standard error is a terminal."""
    if args.progress is not None:
        return bool(args.progress)
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


# --- files


def _is_parquet(path: str) -> bool:
    return os.path.splitext(path.rstrip(os.sep))[1].lower() in (".parquet", ".pq")


def _backend() -> str:
    for name in ("pandas", "polars"):
        try:
            __import__(name)
            return name
        except ImportError:
            continue
    return "csv"


def _na_values(args: argparse.Namespace) -> "list[str]":
    return [v for v in args.na_values.split(",") if v != ""]


def _not_utf8(path: str, exc: UnicodeDecodeError) -> BadInput:
    return BadInput(f"{path} is not UTF-8 text (byte 0x{exc.object[exc.start]:02x} at position {exc.start}): "
                    "save it as UTF-8")


def _json_object(pairs: list) -> dict:
    out: dict = {}
    for key, value in pairs:
        if key in out:
            raise BadInput(f"the key {key!r} appears more than once in one object; give each margin and "
                           "each category of a margin once")
        out[key] = value
    return out


def read_targets(path: str) -> dict:
    """The targets of a JSON or CSV file as `calibrate` takes them, a joint
    margin keyed by the tuple of its columns (see _joint_json, _targets_csv)."""
    try:
        if path.lower().endswith(".csv"):
            return _targets_csv(path)
        with open(path, encoding="utf-8-sig") as f:
            targets = json.load(f, object_pairs_hook=_json_object)
        return _joint_json(path, targets)
    except BadInput as exc:
        if str(exc).startswith("the key"):
            raise BadInput(f"{path}: {exc}") from None
        raise
    except UnicodeDecodeError as exc:
        raise _not_utf8(path, exc) from None
    except OSError as exc:
        raise BadInput(f"cannot read the targets: {exc}") from None
    except json.JSONDecodeError as exc:
        raise BadInput(f"{path} is not valid JSON: {exc}") from None


def _is_joint_json(value: Any) -> bool:
    return isinstance(value, dict) and set(value) == {"columns", "targets"} and isinstance(value["columns"], list)


def _joint_json(path: str, targets: Any) -> Any:
    """The joint margins of a JSON targets file turned into tuple keys: a
    margin written {"columns": ["stype", "sch.wide"], "targets": [["E",
    "Yes", 3949], ...]} (each row its categories in the columns' order, then
    its target; the margin's own key is only its name in the file) becomes
    {("stype", "sch.wide"): {("E", "Yes"): 3949, ...}}."""
    if not isinstance(targets, dict) or not any(_is_joint_json(v) for v in targets.values()):
        return targets
    out: dict = {}
    for key, value in targets.items():
        if not _is_joint_json(value):
            out[key] = value
            continue
        columns = value["columns"]
        if not columns or not all(isinstance(c, str) for c in columns):
            raise BadInput(f"{path}: the joint margin {key!r} needs 'columns', a list of column names")
        rows = value["targets"]
        if not isinstance(rows, list) or not rows:
            raise BadInput(f"{path}: the joint margin {key!r} needs 'targets', a non-empty list of rows "
                           f"[{', '.join(columns)}, target]")
        cats: dict = {}
        for i, row in enumerate(rows):
            if (not isinstance(row, list) or len(row) != len(columns) + 1
                    or not all(isinstance(v, (str, int, float)) and not isinstance(v, bool) for v in row[:-1])):
                raise BadInput(f"{path}: the joint margin {key!r}, row {i + 1}: {json.dumps(row)} is not "
                               f"[{', '.join(columns)}, target], one category for each column and the target")
            cat = tuple(row[:-1])
            if cat in cats:
                raise BadInput(f"{path}: the joint margin {key!r} lists {json.dumps(list(cat))} more than once; "
                               "give each category once")
            cats[cat] = row[-1]
        name = tuple(columns)
        if name in out:
            raise BadInput(f"{path}: two joint margins have the columns {', '.join(columns)}; give them once")
        out[name] = cats
    return out


def _targets_csv(path: str) -> dict:
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.DictReader(f)
        rows = list(reader)
        fields = reader.fieldnames or []
    if not {"margin", "category", "target"} <= set(fields):
        hint = ""
        if len(fields) == 1:
            sep = next((c for c in ";\t|" if c in fields[0]), None)
            if sep:
                hint = f" (its header {fields[0]!r} is separated by {sep!r}; use commas)"
        raise BadInput(f"{path}: a targets CSV needs the columns margin, category, target{hint}")
    if not rows:
        raise BadInput(f"{path}: the targets CSV has no rows")
    targets: dict = {}
    where: dict = {}
    for i, row in enumerate(rows, start=2):
        try:
            value = float(row["target"])
        except (TypeError, ValueError):
            raise BadInput(f"{path}, line {i}: target {row['target']!r} is not a number") from None
        key = (row["margin"], row["category"])
        if key in where:
            j, before = where[key]
            if before != value:
                raise BadInput(f"{path}, lines {j} and {i}: {key[0]} = {key[1]} has two targets, "
                               f"{before:g} and {value:g}; keep one")
            continue
        where[key] = (i, value)
        margin, category = row["margin"], row["category"]
        if ":" in margin:
            # A joint margin: its columns and each category's values joined by ":".
            margin = tuple(margin.split(":"))
            parts = tuple(category.split(":"))
            if len(parts) != len(margin):
                raise BadInput(f"{path}, line {i}: the joint margin {row['margin']} has {len(margin)} columns "
                               f"but the category {category!r} {len(parts)} value{'s' if len(parts) != 1 else ''}; "
                               "write one value per column, joined by ':'")
            category = parts
        targets.setdefault(margin, {})[category] = value
    return targets


def _parquet_magic(path: str) -> None:
    """Refuses a file named .parquet that is not Parquet (a CSV, say)."""
    if os.path.isdir(path):
        return
    try:
        with open(path, "rb") as f:
            head = f.read(4)
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - 4))
            tail = f.read(4)
    except OSError as exc:
        raise BadInput(f"cannot read {path}: {exc.strerror or exc}") from None
    if size < 12 or head != b"PAR1" or tail != b"PAR1":
        raise BadInput(f"{path} is not a Parquet file (no PAR1 marks at its ends); "
                       "give a CSV file a .csv name")


def read_header(path: str, sep: str) -> "list[str] | None":
    """The column names of the input, read before the data (None when no
    reader of them is at hand)."""
    if _is_parquet(path):
        _parquet_magic(path)
        try:
            import pyarrow.dataset as ds
            import pyarrow.parquet as pq
        except ImportError:
            return None
        try:
            if os.path.isdir(path):
                return list(ds.dataset(path, format="parquet").schema.names)
            return list(pq.read_schema(path).names)
        except Exception as exc:  # pyarrow's own errors
            raise BadInput(f"cannot read {path}: {exc}") from None
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            first = next(csv.reader(f, delimiter=sep), None)
    except UnicodeDecodeError as exc:
        raise _not_utf8(path, exc) from None
    except (OSError, csv.Error, TypeError) as exc:
        raise BadInput(f"cannot read {path}: {exc}") from None
    if not first:
        raise BadInput(f"{path} is empty: no header line")
    return first


def has_rows(path: str, sep: str) -> bool:
    """Whether the input holds a row after its header (True when it cannot tell)."""
    if _is_parquet(path):
        try:
            import pyarrow.dataset as ds
        except ImportError:
            return True
        try:
            return ds.dataset(path, format="parquet").count_rows() > 0
        except Exception:
            return True
    try:
        with open(path, newline="", encoding="utf-8-sig") as f:
            reader = csv.reader(f, delimiter=sep)
            next(reader, None)
            return any(any(cell != "" for cell in row) for row in reader)
    except (OSError, UnicodeDecodeError, csv.Error):
        return True


def _columns(targets: dict) -> "list[str]":
    """The data's columns the targets read (each column of a joint margin once)."""
    from ._joint import all_columns

    return [str(c) for c in all_columns(targets)]


def check_header(args: argparse.Namespace, header: "list[str]", targets: dict) -> None:
    """Refuses a header with a repeated name, one that seems to use another
    separator, and a weight column that would be written over."""
    fold = (lambda c: c.lower()) if args.engine else (lambda c: c)
    seen: dict = {}
    for c in header:
        seen.setdefault(fold(c), []).append(c)
    for names in seen.values():
        if len(names) > 1:
            raise BadInput(f"{args.input} has {len(names)} columns named {names[0]!r}; give each column its "
                           "own name")
    needed = _columns(targets) + ([args.weights] if args.weights else [])
    if len(header) == 1 and not _is_parquet(args.input) and any(c not in header for c in needed):
        sep = next((c for c in ";\t|," if c != args.sep and c in header[0]), None)
        if sep:
            raise BadInput(f"{args.input} has one column, {header[0][:60]!r}: its columns seem separated by "
                           f"{sep!r}; give --sep {sep!r}" if sep != "\t" else
                           f"{args.input} has one column, {header[0][:60]!r}: its columns seem separated by "
                           "tabs; give --sep $'\\t'")
    taken = seen.get(fold(args.weight_column))
    if args.out and taken and not args.replace_column:
        raise BadInput(f"the data already have a column {taken[0]!r}: give another --weight-column, or "
                       "--replace-column to replace it")
    if args.replicates:
        args.replicate_columns = replicate_columns(args.replicates, header)
        for name in args.replicate_columns:
            if name in _columns(targets) or name == args.weights:
                raise BadInput(f"the replicate weight column {name!r} is also a target or the weight column")
            taken = seen.get(fold(replicate_output(args, name)))
            if args.out and taken and not args.replace_column:
                raise BadInput(f"the data already have a column {taken[0]!r}: give another --weight-column, or "
                               "--replace-column to replace it")


def replicate_columns(spec: str, header: "Sequence[str]") -> list:
    """The columns --replicates names: a comma list, each name or pattern
    (fnmatch: rep_*, w??) matching at least one column, in the data's order
    for a pattern."""
    import fnmatch

    names: list = []
    for part in (p.strip() for p in spec.split(",")):
        if not part:
            continue
        if any(ch in part for ch in "*?["):
            found = [c for c in header if fnmatch.fnmatchcase(c, part)]
            if not found:
                raise BadInput(f"--replicates {part!r} matches no column of the data")
        elif part in header:
            found = [part]
        else:
            raise BadInput(f"--replicates: the data have no column {part!r}")
        names += [c for c in found if c not in names]
    if not names:
        raise BadInput("--replicates names no columns")
    return names


def replicate_output(args: argparse.Namespace, name: str) -> str:
    """The output column of a calibrated replicate."""
    return f"{args.weight_column}_{name}"


def read_data(path: str, text_only: "Sequence[str] | None" = None, sep: str = ",",
              na: "Sequence[str]" = ()) -> Any:
    """The data. A CSV file is read as text, so that its values meet the
    category names of the targets as written and go back out unchanged; with
    text_only, only those columns are text, the others get their types and
    the values `na` are missing in them."""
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
                return pd.read_csv(path, sep=sep, dtype={c: str for c in text_only}, keep_default_na=False,
                                   na_values=[""] + list(na))
            return pd.read_csv(path, sep=sep, dtype=str, keep_default_na=False, na_values=[""])
        if backend == "polars":
            import polars as pl
            if text_only is not None:
                header = pl.read_csv(path, separator=sep, n_rows=0).columns
                return pl.read_csv(path, separator=sep, null_values=[""] + list(na),
                                   schema_overrides={c: pl.String for c in text_only if c in header})
            return pl.read_csv(path, separator=sep, infer_schema=False)
        return _read_csv_plain(path, sep)
    except BadInput:
        raise
    except UnicodeDecodeError as exc:
        raise _not_utf8(path, exc) from None
    except (OSError, ValueError, ImportError) as exc:
        raise BadInput(f"cannot read {path}: {exc}") from None
    except Exception as exc:  # the frame library's own parse errors
        raise BadInput(f"cannot read {path}: {type(exc).__name__}: {exc}") from None


def _read_csv_plain(path: str, sep: str = ",") -> dict:
    with open(path, newline="", encoding="utf-8-sig") as f:
        reader = csv.reader(f, delimiter=sep)
        header = next(reader)
        rows = list(reader)
    columns = {}
    for j, name in enumerate(header):
        values = [r[j] if j < len(r) and r[j] != "" else None for r in rows]
        columns[name] = np.array(values, dtype=object)
    return columns


def _rows(data: Any) -> int:
    if isinstance(data, dict):
        return len(next(iter(data.values()), ()))
    return len(data)


def with_missing(data: Any, columns: "Sequence[str]", na: "Sequence[str]") -> Any:
    """The data to calibrate: the text values `na` of the named columns read
    as missing (the caller's data, written out, keep them as they were)."""
    na = [v for v in na if v != ""]
    if not na:
        return data
    kind = type(data).__module__.split(".", 1)[0]
    if kind == "pandas":
        present = [c for c in columns if c in data.columns and data[c].dtype.kind in "OTU"]
        return data.assign(**{c: data[c].mask(data[c].isin(na)) for c in present}) if present else data
    if kind == "polars":
        import polars as pl
        present = [c for c in columns if c in data.columns and data.schema[c] == pl.String]
        return data.with_columns([pl.when(pl.col(c).is_in(na)).then(None).otherwise(pl.col(c)).alias(c)
                                  for c in present]) if present else data
    out = dict(data)
    drop = set(na)
    for c in columns:
        if c in out:
            out[c] = np.array([None if v in drop else v for v in out[c]], dtype=object)
    return out


def numeric_targets(targets: dict) -> "list[str]":
    """The columns whose target is a numeric total, {"total": T} or {"mean": m}."""
    from ._numeric import numeric_spec
    return [c for c, t in targets.items() if numeric_spec(t) is not None]


def as_numbers(data: Any, columns: "Sequence[str]", role: str = "its target is a numeric total") -> Any:
    """The data with the columns of numeric totals (or others, `role` saying
    why they hold numbers) read as numbers (missing values as NaN, which
    calibrate refuses by name); BadInput naming the first value that is not
    a number."""
    if not columns:
        return data
    kind = type(data).__module__.split(".", 1)[0]
    out = {} if kind in ("pandas", "polars") else dict(data)
    for c in columns:
        if c not in (data.columns if kind in ("pandas", "polars") else data):
            continue
        values = data[c].to_list() if kind in ("pandas", "polars") else list(data[c])
        numbers = np.empty(len(values))
        for i, v in enumerate(values):
            if v is None or (isinstance(v, float) and math.isnan(v)) or v == "":
                numbers[i] = math.nan
                continue
            try:
                numbers[i] = float(v)
            except (TypeError, ValueError):
                raise BadInput(f"{c}: {role}, but row {i + 1} holds {v!r}, which is not a number") from None
        out[c] = numbers
    if kind == "pandas":
        return data.assign(**out)
    if kind == "polars":
        import polars as pl
        return data.with_columns([pl.Series(c, v) for c, v in out.items()])
    return out


def write_data(data: Any, weights: Any, column: str, path: str, extra: "dict | None" = None) -> None:
    """The input's columns and the weight column (then the `extra` columns,
    the calibrated replicates), as CSV or Parquet: written beside `path`
    first and renamed onto it when whole."""
    if extra:
        added = {column: weights, **extra}
        if type(data).__module__.split(".", 1)[0] not in ("pandas", "polars"):
            data = {c: data[c] for c in data if c not in added}
            for name, values in added.items():
                data[name] = values
            column, weights = next(reversed(list(added.items())))
            data = {c: v for c, v in data.items() if c != column}
        else:
            for name, values in list(added.items())[:-1]:
                data = (data.assign(**{name: values}) if type(data).__module__.startswith("pandas")
                        else data.with_columns(__import__("polars").Series(name, values)))
            column, weights = next(reversed(list(added.items())))
    from ._engines import discard, put_in_place, temporary_beside

    kind = type(data).__module__.split(".", 1)[0]
    try:
        tmp = temporary_beside(path)
    except OSError as exc:
        raise BadInput(f"cannot write {path}: {exc}") from None
    try:
        if kind == "pandas":
            out = data.assign(**{column: weights})
            out.to_parquet(tmp, index=False) if _is_parquet(path) else out.to_csv(tmp, index=False)
        elif kind == "polars":
            import polars as pl
            out = data.with_columns(pl.Series(column, weights))
            out.write_parquet(tmp) if _is_parquet(path) else out.write_csv(tmp)
        else:
            if _is_parquet(path):
                raise BadInput("writing Parquet needs pandas (with pyarrow) or polars")
            names = [c for c in data if c != column] + [column]
            cols = [data[c].tolist() for c in data if c != column] + [weights.tolist()]
            with open(tmp, "w", newline="", encoding="utf-8") as f:
                out = csv.writer(f)
                out.writerow(names)
                for row in zip(*cols):
                    out.writerow([_cell(v) for v in row])
        put_in_place(tmp, path)
    except BadInput:
        discard(tmp)
        raise
    except BaseException as exc:
        discard(tmp)
        if isinstance(exc, Exception):
            raise BadInput(f"cannot write {path}: {exc}") from None
        raise


def _cell(v: Any) -> str:
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return ""
    return repr(v) if isinstance(v, float) else str(v)


def save_plot(result: Any, path: str) -> None:
    from ._engines import discard, put_in_place, temporary_beside

    tmp = temporary_beside(path)
    try:
        result.plot(tmp)
        put_in_place(tmp, path)
    except BaseException as exc:
        discard(tmp)
        if isinstance(exc, Exception):
            raise BadInput(f"cannot save the picture {path}: {exc}") from None
        raise


# --- the command


def check_outputs(args: argparse.Namespace) -> None:
    """Refuses, before any reading or solving, an --out or --plot that is an
    input (or holds one), whose folder is missing or not writable, or that
    the engine cannot write."""
    from ._engines import check_output

    inputs = [(args.input, "the input"), (args.targets, "the targets file")]
    if args.out:
        if args.engine == "duckdb" and not _is_parquet(args.out):
            raise BadInput("--engine duckdb writes Parquet: give --out a .parquet name")
        check_output(args.out, inputs, "--out", folder=args.engine == "spark")
    if args.plot:
        check_output(args.plot, inputs + [(args.out, "the --out file")], "--plot")


def run(args: argparse.Namespace) -> int:
    import tallowmere

    if args.verbose:
        logging.basicConfig(level=logging.INFO, format="tallowmere: %(message)s", stream=sys.stderr)
    if args.plot:
        if args.engine:
            raise BadInput("--plot needs the respondents' weights in memory: leave out --engine")
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            raise BadInput("--plot needs matplotlib: pip install 'tallowmere[plot]'") from None
    if len(args.sep) != 1:
        raise BadInput(f"--sep {args.sep!r}: the separator is one character")
    check_outputs(args)
    check_trim_options(args)
    targets = read_targets(args.targets)
    if not isinstance(targets, dict) or not targets:
        raise BadInput(f"{args.targets}: the targets must be a non-empty {{column: {{category: share}}}}")
    from ._targets import parse
    numeric = numeric_targets(targets)
    categorical = {c: t for c, t in targets.items() if c not in numeric}
    if not categorical and args.engine:
        raise BadInput(f"{args.targets}: the targets hold numeric totals only; --engine needs at least one "
                       "category margin (leave out --engine to calibrate in memory)")
    if categorical:
        parse(categorical, args.normalize)  # refused here, before any engine starts
    if not os.path.exists(args.input):
        raise BadInput(f"cannot read {args.input}: no such file")
    if args.weights is not None and args.weights in _columns(targets):
        raise BadInput(f"the weight column {args.weights!r} is also a target column")
    header = read_header(args.input, args.sep)
    if header is not None:
        check_header(args, header, targets)
    if not has_rows(args.input, args.sep):
        raise BadInput(f"{args.input} has no rows")
    if args.engine and args.replicates:
        raise BadInput("--replicates needs the respondents' weights in memory: leave out --engine")
    check_estimate_options(args)
    if args.replicates and header is None:
        raise BadInput("--replicates needs the data's header")
    if header is not None:
        check_estimate_columns(args, header)
    if args.engine:
        if args.cluster:
            raise BadInput("--cluster is not taken with --engine: the engines calibrate cells, and a cluster "
                           "spans several; calibrate in memory (without --engine)")
        return run_engine(args, targets)
    # A CSV goes back out as it came; into Parquet its other columns take their types.
    typed = args.out is not None and _is_parquet(args.out)
    na = _na_values(args)
    data = read_data(args.input, _columns(targets) if typed else None, args.sep, na)
    if _rows(data) == 0:
        raise BadInput(f"{args.input} has no rows")
    replicates = getattr(args, "replicate_columns", None) if args.replicates else None
    design_columns = [c for c in (args.strata, args.psu) if c]
    estimated = estimate_columns(args)
    view = data if _is_parquet(args.input) else with_missing(
        data, _columns(targets) + ([args.weights] if args.weights else []) + ([args.cluster] if args.cluster else [])
        + (replicates or []) + design_columns + estimated + ([args.by] if args.by else []) + (
            [args.fpc] if args.fpc else []), na)
    view = as_numbers(view, numeric)
    if args.fpc:
        view = as_numbers(view, [args.fpc], "it is the fpc column")
    view = as_numbers(view, [c for c in estimated if c not in numeric and all_numbers(view, c)],
                      "it is estimated")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        result = tallowmere.calibrate(view, targets, weights=args.weights, method=args.method,
                                      **bounds_arguments(args), bounds_on=args.bounds_on, total=args.total,
                                      cluster=args.cluster, verbose=args.verbose, normalize=args.normalize,
                                      threads=args.threads, replicates=replicates, progress=show_progress(args),
                                      **design_arguments(args),
                                      **max_deff_argument(args))
    trimmed = trim_of(args, result)
    if trimmed is not None and trimmed.result is not None:
        result = trimmed.result  # calibrated again within the limits: its estimates, its status
    # The estimates before any output is written: one that cannot be formed
    # (a stratum of one PSU, a missing value) stops the run with no file left.
    estimates = estimates_block(args, result, estimated)
    if args.out:
        extra = None
        if replicates:
            extra = {replicate_output(args, name): result.replicates.values[:, r]
                     for r, name in enumerate(result.replicates.names)}
        weights = result.weights if trimmed is None else trimmed.weights
        write_data(data, np.asarray(weights, dtype=float), args.weight_column, args.out, extra)
    if args.plot:
        save_plot(result if trimmed is None else trimmed, args.plot)
    return _finish(args, result, estimates, trimmed)


# --- trimming


def check_trim_options(args: argparse.Namespace) -> None:
    """Refuses the trim options without --trim, and those that need the
    respondents' weights with --engine, before any reading."""
    if args.trim is None:
        for flag, given in (("--trim-strict", args.trim_strict), ("--recalibrate", args.recalibrate),
                            ("--trim-on", args.trim_on != "weight")):
            if given:
                raise BadInput(f"{flag} goes with --trim LO HI")
        return
    lo, hi = args.trim
    if math.isnan(lo) or math.isnan(hi) or lo > hi or (math.isinf(lo) and math.isinf(hi)):
        raise BadInput(f"--trim {lo:g} {hi:g}: give LO <= HI, at least one of them finite")
    if args.recalibrate and args.trim_strict:
        raise BadInput("--trim-strict trims the weights; --recalibrate calibrates within the limits: give one")
    if args.recalibrate and args.bounds:
        raise BadInput("--recalibrate takes its bounds from --trim: leave out --bounds")
    if args.engine and not args.recalibrate:
        raise BadInput("--engine writes the calibrated cells' weights: trimming each weight needs them in "
                       "memory (leave out --engine), or calibrate within the limits in the engine with "
                       "--recalibrate")
    if args.engine and args.trim_on == "weight" and args.weights:
        raise BadInput("--engine bounds each cell's factor, and with --weights the initial weights vary inside "
                       "a cell: limits in the weights' units cannot be held from the cells; give --trim-on "
                       "initial (ratios to the initial weights), or leave out --engine")
    if args.engine:  # the engine's bounded calibration: g within [LO, HI], the weights with equal initial ones
        args.bounds, args.bounds_on = [max(lo, 0.0), hi], "initial"


def trim_of(args: argparse.Namespace, result: Any) -> Any:
    """The calibrated weights trimmed (or calibrated again within the
    limits) as --trim says, or None without it."""
    if args.trim is None:
        return None
    import tallowmere

    lo, hi = (None if math.isinf(x) else x for x in args.trim)
    limits = {"g": (lo, hi)} if args.trim_on == "initial" else {"lower": lo, "upper": hi}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        return tallowmere.trim(result, **limits, strict=args.trim_strict, recalibrate=args.recalibrate)


def estimates_block(args: argparse.Namespace, result: Any,
                    estimated: "Sequence[str]") -> "tuple[str, list] | None":
    """The table of estimates and the warnings it raised, or None without --estimate."""
    if not estimated:
        return None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", tallowmere_warning())
        text = estimates_text(result, estimated, args.by, "replace" if args.deff_replace else True)
    return text, list(caught)


def _finish(args: argparse.Namespace, result: Any, estimates: "tuple[str, list] | None" = None,
            trimmed: Any = None) -> int:
    """Prints the report (whose last lines are the warnings) or the short
    line with the warnings on standard error, then what --trim did and the
    table of estimates; returns the exit code."""
    if args.report:
        print(result.summary())
    else:
        print(_short(result))
        for line in result.warnings:
            print(f"tallowmere: warning: {line}", file=sys.stderr)
    if trimmed is not None:
        print()
        print(trimmed.summary() if args.report else trimmed.short())
    if estimates is not None:
        text, caught = estimates
        print()
        print(text)
        for w in caught:
            print(f"tallowmere: warning: {w.message}", file=sys.stderr)
    return 0 if result.converged else EXIT_STATUS_BASE + int(result.status)


# --- estimates


ESTIMATE_OPTIONS = ("estimate", "by", "deff_replace", "strata", "psu", "fpc")
REPLICATE_OPTIONS = (("replicate_scale", "--replicate-scale"), ("replicate_rscales", "--replicate-rscales"),
                     ("mse", "--mse"))


def tallowmere_warning() -> type:
    from ._errors import CalibrationWarning
    return CalibrationWarning


def estimate_columns(args: argparse.Namespace) -> "list[str]":
    """The columns --estimate names (repeated, or comma lists), each once."""
    out: list = []
    for spec in args.estimate or ():
        for part in (p.strip() for p in spec.split(",")):
            if part and part not in out:
                out.append(part)
    return out


def check_estimate_options(args: argparse.Namespace) -> None:
    """Refuses the estimate options where they cannot be used, before any
    reading: with --engine (cells hold no PSUs), --by without --estimate, the
    replicate variance settings without --replicates."""
    if args.engine:
        named = [f"--{k.replace('_', '-')}" for k in ESTIMATE_OPTIONS if getattr(args, k)]
        named += [flag for k, flag in REPLICATE_OPTIONS if getattr(args, k)]
        if named:
            raise BadInput(f"{', '.join(named)} {'is' if len(named) == 1 else 'are'} not taken with --engine: "
                           "the standard errors need the "
                           "respondents, and the engines calibrate cells; leave out --engine")
    if args.estimate is not None and not estimate_columns(args):
        raise BadInput("--estimate names no columns")
    if args.by and not args.estimate:
        raise BadInput("--by needs --estimate (the columns to estimate in each domain)")
    if args.deff_replace and not args.estimate:
        raise BadInput("--deff-replace needs --estimate (the design effects are those of the estimates)")
    if not args.replicates:
        named = [flag for k, flag in REPLICATE_OPTIONS if getattr(args, k)]
        if named:
            raise BadInput(f"{', '.join(named)} needs --replicates")


def check_estimate_columns(args: argparse.Namespace, header: "Sequence[str]") -> None:
    """Every column the estimates and the design name is in the data."""
    from ._checks import suggest

    named = [("--estimate", c) for c in estimate_columns(args)]
    named += [(f"--{k}", getattr(args, k)) for k in ("by", "strata", "psu", "fpc") if getattr(args, k)]
    for flag, column in named:
        if column not in header:
            raise BadInput(f"{flag}: the data have no column {column!r}" + suggest(column, list(header)))


def design_arguments(args: argparse.Namespace) -> dict:
    """What calibrate takes of the design and the replicate variance."""
    out = {k: getattr(args, k) for k in ("strata", "psu", "fpc") if getattr(args, k)}
    if args.replicate_scale is not None:
        out["replicate_scale"] = args.replicate_scale
    if args.replicate_rscales is not None:
        try:
            out["replicate_rscales"] = [float(v) for v in args.replicate_rscales.split(",")]
        except ValueError:
            raise BadInput(f"--replicate-rscales {args.replicate_rscales!r}: give a number or a comma list "
                           "of numbers") from None
    if args.mse:
        out["mse"] = True
    return out


def all_numbers(data: Any, column: str) -> bool:
    """Whether every value of a column read as text is a number or missing
    (then it is estimated as a number, else as categories)."""
    kind = type(data).__module__.split(".", 1)[0]
    values = data[column].to_list() if kind in ("pandas", "polars") else list(data[column])
    for v in values:
        if v is None or v == "" or isinstance(v, (int, float)):
            continue
        try:
            float(v)
        except (TypeError, ValueError):
            return False
    return True


def estimates_text(result: Any, columns: "Sequence[str]", by: "str | None", deff: Any = True) -> str:
    """The table of the means (a category column's shares), with standard
    errors, 95% confidence intervals and design effects, under a line that
    says where the standard errors come from."""
    from ._estimates import estimates
    from ._result import _text_table

    rows = [["estimate"] + ([by] if by else []) + ["category", "mean", "se", "ci_low_95", "ci_high_95", "deff",
                                                   "respondents"]]
    for column in columns:
        cols = estimates(result, "mean", column, by, as_columns=True, deff=deff)
        value = cols["mean"] if "mean" in cols else cols["proportion"]
        kind = "mean" if "mean" in cols else "proportion"
        category = next((cols[k] for k in cols if k not in (by, "mean", "proportion", "se", "ci_low_95",
                                                             "ci_high_95", "deff", "respondents")), None)
        for i in range(len(value)):
            rows.append([f"{kind} of {column}"] + ([str(cols[by][i])] if by else [])
                        + [str(category[i]) if category is not None else ""]
                        + [_number(value[i]), _number(cols["se"][i]), _number(cols["ci_low_95"][i]),
                           _number(cols["ci_high_95"][i]), _number(cols["deff"][i], 6),
                           str(cols["respondents"][i])])
    if all(r[len(rows[0]) - 7] == "" for r in rows[1:]):  # no category column: leave it out
        at = len(rows[0]) - 7
        rows = [r[:at] + r[at + 1:] for r in rows]
    width = len(rows[0])
    head = source_line(result)
    if deff == "replace":
        head = head[:-1] + ", design effects against simple random sampling with replacement:"
    return head + "\n" + _text_table(rows, right=set(range(width - 6, width)))


def _number(x: float, digits: int = 7) -> str:
    return "nan" if not math.isfinite(x) else f"{x:.{digits}g}"


def source_line(result: Any) -> str:
    """Where the standard errors come from: the design, or the replicates."""
    rep = result.replicates
    if rep is not None:
        scale = 1.0 if rep.scale is None else rep.scale
        centre = "the full-sample estimate" if rep.mse else "their mean"
        return (f"standard errors from {len(rep.names)} calibrated replicate weights (scale {scale:g}, "
                f"deviations from {centre}):")
    return f"standard errors linearised under the calibration and the design ({result.design.describe()}):"


def max_deff_argument(args: argparse.Namespace) -> dict:
    """max_deff= of --max-deff, or nothing without it. With --engine it is
    taken when the weights are equal inside each cell (always so without
    --weights), and refused before anything is written otherwise."""
    return {} if args.max_deff is None else {"max_deff": args.max_deff}


def run_engine(args: argparse.Namespace, targets: dict) -> int:
    """The input aggregated, calibrated and written back inside an engine."""
    result = _engine_result(args, targets)
    if args.trim is not None:  # --recalibrate: the bounds came from --trim
        result.bounds_chosen, result.bounds_chosen_by = tuple(args.bounds), "--trim, calibrated within it"
    return _finish(args, result)


def _engine_result(args: argparse.Namespace, targets: dict) -> Any:
    import tallowmere

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
        if args.engine == "duckdb":
            from . import duckdb as engine

            read_options = None
            if not _is_parquet(args.input):
                header = read_header(args.input, args.sep) or []
                read_options = {"sep": args.sep, "header": True, "na_values": [""] + _na_values(args),
                                "dtype": {c: "VARCHAR" for c in _columns(targets) if c in header}}
            result = engine.calibrate(args.input, targets, weights=args.weights, out=args.out,
                                      method=args.method, **bounds_arguments(args), bounds_on=args.bounds_on,
                                      total=args.total, verbose=args.verbose, weight_column=args.weight_column,
                                      replace_column=args.replace_column, normalize=args.normalize,
                                      read_options=read_options, progress=show_progress(args),
                                      threads=args.threads, **max_deff_argument(args))
        else:
            result = _spark_run(args, targets)
    return result


def _spark_run(args: argparse.Namespace, targets: dict) -> Any:
    try:
        from pyspark.sql import SparkSession
        from pyspark.sql import functions as F
    except ImportError:
        raise BadInput("--engine spark needs PySpark: pip install 'tallowmere[spark]'") from None
    from . import spark as engine

    with _jvm_output_aside() as log, warnings.catch_warnings():
        # PySpark's note on the pandas version it was tested with says nothing of this run.
        warnings.filterwarnings("ignore", message="PySpark does not yet fully support", category=FutureWarning)
        try:
            return _spark_job(args, targets, SparkSession, F, engine)
        except (BadInput, CalibrationInputError):
            raise
        except BaseException:
            log.seek(0)
            sys.stderr.write(log.read().decode("utf-8", "replace")[-20000:])  # the JVM's account of it
            raise


@contextlib.contextmanager
def _jvm_output_aside():
    """While active, what the Java process of Spark writes to standard error
    (its start-up notes, warnings and progress bars) goes to a temporary
    file instead, so that a refusal stays one line; Python's own standard
    error is unchanged."""
    log = tempfile.TemporaryFile()
    sys.stderr.flush()
    saved = os.dup(2)
    python_side = os.fdopen(os.dup(saved), "w", buffering=1, encoding=getattr(sys.stderr, "encoding", None))
    old = sys.stderr
    handlers = [h for name in (None, "tallowmere") for h in logging.getLogger(name).handlers
                if isinstance(h, logging.StreamHandler) and getattr(h, "stream", None) is old]
    os.dup2(log.fileno(), 2)
    sys.stderr = python_side
    for h in handlers:
        h.setStream(python_side)
    try:
        yield log
    finally:
        python_side.flush()
        os.dup2(saved, 2)
        os.close(saved)
        sys.stderr = old
        for h in handlers:
            h.setStream(old)
        python_side.close()
        log.close()


def _spark_job(args: argparse.Namespace, targets: dict, SparkSession: Any, F: Any, engine: Any) -> Any:
    session = (SparkSession.builder.master("local[*]").appName("tallowmere")
               .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
               .getOrCreate())
    session.sparkContext.setLogLevel("ERROR")
    try:
        reader = session.read
        try:
            if _is_parquet(args.input):
                frame = reader.parquet(args.input)
            else:
                frame = reader.option("header", True).option("sep", args.sep).csv(args.input)
                na = _na_values(args)
                if na:
                    for c in _columns(targets) + ([args.weights] if args.weights else []):
                        if c in frame.columns:
                            col = frame["`" + c.replace("`", "``") + "`"]
                            frame = frame.withColumn(c, F.when(col.isin(na), None).otherwise(col))
        except engine.spark_errors() as exc:
            from ._engines import reason
            raise BadInput(f"Spark cannot read {args.input}: {reason(exc)}") from None
        weighted, result = engine.calibrate(frame, targets, weights=args.weights, method=args.method,
                                            **bounds_arguments(args), bounds_on=args.bounds_on, total=args.total,
                                            verbose=args.verbose,
                                            weight_column=args.weight_column,
                                            replace_column=args.replace_column or not args.out,
                                            normalize=args.normalize, with_result=True,
                                            progress=show_progress(args), threads=args.threads,
                                            **max_deff_argument(args))
        if args.out:
            engine.write_parquet(weighted, args.out, [(args.input, "the input"), (args.targets, "the targets file")])
        return result
    finally:
        session.stop()


def _bound_word(value: "str | float", what: str) -> "float | str":
    if isinstance(value, str) and value.strip().lower() == "tightest":
        return "tightest"
    try:
        return float(value)
    except ValueError:
        raise BadInput(f"{what} takes a number or \"tightest\", got {value!r}") from None


def bounds_arguments(args: argparse.Namespace) -> dict:
    """The bounds= (and tightest_slack=) of --bounds, --min-weight and
    --max-weight, each a number or "tightest"."""
    out: dict = {}
    given = getattr(args, "bounds", None)
    lo, hi = getattr(args, "min_weight", None), getattr(args, "max_weight", None)
    if given is not None and (lo is not None or hi is not None):
        raise BadInput("give --bounds or --min-weight/--max-weight, not both")
    if given is not None:
        if len(given) == 1 and str(given[0]).strip().lower() == "tightest":
            out["bounds"] = "tightest"
        elif len(given) == 2:
            out["bounds"] = (_bound_word(given[0], "--bounds"), _bound_word(given[1], "--bounds"))
        else:
            raise BadInput("--bounds takes two values LO HI, or \"tightest\" alone")
    elif lo is not None or hi is not None:
        out["bounds"] = (0.0 if lo is None else _bound_word(lo, "--min-weight"),
                         float("inf") if hi is None else _bound_word(hi, "--max-weight"))
    else:
        out["bounds"] = None
    if getattr(args, "tightest_slack", None) is not None:
        out["tightest_slack"] = args.tightest_slack
    return out


def _short(result: Any) -> str:
    lines = [result._headline(), result._weights_line(), result._bounds_line(), *result._chosen_lines()]
    if getattr(result, "deff_target", None) is not None:
        lines.append(result.deff_target.line())
    return "\n".join(lines)


def main(argv: "Sequence[str] | None" = None) -> int:
    args = parser().parse_args(argv)
    try:
        import tallowmere
    except ImportError as exc:
        print(f"tallowmere: error: {exc}", file=sys.stderr)
        return EXIT_BAD_INPUT
    try:
        return run(args)
    except (BadInput, tallowmere.CalibrationInputError, NotImplementedError, TypeError, OSError) as exc:
        print(f"tallowmere: error: {_one_line(exc)}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt:
        print("tallowmere: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _one_line(exc: BaseException) -> str:
    text = " ".join(line.strip() for line in str(exc).splitlines() if line.strip())
    return text or type(exc).__name__
