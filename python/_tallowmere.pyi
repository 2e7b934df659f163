"""Type stubs of the compiled calibration module (C++ through pybind11)."""

from collections.abc import Callable, Sequence
from typing import Any

import numpy.typing as npt

# The settings keys the calls read, with the type each takes (in the order
# they are read), the keys for which None keeps the default, and the keys
# still accepted (a number) that have no effect ("epsilon").
settings: dict[str, type]
settings_none_is_default: frozenset[str]
settings_without_effect: frozenset[str]
# The methods' ids by name ("auto" first, then the registry's in id order),
# the names of those this build runs, and the status codes by name.
methods: dict[str, int]
built_methods: tuple[str, ...]
statuses: dict[str, int]

def calibrate(
    n: int,
    K: int,
    weights: npt.ArrayLike,
    group_ids: Sequence[npt.ArrayLike],
    cat_counts: Sequence[int],
    targets: Sequence[npt.ArrayLike],
    params: dict[str, Any] = ...,
    log_callable: Callable[[str], Any] | None = None,
    *,
    numeric: Sequence[npt.ArrayLike] | None = None,
    numeric_means: Sequence[float] | None = None,
    row_lo: npt.ArrayLike | None = None,
    row_hi: npt.ArrayLike | None = None,
) -> tuple[int, npt.NDArray[Any], dict[str, Any]]:
    """Calibrate survey weights; the caller's weights are only read. Returns (status, weights, result_dict): the calibrated weights in a new array."""

def calibrate_cells(
    K: int,
    codes: Sequence[npt.ArrayLike],
    counts: npt.ArrayLike,
    masses: npt.ArrayLike,
    cat_counts: Sequence[int],
    targets: Sequence[npt.ArrayLike],
    params: dict[str, Any] = ...,
    log_callable: Callable[[str], Any] | None = None,
) -> tuple[int, npt.NDArray[Any], dict[str, Any]]:
    """Calibrate from cells: codes (K arrays of M, -1 missing), counts and initial masses of the M cells. Returns (status, factors, result_dict): weight = initial weight x factor of its cell."""

def calibrate_cells_numeric(
    K: int,
    codes: Sequence[npt.ArrayLike],
    counts: npt.ArrayLike,
    masses: npt.ArrayLike,
    cat_counts: Sequence[int],
    targets: Sequence[npt.ArrayLike],
    params: dict[str, Any] = ...,
    log_callable: Callable[[str], Any] | None = None,
    *,
    sums: Sequence[npt.ArrayLike],
    products: Sequence[npt.ArrayLike],
    means: Sequence[float],
) -> tuple[int, npt.NDArray[Any], npt.NDArray[Any], dict[str, Any]]:
    """calibrate_cells with numeric totals, for greg: sums (J arrays of M: per cell, the sum of d*x_j), products (J*J arrays of M: per cell, the sum of d*x_j*x_l, row-major in j, l) and means (J target means). Returns (status, alpha, beta, result_dict): weight = d * (alpha[cell] + x . beta), the weights totalling the masses' sum."""

def _design_effect(
    weights: npt.ArrayLike,
    outcome: npt.ArrayLike | None = None,
    data_codes: npt.ArrayLike | None = None,
    cat_counts: npt.ArrayLike | None = None,
    K: int = 0,
) -> dict[str, Any]:
    """Compute Kish (1965) deff_K and H&V (2015) Eq 3.5 deff_H."""

def _tightest_bound(
    side: int,
    codes: Sequence[npt.ArrayLike],
    cat_counts: Sequence[int],
    shares: Sequence[npt.ArrayLike],
    scale: npt.ArrayLike,
    values: Sequence[npt.ArrayLike],
    means: npt.ArrayLike,
    lower: float = 0.0,
    upper: float = ...,
) -> dict[str, Any]:
    """The tightest bounds on the cells' ratios x / scale for which cell shares x meeting every margin and numeric mean exist: side 1 the smallest upper bound (lower kept), 2 the largest lower bound (upper kept, inf: none), 3 the smallest ratio upper / lower. Returns a dict: status (0 found, 1 infeasible, 2 not converged, 3 invalid), lower, upper, ratio, gap, residual, iterations, message."""
