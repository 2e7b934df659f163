"""Targets as the caller writes them, {column: {category: share or count}},
checked and turned into per-margin share arrays in the order of their
categories, with the population total when they are counts."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

SHARE_TOLERANCE = 1e-6  # how far a margin's shares may sum from 1
COUNT_TOLERANCE = 1e-3  # how far (relative) margins of counts may differ in their total


class CalibrationInputError(ValueError):
    """The data, targets or weights cannot be calibrated as given; the message
    says what to change."""


def fmt(x: float) -> str:
    """A number as people write it: 0.02, 1,000, 3."""
    if math.isfinite(x) and abs(x) >= 1000 and float(x).is_integer():
        return f"{x:,.0f}"
    return f"{x:.6g}"


def percent(x: float) -> str:
    return f"{100 * x:.3g} %"


class Margins:
    """Parsed targets: margin names, category labels, shares, and whether they
    were given as counts (then `population` is their total)."""

    def __init__(self, names, labels, shares, counts, population):
        self.names = names
        self.labels = labels
        self.shares = shares
        self.counts = counts
        self.population = population


def parse(targets: Any) -> Margins:
    if not isinstance(targets, Mapping) or not targets:
        raise CalibrationInputError("targets must be a non-empty mapping {column: {category: share}}")
    names, labels, values = [], [], []
    problems = []
    for name, cats in targets.items():
        if not isinstance(cats, Mapping) or not cats:
            raise CalibrationInputError(
                f"targets[{name!r}] must be a non-empty mapping {{category: share}}, "
                f"not {type(cats).__name__ if not isinstance(cats, Mapping) else 'an empty one'}")
        row = []
        for cat, v in cats.items():
            try:
                x = float(v)
            except (TypeError, ValueError):
                raise CalibrationInputError(f"{name} = {cat}: the target {v!r} is not a number") from None
            if not math.isfinite(x):
                problems.append(f"{name} = {cat}: the target {v!r} is not finite")
            elif x < 0:
                problems.append(f"{name} = {cat}: the target {fmt(x)} is negative")
            row.append(x)
        names.append(name)
        labels.append(list(cats))
        values.append(np.array(row, dtype=np.float64))
    if problems:
        raise CalibrationInputError("; ".join(problems))

    counts = any(np.any(v > 1.0) for v in values)
    sums = [float(v.sum()) for v in values]
    if not counts:
        bad = []
        for name, s in zip(names, sums):
            if abs(s - 1.0) > SHARE_TOLERANCE:
                how = f"{fmt(1.0 - s)} short of 1" if s < 1.0 else f"{fmt(s - 1.0)} over 1"
                bad.append(f"{name}: the shares sum to {fmt(s)}, {how}")
        if bad:
            raise CalibrationInputError("; ".join(bad) + " (the shares of each margin must sum to 1; "
                                        "counts, with a value above 1, are turned into shares)")
        # passed on as given: the module takes shares that sum to 1 within its tolerance
        return Margins(names, labels, values, False, None)

    population = sums[0]
    if population <= 0:
        raise CalibrationInputError(f"{names[0]}: the counts sum to {fmt(population)}")
    off = [(name, s) for name, s in zip(names, sums) if abs(s - population) > COUNT_TOLERANCE * population]
    if off:
        raise CalibrationInputError(
            f"targets given as counts must describe one population: {names[0]} sums to {fmt(population)} "
            "but " + ", ".join(f"{name} to {fmt(s)}" for name, s in off))
    population = float(np.mean(sums))
    shares = [v / s for v, s in zip(values, sums)]
    return Margins(names, labels, shares, True, population)
