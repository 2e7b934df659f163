"""Access to the compiled module `_tallowmere`: the import with a clear message
when it cannot load, the settings keys it reads and their types, and the
lines that say a method is missing from the build."""

from __future__ import annotations

import sys

_NEEDED = (3, 11)


def _version_message() -> str:
    have = ".".join(str(v) for v in sys.version_info[:3])
    return (f"tallowmere needs Python {_NEEDED[0]}.{_NEEDED[1]}: its compiled module _tallowmere is "
            f"built for CPython {_NEEDED[0]}.{_NEEDED[1]} only, and this is Python {have} "
            f"({sys.executable}). Install it into a Python {_NEEDED[0]}.{_NEEDED[1]} virtual environment: "
            f"python{_NEEDED[0]}.{_NEEDED[1]} -m venv .venv && .venv/bin/pip install .")


def load():
    """The compiled module, or ImportError saying what to do."""
    if tuple(sys.version_info[:2]) != _NEEDED:
        raise ImportError(_version_message())
    try:
        import _tallowmere
    except ImportError as exc:
        raise ImportError(
            "tallowmere cannot load its compiled module _tallowmere (" + str(exc) + "); build and "
            "install it with `pip install .` from the source tree, or put a build directory on "
            "sys.path") from exc
    return _tallowmere


# Settings of the compiled module: key -> int (True) or float (False).
# `algorithm` and `verbose` are given through calibrate's own arguments.
INT_SETTINGS = frozenset({
    "inner_max_iter", "outer_max_iter", "bounds_mode", "metric", "rule", "stop_when",
    "sor_enabled", "sor_auto", "sor_burnin", "sor_omega_mode_id", "homotopy_levels", "scheduler",
    "eta_mode", "accelerate",
})
FLOAT_SETTINGS = frozenset({
    "min_weight", "max_weight", "tol_abs", "epsilon", "pct_tol", "absolute_tol", "sor_omega_init",
    "sor_omega_min", "sor_omega_max", "sor_omega_fixed", "homotopy_start_factor",
    "homotopy_end_factor", "homotopy_budget_p", "eta_start", "eta_end", "eta_schedule_power",
    "capacity_penalty", "newton_tsvd_ratio", "alm_penalty", "ridge_lambda",
})
SETTINGS = INT_SETTINGS | FLOAT_SETTINGS


def not_available(result: dict) -> bool:
    """True when the module was built without the method that was asked for."""
    return result.get("status") == 3 and "not available in this build" in str(result.get("message", ""))
