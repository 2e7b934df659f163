"""Every error and warning of the package's own: what a caller catches
(CalibrationInputError, CalibrationWarning) and the command line's one-line
refusal (BadInput)."""

from __future__ import annotations


class CalibrationInputError(ValueError):
    """The data, targets or weights cannot be calibrated as given; the message
    says what to change. Every refusal of `calibrate`, `calibrate_cells` and
    the DuckDB and Spark adapters is one (the engines' own errors too, with
    the engine's reason in the message)."""


class CalibrationWarning(UserWarning):
    """A calibration whose result needs attention: targets missed, weights
    left outside their bounds, or the automatic choice's retry taken."""


class BadInput(Exception):
    """Input the command line cannot use; its text is the one-line error."""
