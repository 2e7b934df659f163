"""Test set-up: import the module from a development build directory when
TALLOWMERE_BUILD_DIR names one (with the package `tallowmere` from the source
tree beside it), else the installed module and package."""

import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
_build = os.environ.get("TALLOWMERE_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
    sys.path.insert(0, os.path.abspath(os.path.join(_here, "..", "..", "python")))
