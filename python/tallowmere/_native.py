"""The compiled module `_tallowmere` and what the package takes from it: the
import with a clear message when it cannot load; its vocabularies, read from
it (the settings keys with their types, the methods with their ids and which
of them this build runs, the status codes); and one call of it as
`calibrate` and `calibrate_cells` make it: its settings, its log lines sent
to the `tallowmere` logger, and its refusal raised. Nothing here imports
NumPy, so that the version check comes first."""

from __future__ import annotations

import logging
import math
import numbers
import os
import sys
from typing import Any

from ._errors import CalibrationInputError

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


_module = load()

# The settings a caller gives by key, with the type each takes (int or
# float): every key the module reads but those calibrate's own arguments set.
OWN_ARGUMENTS = frozenset({"algorithm", "verbose", "bounds_on"})
SETTINGS: "dict[str, type]" = {key: kind for key, kind in _module.settings.items() if key not in OWN_ARGUMENTS}
NONE_IS_DEFAULT = frozenset(_module.settings_none_is_default)  # keys for which None keeps the default
WITHOUT_EFFECT = frozenset(_module.settings_without_effect)  # keys accepted that nothing reads
METHODS: "dict[str, int]" = dict(_module.methods)  # method name -> algorithm id
BUILT = frozenset(_module.built_methods)  # the names of the methods this build runs
STATUSES: "dict[str, int]" = dict(_module.statuses)  # status name -> code

logger = logging.getLogger("tallowmere")


def threads_setting(threads: Any) -> "int | None":
    """The module's `threads` setting for a call's threads=: None keeps the
    module's default (0, the cores the process may use); 1 runs the call on
    the calling thread alone."""
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 0:
        raise CalibrationInputError(f"threads must be a whole number, 0 or more (0: the cores the process may "
                                    f"use; 1: the calling thread alone), not {threads!r}")
    return int(threads)


def with_threads(settings: dict, threads: Any) -> dict:
    """The settings with threads= among them when it is given."""
    count = threads_setting(threads)
    return settings if count is None else dict(settings, threads=count)


def resolved_threads(threads: "int | None") -> int:
    """The threads a setting stands for: 0 or None, the cores the process may
    use (its CPU affinity); any other value as it is."""
    if threads:
        return int(threads)
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def params_of(settings: dict, method: int, lo: float, hi: float, bounds: Any,
              verbose: Any, bounds_on: str = "mean") -> "tuple[int, dict]":
    """The log level and the compiled module's settings of a call; lo and hi
    are the bounds as the module reads them (see _checks.native_bounds)."""
    level = int(verbose) if not isinstance(verbose, bool) else (1 if verbose else 0)
    params = dict(settings, algorithm=int(method), min_weight=lo, max_weight=hi, verbose=level)
    if bounds_on == "initial":
        params["bounds_on"] = 1
    if bounds is not None and (lo > 0 or math.isfinite(hi)) and "bounds_mode" not in settings:
        params["bounds_mode"] = 1  # the bounds hold for every weight: clamped inside its cell
    return level, params


class _ShowLog:
    """While active, the `tallowmere` logger's INFO lines reach standard error
    even when the program has not configured logging."""

    def __enter__(self):
        self.handler = None
        self.level = logger.level
        if logger.getEffectiveLevel() > logging.INFO:
            logger.setLevel(logging.INFO)
        if not logger.hasHandlers():
            self.handler = logging.StreamHandler(sys.stderr)
            self.handler.setFormatter(logging.Formatter("tallowmere: %(message)s"))
            logger.addHandler(self.handler)
        return self

    def __exit__(self, *exc):
        if self.handler is not None:
            logger.removeHandler(self.handler)
        logger.setLevel(self.level)
        return False


def run(function, args: tuple, level: int, *opening: Any, keywords: "dict | None" = None):
    """function(*args, **keywords), a call of the module; when level > 0 the
    logger shows the `opening` line (a format and its values) and then the
    module's own lines."""
    keywords = keywords or {}
    if level <= 0:
        return function(*args, **keywords)
    with _ShowLog():
        logger.info(*opening)
        return function(*args, lambda line: logger.info(line), **keywords)


def raise_if_refused(status: int, native: dict) -> None:
    """CalibrationInputError when the module refused its input."""
    if status == STATUSES["invalid_input"]:
        raise CalibrationInputError(f"the calibration did not run: {native.get('message', '')}")
