"""How numbers are written in messages and reports."""

from __future__ import annotations

import math


def fmt(x: float) -> str:
    """A number as people write it: 0.02, 1,000, 3."""
    if math.isfinite(x) and 1000 <= abs(x) < 1e15 and float(x).is_integer():
        return f"{x:,.0f}"
    return f"{x:.6g}"


def fmt_apart(a: float, b: float) -> "tuple[str, str]":
    """Two numbers with as many digits as it takes to tell them apart."""
    x, y = fmt(a), fmt(b)
    digits = 7
    while x == y and digits <= 17:
        x, y = f"{a:.{digits}g}", f"{b:.{digits}g}"
        digits += 1
    return x, y
