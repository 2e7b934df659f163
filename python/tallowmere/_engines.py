"""The steps the engine adapters (DuckDB, Spark) and the command line share
around their own aggregation, join and writing: checking the columns a call
names against the data, choosing helper column names the data do not have,
turning an engine's own error into one line, and writing an output beside
its final name first, so that nothing is written over until the new file is
whole. (The weights an engine counts are refused by
_checks.check_weight_counts.)"""

from __future__ import annotations

import os
import shutil
import tempfile
from typing import Any

from . import _cluster, _design, _numeric
from ._errors import CalibrationInputError
from ._joint import all_columns
from ._targets import parse


def engine_targets(targets: Any, method: Any, settings: dict, normalize: bool, where: str):
    """What an engine adapter takes of a call: the names of the numeric totals
    (refused for a method other than greg) and the parsed category margins;
    cluster= and a design are refused there."""
    _cluster.refuse_in(settings, where)
    _design.refuse_in(settings, where)
    numeric_names = _numeric.named_in(targets)
    _numeric.refuse_engine_method(numeric_names, method, where)
    category_targets = {k: v for k, v in _numeric.as_mapping(targets).items() if k not in numeric_names} \
        if numeric_names else targets
    return numeric_names, parse(category_targets, normalize)


def squares_column(settings: dict, weights: "str | None", taken: "list[str]") -> "str | None":
    """The name of the cells' sum of squared initial weights, which a call
    with max_deff= and weights= aggregates so that calibrate_cells can tell
    whether they are equal inside each cell (without weights= they are);
    else None."""
    if settings.get("max_deff") is None or weights is None:
        return None
    return fresh_name("tallowmere_w2", taken)


def fresh_name(base: str, taken: "list[str]") -> str:
    """base, or base_1, base_2, ...: a name no column of the data has."""
    lower = {t.lower() for t in taken}
    name, i = base, 0
    while name.lower() in lower:
        i += 1
        name = f"{base}_{i}"
    return name


def existing_column(name: str, columns: "list[str]") -> "str | None":
    """The column of the data that `name` would collide with (engines match
    names without regard to case), or None."""
    for c in columns:
        if c.lower() == name.lower():
            return c
    return None


def target_columns(margins, columns: "list[str]", weights: "str | None", weight_column: str,
                   replace_column: bool = False) -> "list[str]":
    """The target columns' names (each column of a joint margin once), once
    the data are known to hold them and the weight column, and not to hold
    `weight_column` already (unless replace_column says to replace it)."""
    names = [str(c) for c in all_columns(margins.names)]  # a joint margin's columns each once
    missing = [c for c in names if c not in columns]
    if missing:
        raise CalibrationInputError("the targets name columns that are not in the data: "
                                    + ", ".join(repr(c) for c in missing))
    if weights is not None and weights not in columns:
        raise CalibrationInputError(f"the weight column {weights!r} is not in the data")
    if weights is not None and weights in names:
        raise CalibrationInputError(f"the weight column {weights!r} is also a target column")
    taken = existing_column(weight_column, columns)
    if taken is not None and not replace_column:
        raise CalibrationInputError(f"the data already have a column {taken!r}; give another "
                                    "weight_column=, or replace_column=True to replace it")
    if len(set(c.lower() for c in columns)) < len(columns):
        seen: dict = {}
        for c in columns:
            seen.setdefault(c.lower(), []).append(c)
        twice = next(v for v in seen.values() if len(v) > 1)
        raise CalibrationInputError(f"the data have {len(twice)} columns named {twice[0]!r}"
                                    + (f" ({', '.join(map(repr, twice))})" if len(set(twice)) > 1 else "")
                                    + "; give each column its own name")
    return names


def check_numeric_columns(names: "list[str]", columns: "list[str]", weights: "str | None") -> None:
    """The numeric totals' columns are in the data, and none is the weight column."""
    missing = [c for c in names if c not in columns]
    if missing:
        raise CalibrationInputError("the numeric totals name columns that are not in the data: "
                                    + ", ".join(repr(c) for c in missing))
    if weights is not None and weights in names:
        raise CalibrationInputError(f"the weight column {weights!r} is also a numeric total")


