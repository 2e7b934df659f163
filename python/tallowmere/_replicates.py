"""Replicate weights calibrated beside the full sample: each replicate column
(bootstrap, jackknife, BRR weights: full weights, not multipliers) is
calibrated from its own weights to the same targets, with the same method
and bounds, and brought to the same total as the full sample.

The codes do not change from one replicate to the next, only the masses, so
the respondents are grouped into their cells once; each replicate is then one
pass that sums its column into the cells, one solve on those cells, and one
pass that multiplies each weight by its cell's factor. Where a weight's
factor is not its cell's alone (bounds on the mean weight that clamp inside a
cell, numeric totals) each replicate is one call on the respondents, on the
codes encoded once, of the respondents whose replicate weight is not 0. The
replicates run on the call's threads (the compiled module releases the
interpreter while it solves), each replicate's own call on one thread while
several run at once, so that the two never multiply; each replicate's solve
is the same bits whatever the number of threads, so are its weights."""

from __future__ import annotations

import math
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from . import _native
from ._checks import aligned, checked_weights, native_bounds, no_repeated_columns, suggest
from ._columns import Table, as_float_array
from ._enums import Status
from ._errors import CalibrationInputError
from ._format import fmt
from ._progress import Progress
from ._scale import scaled, weight_total

FAILURE_CHOICES = ("warn", "raise")


class ReplicateCalibrationError(CalibrationInputError):
    """Some replicate weights could not be calibrated and the call asked for
    on_replicate_failure="raise"; `replicates` holds every replicate's
    status and reason."""

    def __init__(self, message: str, replicates: "Replicates"):
        super().__init__(message)
        self.replicates = replicates


@dataclass
class Replicates:
    """The calibrated replicate weights of one call and what became of each.

    names      the caller's column names, in order
    values     an n x R array of the calibrated weights (column r of names[r])
    statuses   a `Status` per replicate
    messages   the module's message per replicate (the reason, when it failed)
    max_errors the largest share error per replicate
    scale, rscales, mse  the variance settings given with them, kept for
               the variance estimators
    """

    names: list
    values: np.ndarray
    statuses: list
    messages: list
    max_errors: np.ndarray
    scale: "float | None" = None
    rscales: "np.ndarray | None" = None
    mse: "bool | None" = None
    path: str = "cells"
    failed: list = field(default_factory=list)

    @property
    def converged(self) -> int:
        return sum(1 for s in self.statuses if s == Status.CONVERGED)

    def summary(self) -> str:
        """One line: how many converged, the worst error, and the first that failed."""
        R = len(self.names)
        errors = self.max_errors[np.isfinite(self.max_errors)]
        worst = f"{float(errors.max()):.2e}" if errors.size else "n/a"
        line = f"replicates: {self.converged} of {R} converged, worst max error {worst}"
        if self.failed:
            shown = ", ".join(f"{self.names[r]!r} ({self.statuses[r]})" for r in self.failed[:5])
            more = f" and {len(self.failed) - 5} more" if len(self.failed) > 5 else ""
            line += f"; not calibrated: {shown}{more}"
        return line

    def failure_note(self) -> str:
        """The warning of a call whose replicates did not all converge."""
        parts = [f"{self.names[r]!r} ({self.statuses[r]}: {self.messages[r]})" for r in self.failed[:5]]
        more = f"; and {len(self.failed) - 5} more" if len(self.failed) > 5 else ""
        return (f"{len(self.failed)} of {len(self.names)} replicate weights were not calibrated: "
                + "; ".join(parts) + more)


@dataclass
class Request:
    """The replicate columns of a call, read and checked before any computation."""

    names: list
    columns: list  # one float64 array per replicate
    on_failure: str
    scale: "float | None"
    rscales: "np.ndarray | None"
    mse: "bool | None"
    threads: "int | None"  # the call's threads setting (None: the module's default)


def _columns_of(table: Table, replicates: Any) -> "tuple[list, list]":
    """The replicate columns as (names, arrays): names of the data's columns,
    or a frame (or mapping) of its own with one row per respondent."""
    if isinstance(replicates, str):
        replicates = [replicates]
    if isinstance(replicates, (list, tuple)):
        if not replicates:
            raise CalibrationInputError("replicates= names no columns")
        for name in replicates:
            if not table.has(name):
                raise CalibrationInputError(f"the replicate weight column {name!r} is not in the data"
                                            + (suggest(name, table.names) if isinstance(name, str) else ""))
        no_repeated_columns(table, list(replicates))
        if len(set(replicates)) != len(replicates):
            raise CalibrationInputError("replicates= names a column twice")
        arrays = []
        for name in replicates:
            try:
                arrays.append(table.numbers(name))
            except (TypeError, ValueError):
                raise CalibrationInputError(f"the replicate weight column {name!r} does not hold numbers") from None
        return list(replicates), arrays
    try:
        frame = Table(replicates)
    except (TypeError, ValueError) as exc:
        raise CalibrationInputError(f"replicates= must be a list of column names or a frame of replicate "
                                    f"weight columns: {exc}") from None
    if not frame.names:
        raise CalibrationInputError("the frame of replicate weights has no columns")
    if frame.n != table.n:
        raise CalibrationInputError(f"the frame of replicate weights has {frame.n} rows for {table.n} rows of data")
    arrays = []
    for name in frame.names:
        column = aligned(table, frame.column(name), f"the replicate weight column {name!r}")
        try:
            arrays.append(as_float_array(column))
        except (TypeError, ValueError):
            raise CalibrationInputError(f"the replicate weight column {name!r} does not hold numbers") from None
    return list(frame.names), arrays


