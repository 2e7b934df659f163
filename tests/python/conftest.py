"""Test set-up: import the module from a development build directory when
TALLOWMERE_BUILD_DIR names one (with the package `tallowmere` from the source
tree beside it), else the installed module and package.

The tests are grouped by kind: references/ holds the independent reference
implementations and shared case tables the tests compare against, methods/
the tests of each method, contract/ what every result promises (acceptance,
truth of the result, properties, robustness, threads, interruption), and
package/ the Python package, the command line and the engine adapters (with
their example data in package_data.py)."""

import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
for _folder in ("references", "package", "contract"):
    sys.path.insert(0, os.path.join(_here, _folder))
_build = os.environ.get("TALLOWMERE_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.abspath(_build))
    sys.path.insert(0, os.path.abspath(os.path.join(_here, "..", "..", "python")))
