"""Every gallery script runs to its end, as the documentation build runs it
(matplotlib without a display, the gallery folder importable), on R's api
data exported once per session with Rscript. A script that needs what this
machine lacks (R's survey package for the api data, DuckDB, Spark and Java)
is skipped by what it names."""

import glob
import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from package_data import ROOT
from r_peer import r_available

GALLERY = os.path.join(ROOT, "examples", "gallery")
SCRIPTS = sorted(os.path.basename(p) for p in glob.glob(os.path.join(GALLERY, "plot_*.py")))


def has_module(name):
    return importlib.util.find_spec(name) is not None


def needs(code):
    """What a script needs beyond the package, pandas and matplotlib."""
    found = []
    if "api(" in code:
        found.append(("R's survey package (the api data)", r_available))
    if "duckdb" in code:
        found.append(("DuckDB", lambda: has_module("duckdb")))
    if "pyspark" in code:
        found.append(("Spark and Java", lambda: has_module("pyspark") and shutil.which("java") is not None))
        # The sanitizer lane's preloaded runtime cannot run the JVM.
        found.append(("a JVM without the sanitizers' preloaded runtime",
                      lambda: not os.environ.get("TALLOWMERE_SANITIZED")))
    return found


@pytest.fixture(scope="session")
def api_data(tmp_path_factory):
    return str(tmp_path_factory.mktemp("api-data"))


def test_the_gallery_has_its_examples():
    assert len(SCRIPTS) >= 10


@pytest.mark.parametrize("script", SCRIPTS)
def test_each_gallery_script_runs(tmp_path, api_data, script):
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    code = open(os.path.join(GALLERY, script), encoding="utf-8").read()
    for what, present in needs(code):
        if not present():
            pytest.skip(f"{script} needs {what}")
    env = dict(os.environ, MPLBACKEND="Agg", TALLOWMERE_API_DATA=api_data, SPARK_LOCAL_IP="127.0.0.1")
    env["PYTHONPATH"] = os.pathsep.join([GALLERY, *(p for p in sys.path if p)])
    run = subprocess.run([sys.executable, os.path.join(GALLERY, script)], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.strip(), f"{script} printed nothing"