def check_alias(replicate_threads: Any, threads: Any) -> None:
    """replicate_threads=, the deprecated name of threads=: a whole number of
    at least 1, and not another value than threads= when both are given."""
    if (isinstance(replicate_threads, bool) or not isinstance(replicate_threads, (int, np.integer))
            or replicate_threads < 1):
        raise CalibrationInputError(f"replicate_threads must be a whole number of at least 1, not "
                                    f"{replicate_threads!r}")
    if threads is not None and threads != replicate_threads:
        raise CalibrationInputError(f"threads={threads!r} and replicate_threads={replicate_threads!r} (its "
                                    f"deprecated name) differ: give threads= alone")


def request(table: Table, replicates: Any, on_failure: str, scale: Any, rscales: Any, mse: Any,
            threads: "int | None", replicate_threads: Any = None) -> "Request | None":
    """The replicates of a call, each column read once and checked (finite,
    not negative, not all zero), with the settings that go with them; None
    without replicates (when none of their settings may be given). threads
    is the call's threads setting (None: the module's default)."""
    if replicates is None:
        given = [k for k, v in (("replicate_scale", scale), ("replicate_rscales", rscales), ("mse", mse),
                                ("replicate_threads", replicate_threads)) if v is not None]
        if given:
            raise CalibrationInputError(f"{', '.join(given)} needs replicates=")
        return None
    if on_failure not in FAILURE_CHOICES:
        raise CalibrationInputError(f"on_replicate_failure must be 'warn' or 'raise', not {on_failure!r}")
    names, arrays = _columns_of(table, replicates)
    columns = [checked_weights(np.asarray(a, dtype=np.float64).reshape(-1), f"the replicate weight column {n!r}",
                               plural=True, where="at position") for n, a in zip(names, arrays)]
    if scale is not None:
        scale = float(scale)
        if not (math.isfinite(scale) and scale > 0):
            raise CalibrationInputError(f"replicate_scale must be a positive number, not {scale!r}")
    if rscales is not None:
        try:
            rscales = np.asarray(rscales, dtype=np.float64).reshape(-1)
        except (TypeError, ValueError):
            raise CalibrationInputError(f"replicate_rscales must hold {len(names)} numbers, one per replicate, "
                                        f"or one number for all, not {rscales!r}") from None
        if rscales.size == 1:
            rscales = np.full(len(names), float(rscales[0]))
        if rscales.size != len(names) or not np.all(np.isfinite(rscales)) or np.any(rscales < 0):
            raise CalibrationInputError(f"replicate_rscales must hold {len(names)} finite numbers, not negative, "
                                        f"one per replicate, or one number for all (got {rscales.size})")
    if mse is not None:
        mse = bool(mse)
    return Request(names, columns, on_failure, scale, rscales, mse, threads)


def cells_of(codes: list, cat_counts: list) -> "tuple[np.ndarray, list, np.ndarray]":
    """The respondents grouped by their codes once: the cell of each
    respondent, each cell's codes (margin by margin) and its count."""
    n = codes[0].size
    radix = [c + 1 for c in cat_counts]
    if sum(math.log2(r) for r in radix) < 62:
        key = np.zeros(n, dtype=np.int64)
        for c, r in zip(codes, radix):
            key *= r
            key += c.astype(np.int64) + 1
        keys, inverse, counts = np.unique(key, return_inverse=True, return_counts=True)
        cell_codes = []
        rest = keys.copy()
        for r in reversed(radix):
            cell_codes.append((rest % r - 1).astype(np.int32))
            rest //= r
        cell_codes.reverse()
    else:
        rows, inverse, counts = np.unique(np.stack(codes, axis=1), axis=0, return_inverse=True,
                                          return_counts=True)
        cell_codes = [np.ascontiguousarray(rows[:, k], dtype=np.int32) for k in range(rows.shape[1])]
    return np.ascontiguousarray(inverse.reshape(-1), dtype=np.intp), cell_codes, counts.astype(np.int64)


