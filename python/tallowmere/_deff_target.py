"""A ceiling on Kish's design effect (max_deff=): the setting checked in the
caller's words, what the result says of it (`Result.deff_target`), its line
in the summary and its warning when the ceiling is out of reach. The
compiled module finds the weights; this module only reads its answer."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from ._errors import CalibrationInputError


@dataclass(frozen=True)
class DeffTarget:
    """What a calibration with max_deff= reached.

    max_deff     the ceiling asked for
    reached      Kish's design effect n Σw² / (Σw)² of the returned weights
    multiplier   the multiplier of the ceiling (of the term (mu/2) Σw² added to
                 the method's distance, the weights at total n): 0 when the
                 fit without the ceiling already met it, inf when it is out
                 of reach
    smallest     when out of reach, the smallest design effect that weights
                 meeting the targets (within the bounds) can have, which the
                 returned weights have; else None
    """

    max_deff: float
    reached: float
    multiplier: float
    smallest: "float | None"

    @property
    def binding(self) -> bool:
        """True when the ceiling moved the weights (the fit without it exceeds it)."""
        return self.multiplier > 0

    @property
    def reachable(self) -> bool:
        return self.smallest is None

    def line(self) -> str:
        """The summary's line."""
        if not self.reachable:
            return (f"max_deff {self.max_deff:g}: out of reach; the smallest design effect of weights "
                    f"meeting the targets is {self.smallest:.6g} (the weights returned)")
        if not self.binding:
            return (f"max_deff {self.max_deff:g}: not binding, the fit's design effect is "
                    f"{self.reached:.6g}")
        return (f"max_deff {self.max_deff:g}: design effect {self.reached:.6g} reached, "
                f"multiplier {self.multiplier:.6g}")


def check(settings: dict, *, cluster: Any = None) -> "float | None":
    """The ceiling of a call's settings (None without one), refused in the
    caller's words when it is not a number of at least 1 or is given with
    cluster= (whose rows are clusters, not the respondents whose weights the
    design effect is of)."""
    value = settings.get("max_deff")
    if value is None:
        settings.pop("max_deff", None)
        return None
    if isinstance(value, bool):
        raise CalibrationInputError(f"max_deff must be a number of at least 1, got {value!r}")
    try:
        ceiling = float(value)
    except (TypeError, ValueError):
        raise CalibrationInputError(f"max_deff must be a number of at least 1, got {value!r}") from None
    if not (math.isfinite(ceiling) and ceiling >= 1.0):
        raise CalibrationInputError(
            f"max_deff must be a finite number of at least 1 (Kish's design effect is never below 1), "
            f"got {value!r}")
    if cluster is not None:
        raise CalibrationInputError(
            "max_deff= with cluster= is not taken: the clusters' rows are not the respondents whose "
            "weights the design effect is of; leave out one of them")
    settings["max_deff"] = ceiling
    return ceiling


def of(native: dict, ceiling: "float | None") -> "DeffTarget | None":
    """What the compiled module's result says of the ceiling."""
    if ceiling is None:
        return None
    smallest = float(native.get("deff_smallest", 0.0))
    return DeffTarget(max_deff=ceiling, reached=float(native.get("deff_reached", math.nan)),
                      multiplier=float(native.get("deff_multiplier", 0.0)),
                      smallest=smallest if smallest > 0 else None)


def note(target: "DeffTarget | None") -> "str | None":
    """The warning of a ceiling out of reach (None otherwise): the targets are
    met, the design effect is not."""
    if target is None or target.reachable:
        return None
    return (f"max_deff={target.max_deff:g} cannot be reached: the smallest design effect of weights "
            f"that meet the targets (within the bounds) is {target.smallest:.6g}; the weights returned "
            "are those, and meet the targets")
