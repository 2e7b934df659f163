"""The compiled module `_tallowmere` and what the package takes from it: the
import with a clear message when it cannot load, and its vocabularies, read
from it (the settings keys with their types, the methods with their ids and
which of them this build runs, the status codes). Nothing here imports
NumPy, so that the version check comes first."""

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


_module = load()

# The settings a caller gives by key, with the type each takes (int or
# float): every key the module reads but those calibrate's own arguments set.
OWN_ARGUMENTS = frozenset({"algorithm", "verbose"})
SETTINGS: "dict[str, type]" = {key: kind for key, kind in _module.settings.items() if key not in OWN_ARGUMENTS}
NONE_IS_DEFAULT = frozenset(_module.settings_none_is_default)  # keys for which None keeps the default
METHODS: "dict[str, int]" = dict(_module.methods)  # method name -> algorithm id
BUILT = frozenset(_module.built_methods)  # the names of the methods this build runs
STATUSES: "dict[str, int]" = dict(_module.statuses)  # status name -> code
