"""tallowmere: survey weight calibration. Data frames and a dictionary of
targets in; weights, a report and design effects out.

    import tallowmere
    result = tallowmere.calibrate(survey, {"sex": {"female": 0.51, "male": 0.49}},
                                  weights="base_weight")
    survey["weight"] = result.weights
    print(result.summary())
"""

import sys as _sys

if _sys.version_info[:2] != (3, 11):
    from ._native import _version_message

    raise ImportError(_version_message())

from ._calibrate import calibrate
from ._cells import CellResult, calibrate_cells
from ._enums import METHOD_NAMES, Method, Status
from ._errors import CalibrationInputError, CalibrationWarning
from ._replicates import ReplicateCalibrationError, Replicates
from ._result import DesignEffect, Result
from ._tightest import TightestBound
from ._trim import Trimmed, trim
from ._version import __version__

__all__ = [
    "calibrate",
    "calibrate_cells",
    "trim",
    "Trimmed",
    "Result",
    "CellResult",
    "DesignEffect",
    "TightestBound",
    "Method",
    "Status",
    "METHOD_NAMES",
    "CalibrationInputError",
    "CalibrationWarning",
    "ReplicateCalibrationError",
    "Replicates",
    "__version__",
]
