"""Joint margins: a margin over a tuple of columns, ("stype", "sch.wide"),
whose categories are tuples of their values, ("E", "Yes"). Such a margin is
calibrated as one derived code column (the index of each respondent's tuple
in the margin's categories; -1 when any of its columns is missing). Here:
the names and categories of a joint margin as people read them, the check
of its keys, the consistency of margins that share columns, and the coding
of the data's columns into the derived codes."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._columns import Encoded, _is_missing, _plain, encode, factorize, label_key
from ._errors import CalibrationInputError
from ._format import fmt

# How far (as a share of the population) two margins that share columns may
# disagree on those columns' shares and still be taken as one population.
OVERLAP_TOLERANCE = 1e-6


def is_joint(name: Any) -> bool:
    return isinstance(name, tuple)


def columns_of(name: Any) -> tuple:
    """The data's columns a margin reads."""
    return name if is_joint(name) else (name,)


def all_columns(names) -> list:
    """Every column the margins read, each once, in the order first named."""
    out: list = []
    for name in names:
        for c in columns_of(name):
            if c not in out:
                out.append(c)
    return out


def margin_text(name: Any) -> str:
    """stype x sch.wide for a joint margin, the column's name otherwise."""
    return " x ".join(str(c) for c in name) if is_joint(name) else str(name)


def category_text(name: Any, label: Any) -> str:
    """A category with its margin, as the messages write it: stype = E, or
    stype=E, sch.wide=Yes for a joint margin."""
    if is_joint(name):
        return ", ".join(f"{c}={v}" for c, v in zip(name, label))
    return f"{name} = {label}"


def label_text(name: Any, label: Any) -> str:
    """The category alone, as the report's category column writes it."""
    if is_joint(name):
        return ", ".join(f"{c}={v}" for c, v in zip(name, label))
    return str(label)


def check_key(name: Any, cats) -> None:
    """Refuses a joint margin without columns, with a column twice, or with a
    category that is not a tuple of one value per column."""
    if not is_joint(name):
        return
    if not name:
        raise CalibrationInputError("a joint margin needs at least one column: the key () names none")
    seen: set = set()
    for c in name:
        if isinstance(c, tuple):
            raise CalibrationInputError(f"the joint margin {name!r} names a tuple {c!r} as a column")
        if c in seen:
            raise CalibrationInputError(f"the joint margin {margin_text(name)} names the column {c!r} twice")
        seen.add(c)
    for cat in cats:
        if not isinstance(cat, tuple) or len(cat) != len(name):
            raise CalibrationInputError(
                f"the joint margin {margin_text(name)}: the category {cat!r} is not a tuple of "
                f"{len(name)} value{'s' if len(name) != 1 else ''}, one for each of its columns {name!r}")

    keys: dict = {}
    for cat in cats:
        key = tuple(label_key(v) for v in cat)
        if key in keys:
            raise CalibrationInputError(
                f"the joint margin {margin_text(name)} lists the category {category_text(name, cat)} twice "
                f"(as {keys[key]!r} and {cat!r})")
        keys[key] = cat


# --- margins that share columns


def _marginal(name: Any, labels: list, shares: np.ndarray, shared: list) -> dict:
    """The shares of the columns `shared` implied by one margin: key -> [values, share]."""

    cols = columns_of(name)
    pos = [cols.index(c) for c in shared]
    out: dict = {}
    for label, t in zip(labels, shares):
        values = label if is_joint(name) else (label,)
        part = tuple(values[p] for p in pos)
        key = tuple(label_key(v) for v in part)
        entry = out.setdefault(key, [part, 0.0])
        entry[1] += float(t)
    return out


def check_overlaps(margins) -> None:
    """Refuses two margins that share columns but not the shares of those
    columns (at most OVERLAP_TOLERANCE apart), naming both margins and the
    largest difference; consistent ones are calibrated as given, their
    shared rows being redundant (as a margin given twice is)."""

    names = margins.names
    if not any(is_joint(n) for n in names):
        return
    problems = []
    for i in range(len(names)):
        for j in range(i + 1, len(names)):
            a, b = names[i], names[j]
            shared = [c for c in columns_of(a) if c in columns_of(b)]
            if not shared:
                continue
            ma = _marginal(a, margins.labels[i], margins.shares[i], shared)
            mb = _marginal(b, margins.labels[j], margins.shares[j], shared)
            worst, where = -1.0, None
            for key in list(ma) + [k for k in mb if k not in ma]:
                part = (ma.get(key) or mb.get(key))[0]
                sa = ma[key][1] if key in ma else 0.0
                sb = mb[key][1] if key in mb else 0.0
                if abs(sa - sb) > worst:
                    worst, where = abs(sa - sb), (part, sa, sb)
            if worst <= OVERLAP_TOLERANCE:
                continue
            part, sa, sb = where
            cat = ", ".join(f"{c}={v}" for c, v in zip(shared, part))
            if margins.counts:
                p = margins.population
                gap = (f"{fmt(sa * p)} against {fmt(sb * p)}, a difference of {fmt(abs(sa - sb) * p)} "
                       "in the counts")
            else:
                gap = f"{sa:.6g} against {sb:.6g}, a difference of {abs(sa - sb):.3g} in the shares"
            problems.append(f"the margins {margin_text(a)} and {margin_text(b)} disagree on "
                            f"{' x '.join(map(str, shared))}: the largest difference is at {cat}: {gap}")
    if problems:
        raise CalibrationInputError("; ".join(problems) + " (margins that share columns must give those "
                                    "columns the same shares)")


