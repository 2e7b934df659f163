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


import shutil  # noqa: E402

import pytest  # noqa: E402


@pytest.fixture(scope="module")
def spark():
    """A Spark session in local mode for the tests of a module, or a skip
    saying why none can start here (no PySpark, no Java, or the sanitizer
    lane, whose preloaded runtime cannot run the JVM)."""
    pytest.importorskip("pyspark")
    if os.environ.get("TALLOWMERE_SANITIZED"):
        pytest.skip("the preloaded sanitizer runtime cannot run the JVM")
    if shutil.which("java") is None:
        pytest.skip("Spark needs Java: no java on PATH (Debian: openjdk-17-jre-headless)")
    from pyspark.sql import SparkSession
    try:
        session = (SparkSession.builder.master("local[2]").appName("tallowmere-tests")
                   .config("spark.driver.memory", "512m").config("spark.ui.enabled", "false")
                   .config("spark.sql.shuffle.partitions", "2").getOrCreate())
    except Exception as exc:  # no JVM can start here
        pytest.skip(f"Spark local mode cannot start: {type(exc).__name__}: {exc}")
    yield session
    session.stop()
