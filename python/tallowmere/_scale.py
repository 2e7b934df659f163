"""The weights' scale: brought near 1 for the compiled module, whose sums
must neither underflow nor overflow, and summed without overflow for the
caller's total."""

from __future__ import annotations

import math

import numpy as np


def largest(w: np.ndarray) -> float:
    """The largest weight (0 for none), which `scaled` and `weight_total` take
    when the caller has it already."""
    return float(w.max()) if w.size else 0.0


def scaled(w: np.ndarray, top: "float | None" = None) -> np.ndarray:
    """w for the module: weights whose largest lies far from 1 (below 1e-100
    or above 1e100) brought near 1 by a power of two, so that its sums
    neither underflow nor overflow; the calibrated weights are the same up
    to their scale, which the caller's total sets."""
    top = largest(w) if top is None else top
    if not (top > 0 and math.isfinite(top)) or 1e-100 <= top <= 1e100:
        return w
    return np.ldexp(w, -math.frexp(top)[1])


def weight_total(w: np.ndarray, top: "float | None" = None) -> float:
    """The sum of non-negative weights, without overflow on the way."""
    top = largest(w) if top is None else top
    if not top > 0:
        return 0.0
    with np.errstate(over="ignore"):
        return float(np.sum(w / top)) * top