# --- the derived codes


def encode_joint(table, name: tuple, labels: list, counts: "np.ndarray | None" = None):
    """The derived codes of a joint margin: each of its columns coded against
    the values its categories give that column, then every respondent's tuple
    looked up among the categories. A respondent missing in any of the
    columns is missing in the margin. `unknown` lists the tuples of the data
    that no category lists (with their respondents; `counts` gives each
    row's respondents when the rows are cells)."""

    k = len(name)
    # The values each column takes in the categories, each once.
    parts: "list[list]" = [[] for _ in range(k)]
    part_index: "list[dict]" = [{} for _ in range(k)]
    cat_parts = []
    for label in labels:
        idx = []
        for p, v in enumerate(label):
            key = label_key(v)
            if key not in part_index[p]:
                part_index[p][key] = len(parts[p])
                parts[p].append(v)
            idx.append(part_index[p][key])
        cat_parts.append(idx)
    columns = [encode(table.column(c), parts[p]) for p, c in enumerate(name)]
    merged = [(f"{c}={label}", vals) for c, e in zip(name, columns) for label, vals in e.merged]

    n = table.n
    valid = np.ones(n, dtype=bool)
    for e in columns:
        valid &= e.codes >= 0
    codes = np.full(n, -1, dtype=np.int32)
    if valid.any():
        codes[valid] = _lookup([e.codes[valid] for e in columns], [len(p) for p in parts], cat_parts)
    per_row = np.ones(n, dtype=np.int64) if counts is None else counts

    unknown = []
    missing_rows = ~valid
    if any(e.unknown for e in columns) or (codes[valid] < 0).any():
        # Which rows hold a value (or a tuple) no category lists, and which a missing value.
        missing_rows = np.zeros(n, dtype=bool)
        for c in name:
            raw, uniques = factorize(table.column(c))
            raw = np.asarray(raw)
            gone = np.array([_is_missing(u) for u in uniques] + [True], dtype=bool)
            missing_rows |= gone[np.where(raw < 0, len(uniques), raw)]
        odd = np.flatnonzero((codes < 0) & ~missing_rows)
        if odd.size:
            values = []
            for c in name:
                col = table.column(c)
                col = col.to_list() if hasattr(col, "to_list") else list(col)
                values.append([_plain(col[i]) for i in odd.tolist()])
            held: dict = {}
            for r, row in enumerate(zip(*values)):
                held[row] = held.get(row, 0) + int(per_row[odd[r]])
            unknown = [(row, c) for row, c in held.items()]
    respondents = np.bincount(codes[codes >= 0], weights=per_row[codes >= 0],
                              minlength=len(labels)).astype(np.int64)
    missing = int(per_row[missing_rows].sum())
    return Encoded(codes, respondents, unknown, missing, merged)


# Beyond this many combinations of the columns' values, the tuples are looked
# up through the distinct tuples of the data instead of a table of every one.
DENSE_COMBINATIONS = 1 << 22


def _lookup(parts: "list[np.ndarray]", sizes: "list[int]", cat_parts: "list[list[int]]") -> np.ndarray:
    """The category of every row's tuple of column codes (all valid), -1 for
    a tuple no category lists."""
    combinations = 1
    for s in sizes:
        combinations *= s
    if combinations <= DENSE_COMBINATIONS:
        lut = np.full(combinations, -1, dtype=np.int32)
        for j, idx in enumerate(cat_parts):
            lut[np.ravel_multi_index(idx, sizes)] = j
        flat = np.ravel_multi_index(tuple(p.astype(np.int64) for p in parts), sizes)
        return lut[flat]
    rows, inverse = np.unique(np.stack(parts, axis=1), axis=0, return_inverse=True)
    where = {tuple(idx): j for j, idx in enumerate(cat_parts)}
    found = np.array([where.get(tuple(r), -1) for r in rows.tolist()], dtype=np.int32)
    return found[inverse.reshape(-1)]
