"""Type stubs of the compiled calibration module (C++ through pybind11)."""

from collections.abc import Callable, Sequence
from typing import Any

import numpy.typing as npt

def calibrate(
    n: int,
    K: int,
    weights: npt.ArrayLike,
    group_ids: Sequence[npt.ArrayLike],
    cat_counts: Sequence[int],
    targets: Sequence[npt.ArrayLike],
    params: dict[str, Any] = ...,
    log_callable: Callable[[str], Any] | None = None,
) -> tuple[int, npt.NDArray[Any], dict[str, Any]]:
    """Calibrate survey weights in-place. Returns (status, weights_copy, result_dict)."""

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

def _design_effect(
    weights: npt.ArrayLike,
    outcome: npt.ArrayLike | None = None,
    data_codes: npt.ArrayLike | None = None,
    cat_counts: npt.ArrayLike | None = None,
    K: int = 0,
) -> dict[str, Any]:
    """Compute Kish (1965) deff_K and H&V (2015) Eq 3.5 deff_H."""
