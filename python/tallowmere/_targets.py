"""Targets as the caller writes them, {column: {category: share or count}},
checked and turned into per-margin share arrays in the order of their
categories, with the population total when they are counts."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from ._errors import CalibrationInputError
from ._format import fmt, fmt_apart
from ._joint import category_text, check_key, check_overlaps, margin_text

SHARE_TOLERANCE = 1e-6  # how far a margin's shares may sum from 1
COUNT_TOLERANCE = 1e-6  # how far (relative) margins of counts may differ in their total
ROUNDING_PER_CATEGORY = 0.005  # what rounding each share to whole percents can move it


def percent(x: float) -> str:
    return f"{100 * x:.3g} %"


class Margins:
    """Parsed targets: margin names, category labels, shares, and whether they
    were given as counts (then `population` is their total)."""

    def __init__(self, names, labels, shares, counts, population, notes=()):
        self.names = names
        self.labels = labels
        self.shares = shares
        self.counts = counts
        self.population = population
        self.notes = list(notes)  # what was done to the targets as given (a rescaling)


def as_mapping(obj: Any) -> "Mapping | None":
    """A mapping, or a pandas Series (such as a value_counts()) as one; None
    for anything else. A Series whose index repeats a label is refused."""
    if isinstance(obj, Mapping):
        return obj
    if type(obj).__module__.split(".", 1)[0] == "pandas" and type(obj).__name__ == "Series":
        if not obj.index.is_unique:
            dup = obj.index[obj.index.duplicated()][0]
            raise CalibrationInputError(f"the Series {obj.name!r} lists the category {dup!r} more than once")
        return dict(zip(obj.index.tolist(), obj.tolist()))
    return None


def _number(name: Any, cat: Any, v: Any) -> float:
    if type(v) is float:
        return v
    where = category_text(name, cat)
    if isinstance(v, (bool, np.bool_)):
        raise CalibrationInputError(f"{where}: the target {v!r} is a boolean, not a share or a count")
    try:
        return float(v)
    except (TypeError, ValueError):
        raise CalibrationInputError(f"{where}: the target {v!r} is not a number") from None


def _sum(v: np.ndarray, largest: float) -> float:
    """The sum of non-negative finite values, the largest of them given; inf
    (without NumPy's overflow warning) when it is beyond the largest float."""
    if largest * v.size < 1e300:  # far from overflow on the way
        return float(np.sum(v))
    with np.errstate(over="ignore"):
        return float(np.sum(v))


def parse(targets: Any, normalize: bool = False) -> Margins:
    """The targets checked and turned into shares. With normalize, the shares
    of a margin that miss 1 by no more than rounding each to whole percents
    can explain are rescaled to sum to 1, and `notes` says by how much.
    A key that is a tuple of columns is a joint margin, its categories
    tuples of their values; margins that share columns must agree on them."""
    targets = as_mapping(targets)
    if not targets:
        raise CalibrationInputError("targets must be a non-empty mapping {column: {category: share}}")
    names, labels, values = [], [], []
    largest = []  # each margin's largest target
    problems = []
    for name, given in targets.items():
        cats = as_mapping(given)
        if not cats:
            raise CalibrationInputError(
                f"targets[{name!r}] must be a non-empty mapping {{category: share}}, "
                f"not {'an empty one' if cats is not None else type(given).__name__}")
        check_key(name, cats)
        row = []
        for cat, v in cats.items():
            x = _number(name, cat, v)
            if not math.isfinite(x):
                problems.append(f"{category_text(name, cat)}: the target {v!r} is not finite")
            elif x < 0:
                problems.append(f"{category_text(name, cat)}: the target {fmt(x)} is negative")
            row.append(x)
        names.append(name)
        labels.append(list(cats))
        values.append(np.array(row, dtype=np.float64))
        largest.append(max(row))
    if problems:
        raise CalibrationInputError("; ".join(problems))

    counts = any(top > 1.0 for top in largest)
    sums = [_sum(v, top) for v, top in zip(values, largest)]
    notes: "list[str]" = []
    if not counts:
        bad = []
        for i, (name, s) in enumerate(zip(names, sums)):
            if abs(s - 1.0) <= SHARE_TOLERANCE:
                continue
            how = f"{fmt(1.0 - s)} short of 1" if s < 1.0 else f"{fmt(s - 1.0)} over 1"
            rounding = ROUNDING_PER_CATEGORY * len(values[i])
            if normalize and s > 0 and abs(s - 1.0) <= rounding:
                values[i] = values[i] / s
                notes.append(f"{margin_text(name)}: the shares sum to {fmt(s)}, {how}; they were rescaled to sum to 1 "
                             f"(each multiplied by {1.0 / s:.6g})")
            elif normalize:
                bad.append(f"{margin_text(name)}: the shares sum to {fmt(s)}, {how}, more than rounding "
                           f"{len(values[i])} shares to whole percents explains ({fmt(rounding)})")
            else:
                bad.append(f"{margin_text(name)}: the shares sum to {fmt(s)}, {how}")
        if bad:
            hint = ("fix the targets" if normalize else
                    "the shares of each margin must sum to 1; counts, with a value above 1, are turned into "
                    "shares; normalize=True (--normalize) rescales shares that miss 1 by a rounding")
            raise CalibrationInputError("; ".join(bad) + f" ({hint})")
        # passed on as given: the module takes shares that sum to 1 within its tolerance
        margins = Margins(names, labels, values, False, None, notes)
        check_overlaps(margins)
        return margins

    population = sums[0]
    if not population > 0:
        raise CalibrationInputError(f"{margin_text(names[0])}: the counts sum to {fmt(population)}")
    huge = [name for name, s in zip(names, sums) if not math.isfinite(s)]
    if huge:
        raise CalibrationInputError(
            f"the counts of {', '.join(map(margin_text, huge))} sum beyond the largest number a float holds "
            "(1.8e308): give shares, or counts in larger units")
    off = [(name, s) for name, s in zip(names, sums) if abs(s - population) > COUNT_TOLERANCE * population]
    if off:
        parts = []
        for name, s in off:
            a, b = fmt_apart(population, s)
            parts.append((a, f"{margin_text(name)} to {b}"))
        raise CalibrationInputError(
            f"targets given as counts must describe one population: {margin_text(names[0])} sums to {parts[0][0]} "
            "but " + ", ".join(p for _, p in parts))
    population = float(np.mean(sums))
    shares = [v / s for v, s in zip(values, sums)]
    margins = Margins(names, labels, shares, True, population, notes)
    check_overlaps(margins)
    return margins
