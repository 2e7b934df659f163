"""The sampling design named at calibrate(..., strata=, psu=, fpc=): each
respondent's stratum, primary sampling unit and finite population
correction, read and checked at the call, and the between-PSU variance of
totals within strata that the standard errors of estimates use.

Without a design each respondent is its own PSU of one stratum, sampled
with replacement. PSUs are nested in strata (a PSU label that appears in two
strata names two PSUs). `fpc` holds, per respondent, the number of PSUs of
its stratum in the population (R survey's `fpc`), or the sampling fraction
when every value is at most 1; it must be constant within a stratum."""

from __future__ import annotations

from functools import cached_property
from typing import Any

import numpy as np

from ._checks import suggest
from ._columns import Table, factorize
from ._errors import CalibrationInputError
from ._format import fmt


class Design:
    """Strata, PSUs and sampling fractions of the respondents.

    strata   int64 stratum index per respondent (0 .. H-1)
    psu      int64 PSU index per respondent (0 .. P-1), nested in strata
    psu_stratum  the stratum of each PSU
    fraction the sampling fraction of each stratum (0 without fpc)
    names    the caller's column names, (strata, psu, fpc), None where not given

    Given as None, the strata are one stratum and the PSUs the respondents;
    those arrays, like the PSUs' strata, are made only when an estimate
    first needs them, so a calibration without estimates never pays for them."""

    def __init__(self, strata: "np.ndarray | None", psu: "np.ndarray | None", fraction: np.ndarray,
                 names: tuple, n: int):
        self._strata = strata
        self._psu = psu
        self.n = n
        self.H = int(fraction.size)
        self.P = n if psu is None else (int(psu.max()) + 1 if psu.size else 0)
        self.fraction = fraction
        self.names = names

    @cached_property
    def strata(self) -> np.ndarray:
        return np.zeros(self.n, dtype=np.int64) if self._strata is None else self._strata

    @cached_property
    def psu(self) -> np.ndarray:
        return np.arange(self.n, dtype=np.int64) if self._psu is None else self._psu

    @cached_property
    def psu_stratum(self) -> np.ndarray:
        out = np.zeros(self.P, dtype=np.int64)
        out[self.psu] = self.strata
        return out

    @cached_property
    def psus_per_stratum(self) -> np.ndarray:
        return np.bincount(self.psu_stratum, minlength=self.H)

    @property
    def named(self) -> bool:
        """True when the caller named any part of the design."""
        return any(n is not None for n in self.names)

    def describe(self) -> str:
        strata, psu, fpc = self.names
        parts = [f"{self.H} strata of {strata!r}" if strata is not None else "one stratum",
                 f"{self.P} PSUs of {psu!r}" if psu is not None else f"{self.P} respondents as PSUs",
                 f"fpc {fpc!r}" if fpc is not None else "with replacement"]
        return ", ".join(parts)

    def variance(self, z: np.ndarray) -> np.ndarray:
        """The variance of the totals of the columns of z (n x m, or n) under
        the design: PSU totals, centred within their stratum, summed in
        squares, times n_h / (n_h - 1) and (1 - f_h). Raises for a stratum of
        one PSU (its variance cannot be estimated)."""
        z = np.asarray(z, dtype=np.float64)
        flat = z.ndim == 1
        z2 = z.reshape(z.shape[0], -1)
        nh = self.psus_per_stratum
        lonely = nh < 2
        if lonely.any():
            h = int(np.argmax(lonely))
            raise CalibrationInputError(
                f"stratum {h} of the design has a single PSU, so its variance cannot be estimated; merge it "
                "with a neighbouring stratum")
        factor = nh / (nh - 1.0) * (1.0 - self.fraction)
        out = np.empty(z2.shape[1])
        for j in range(z2.shape[1]):
            totals = np.bincount(self.psu, weights=z2[:, j], minlength=self.P)
            means = np.bincount(self.psu_stratum, weights=totals, minlength=self.H) / nh
            dev = totals - means[self.psu_stratum]
            out[j] = float(np.dot(np.bincount(self.psu_stratum, weights=dev * dev, minlength=self.H),
                                  factor))
        return out[0] if flat else out


