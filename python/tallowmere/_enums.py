"""Names for the compiled module's integer vocabularies, built from the lists
it exports: the calibration methods (the `algorithm` setting) and the result
statuses."""

from __future__ import annotations

import enum

from . import _native

# Names the package gives a method beside the module's own.
ALIASES = {"linear": "greg"}


class _Methods(enum.IntEnum):
    def __str__(self) -> str:
        return self.name.lower()

    @classmethod
    def from_name(cls, name: "str | int | Method") -> "Method":
        """The method named `name` ("raking", "greg", ...), or with id `name`."""
        if isinstance(name, Method):
            return name
        if isinstance(name, bool):
            raise TypeError(f"method must be a name such as 'raking', got {name!r}")
        if isinstance(name, int):
            try:
                return cls(name)
            except ValueError:
                raise ValueError(f"no method has the id {name}; ids: "
                                 + ", ".join(f"{m.value} {m}" for m in cls)) from None
        if not isinstance(name, str):
            raise TypeError(f"method must be a name such as 'raking', got {type(name).__name__}")
        key = name.strip().lower().replace("-", "_")
        member = cls.__members__.get(key.upper())
        if member is None:
            raise ValueError(f"unknown method {name!r}; the methods are " + ", ".join(METHOD_NAMES))
        return member


def _method_members() -> "list[tuple[str, int]]":
    """The module's methods in id order, each followed by its aliases."""
    members = []
    for name, ident in sorted(_native.METHODS.items(), key=lambda item: item[1]):
        members.append((name.upper(), ident))
        members += [(alias.upper(), ident) for alias, of in ALIASES.items() if of == name]
    return members


Method = _Methods("Method", _method_members(), module=__name__, qualname="Method")
Method.__doc__ = "Calibration method; the value is the module's algorithm id."

# Every accepted method name, the aliases included.
METHOD_NAMES = tuple(name.lower() for name in Method.__members__)


class _Statuses(enum.IntEnum):
    def __str__(self) -> str:
        return self.name.lower().replace("_", " ")

    @classmethod
    def of(cls, code: int) -> "Status | int":
        try:
            return cls(code)
        except ValueError:
            return code


Status = _Statuses("Status", [(name.upper(), code) for name, code in
                              sorted(_native.STATUSES.items(), key=lambda item: item[1])],
                   module=__name__, qualname="Status")
Status.__doc__ = "Outcome of a calibration; the value is the module's status code."
