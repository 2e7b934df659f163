"""Names for the compiled module's integer vocabularies: calibration methods
(the `algorithm` setting) and result statuses."""

from __future__ import annotations

import enum


class Method(enum.IntEnum):
    """Calibration method; the value is the module's algorithm id."""

    AUTO = 0
    ORIS = 1
    RAKING = 3
    SINKHORN = 4
    CHEBYSHEV = 5
    GREG = 6
    LINEAR = 6  # another name for GREG
    ORIS_SOFT = 8
    GREENKHORN = 9
    LOGIT = 10
    NEWTON_KL = 11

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


# Every accepted method name, LINEAR included.
METHOD_NAMES = tuple(name.lower() for name in Method.__members__)


class Status(enum.IntEnum):
    """Outcome of a calibration; the value is the module's status code."""

    CONVERGED = 0
    NOT_CONVERGED = 1
    INFEASIBLE = 2
    INVALID_INPUT = 3
    BUDGET_EXHAUSTED = 4
    STALLED = 5

    def __str__(self) -> str:
        return self.name.lower().replace("_", " ")

    @classmethod
    def of(cls, code: int) -> "Status | int":
        try:
            return cls(code)
        except ValueError:
            return code