def _index(table: Table, name: Any, role: str) -> np.ndarray:
    if not isinstance(name, str):
        raise TypeError(f"{role} must be the name of a column, got {name!r}")
    if not table.has(name):
        raise CalibrationInputError(f"the {role} column {name!r} is not in the data" + suggest(name, table.names))
    codes, _ = factorize(table.column(name))
    codes = np.asarray(codes, dtype=np.int64)
    missing = codes < 0
    if missing.any():
        raise CalibrationInputError(f"the {role} column {name!r} has {int(missing.sum())} missing values (first "
                                    f"at row {int(np.argmax(missing))}); every respondent needs one")
    return codes


def design_of(table: Table, strata: Any = None, psu: Any = None, fpc: Any = None) -> Design:
    """The design of the respondents from the caller's columns."""
    n = table.n
    if strata is None and psu is None and fpc is None:
        return Design(None, None, np.zeros(1 if n else 0), (None, None, None), n)
    s = _index(table, strata, "strata") if strata is not None else np.zeros(n, dtype=np.int64)
    H = int(s.max()) + 1 if n else 0
    if psu is not None:
        p_raw = _index(table, psu, "psu")
        # PSUs nested in strata: the pair (stratum, psu) names a PSU.
        _, p = np.unique(s * (int(p_raw.max()) + 1) + p_raw, return_inverse=True)
        p = p.reshape(-1).astype(np.int64)
    else:
        p = np.arange(n, dtype=np.int64)
    fraction = np.zeros(H)
    if fpc is not None:
        if not isinstance(fpc, str):
            raise TypeError(f"fpc must be the name of a column, got {fpc!r}")
        if not table.has(fpc):
            raise CalibrationInputError(f"the fpc column {fpc!r} is not in the data" + suggest(fpc, table.names))
        f = table.numbers(fpc)
        bad = ~np.isfinite(f) | (f <= 0)
        if bad.any():
            raise CalibrationInputError(f"the fpc column {fpc!r} has {int(bad.sum())} values that are missing or "
                                        f"not positive (first at row {int(np.argmax(bad))})")
        lo = np.full(H, np.inf)
        hi = np.full(H, -np.inf)
        np.minimum.at(lo, s, f)
        np.maximum.at(hi, s, f)
        varying = hi - lo > 1e-12 * np.abs(hi)
        if varying.any():
            h = int(np.argmax(varying))
            raise CalibrationInputError(f"the fpc column {fpc!r} varies inside a stratum ({fmt(lo[h])} to "
                                        f"{fmt(hi[h])}); it must hold one value per stratum")
        psus = np.bincount(np.unique(np.stack([s, p]), axis=1)[0], minlength=H).astype(np.float64)
        if np.all(hi <= 1.0):
            fraction = hi
        else:
            small = hi < psus
            if small.any():
                h = int(np.argmax(small))
                raise CalibrationInputError(
                    f"the fpc column {fpc!r} gives a stratum {fmt(hi[h])} PSUs in the population, fewer than "
                    f"the {int(psus[h])} sampled; it holds population sizes (or, every value at most 1, "
                    "sampling fractions)")
            fraction = psus / hi
    return Design(s, p, fraction, (strata, psu, fpc), n)


def refuse_in(settings: dict, where: str) -> None:
    """CalibrationInputError when a call that takes cells is given a design:
    the standard errors need the respondents (their linearised values within
    PSUs), which cells do not hold."""
    named = [k for k in ("strata", "psu", "fpc") if k in settings]
    if named:
        raise CalibrationInputError(
            f"{where} takes cells and gives no estimates this round, so {', '.join(n + '=' for n in named)} "
            "is not taken there: calibrate the respondents in memory with tallowmere.calibrate(..., "
            "strata=, psu=, fpc=) and use result.mean(y) or result.total(y)")