def by_cells(bounds: "tuple[float, float]", bounds_on: str, numeric: Any, settings: dict) -> bool:
    """Whether every weight's factor is its cell's: no numeric totals, and
    bounds that are none, or on the initial weight (a cell's factor bounds
    each of its weights), or only counted."""
    lo, hi = bounds
    unbounded = not (lo > 0 or math.isfinite(hi))
    return not len(numeric or ()) and (unbounded or bounds_on == "initial")


def run(req: Request, *, native_module, codes: list, cat_counts: list, shares: list, method: int,
        settings: dict, bounds: "tuple[float, float]", bounds_given: Any, bounds_on: str, total: float,
        numeric: Any, numeric_arguments: dict, progress: "Progress | None" = None) -> Replicates:
    """Every replicate calibrated to `total` as the full sample was; a bar
    over the replicates on `progress` when given."""
    n = req.columns[0].size
    R = len(req.names)
    lo, hi = bounds
    # The threads go to the replicates: several at once, each call on one
    # thread; a single worker hands them to its calls instead.
    workers = min(_native.resolved_threads(req.threads), R)
    settings = _native.with_threads(settings, 1 if workers > 1 else req.threads)
    cells = by_cells(bounds, bounds_on, numeric, settings)
    if cells:
        inverse, cell_codes, counts = cells_of(codes, cat_counts)
        M = counts.size

    def one(r: int) -> "tuple[np.ndarray, int, str, float]":
        w = req.columns[r]
        W = weight_total(w)
        try:
            nlo, nhi = native_bounds(lo, hi, bounds_on, W, total)
        except CalibrationInputError as exc:
            return w * (total / W), Status.INVALID_INPUT, str(exc), math.nan
        _, params = _native.params_of(settings, method, nlo, nhi, bounds_given, 0, bounds_on)
        if cells:
            masses = np.bincount(inverse, weights=w, minlength=M)
            status, f, native = native_module.calibrate_cells(len(cell_codes), cell_codes, counts, scaled(masses),
                                                              cat_counts, shares, params)
            f = f * (total / float(np.dot(masses, f)))
            values = w * f[inverse]
        else:
            # Only the respondents of the replicate: a weight 0 stays 0 (bounds
            # on the mean clamp every weight they are given into its cell's
            # bounds, a zero too), and the mean is that of the replicate's own.
            keep = w > 0
            sub_codes, sub_w, sub_numeric = codes, w, numeric_arguments
            if not keep.all():
                sub_codes = [np.ascontiguousarray(c[keep]) for c in codes]
                sub_w = np.ascontiguousarray(w[keep])
                if numeric_arguments:
                    sub_numeric = dict(numeric_arguments,
                                       numeric=[np.ascontiguousarray(x[keep]) for x in numeric_arguments["numeric"]])
            status, out, native = native_module.calibrate(sub_w.size, len(codes), scaled(sub_w), sub_codes,
                                                          cat_counts, shares, params, **sub_numeric)
            values = np.zeros(n)
            values[keep] = out * (total / float(np.sum(out)))
        return values, status, str(native.get("message", "")), float(native.get("max_error", math.nan))

    outcomes = []
    with (progress or Progress(False)).items(R, "replicates") as tick:
        if workers > 1:
            with ThreadPoolExecutor(max_workers=workers) as pool:
                for out in pool.map(one, range(R)):
                    outcomes.append(out)
                    tick()
        else:
            for r in range(R):
                outcomes.append(one(r))
                tick()
    values = np.empty((n, R), dtype=np.float64, order="F")
    for r, (v, _, _, _) in enumerate(outcomes):
        values[:, r] = v
    statuses = [Status.of(o[1]) for o in outcomes]
    result = Replicates(names=req.names, values=values, statuses=statuses, messages=[o[2] for o in outcomes],
                        max_errors=np.array([o[3] for o in outcomes]), scale=req.scale, rscales=req.rscales,
                        mse=req.mse, path="cells" if cells else "respondents")
    result.failed = [r for r, s in enumerate(statuses) if s != Status.CONVERGED]
    return result


def frame_of(table: Table, rep: Replicates) -> Any:
    """The calibrated replicate weights as a frame of the caller's library,
    under the caller's column names (and index, for pandas); a dict of
    arrays without a frame library."""
    columns = {name: rep.values[:, r] for r, name in enumerate(rep.names)}
    if table.kind == "pandas":
        import pandas as pd
        return pd.DataFrame(columns, index=table.native.index)
    if table.kind == "polars":
        import polars as pl
        return pl.DataFrame(columns)
    if table.kind == "narwhals":
        try:
            import narwhals as nw
            return nw.from_dict(columns, backend=nw.get_native_namespace(table.frame)).to_native()
        except Exception:
            pass
    return columns