def numeric_layout(names: "list[str]", taken: "list[str]"):
    """The helper columns of the numeric totals' sums: for each column its
    (column, sum name, product names with itself and the columns after it,
    bad-count name, non-zero-count name), and the sums= and products=
    mappings calibrate_cells reads them by."""
    taken = list(taken)

    def new(base):
        name = fresh_name(base, taken)
        taken.append(name)
        return name
    layout, sums, products = [], {}, {}
    for j, c in enumerate(names):
        sum_name = new(f"tallowmere_sx{j}")
        product_names = []
        for l in range(j, len(names)):
            product_names.append(new(f"tallowmere_sxx{j}_{l}"))
            products[(c, names[l])] = product_names[-1]
        layout.append((c, sum_name, product_names, new(f"tallowmere_bad{j}"), new(f"tallowmere_nonzero{j}")))
        sums[c] = sum_name
    return layout, sums, products


def reason(exc: BaseException) -> str:
    """An engine's error as one line: its first line that says something,
    without the engine's class prefix and Java stack."""
    text = str(exc).strip()
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    first = lines[0] if lines else type(exc).__name__
    return first[:400] + (" ..." if len(first) > 400 else "")


def check_output(path: Any, inputs: "list[Any]", what: str = "out", folder: bool = False) -> str:
    """The output path, once it is known not to be one of the inputs (paths,
    or (path, what it is) pairs; compared by their real paths, through
    symbolic and hard links), and its folder to
    exist and be writable; refused otherwise, before any work."""
    path = os.fspath(path)
    real = os.path.realpath(path)
    for given in inputs:
        label = "the input"
        if isinstance(given, tuple):
            given, label = given
        if given is None:
            continue
        given = os.fspath(given)
        if not isinstance(given, str):
            continue
        other = os.path.realpath(given)
        same = real == other or (os.path.exists(path) and os.path.exists(given)
                                 and os.path.samefile(path, given))
        inside = os.path.exists(given) and other.startswith(real.rstrip(os.sep) + os.sep)
        if same or inside:
            raise CalibrationInputError(
                f"{what} {path} is {label + ' ' + given if same else 'a folder that holds ' + label + ' ' + given}"
                ": give another name (an input is never written over)")
    parent = os.path.dirname(real) or "."
    if not os.path.isdir(parent):
        raise CalibrationInputError(f"{what} {path}: the folder {os.path.dirname(path) or '.'} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK):
        raise CalibrationInputError(f"{what} {path}: the folder {os.path.dirname(path) or '.'} is not writable")
    if os.path.isdir(real) and not folder:
        raise CalibrationInputError(f"{what} {path} is a folder: give a file name")
    return path


def temporary_beside(path: str, folder: bool = False) -> str:
    """A new name in the folder of `path` to write to before it replaces
    `path` (a file; a folder when `folder`, which the writer creates)."""
    parent = os.path.dirname(os.path.abspath(path))
    name = os.path.basename(path.rstrip(os.sep))
    base = "." + name + ".tallowmere-"
    if folder:
        tmp = tempfile.mkdtemp(prefix=base, dir=parent)
        os.rmdir(tmp)  # the writer makes it
        return tmp
    # The extension stays last: writers that choose the format by it still can.
    fd, tmp = tempfile.mkstemp(prefix=base, suffix=os.path.splitext(name)[1], dir=parent)
    os.close(fd)
    return tmp


def put_in_place(tmp: str, path: str) -> None:
    """`tmp` renamed to `path`, replacing what was there (a file or a folder)."""
    if os.path.isdir(path) and not os.path.islink(path):
        old = temporary_beside(path, folder=True)
        os.rename(path, old)
        try:
            os.rename(tmp, path)
        except BaseException:
            os.rename(old, path)
            raise
        shutil.rmtree(old, ignore_errors=True)
    elif os.path.isdir(tmp) and os.path.lexists(path):
        os.remove(path)
        os.rename(tmp, path)
    else:
        os.replace(tmp, path)


def discard(tmp: str) -> None:
    """The temporary output of a write that failed, removed."""
    if os.path.isdir(tmp) and not os.path.islink(tmp):
        shutil.rmtree(tmp, ignore_errors=True)
    elif os.path.lexists(tmp):
        os.remove(tmp)

