"""R survey as a peer: run an R script that writes its files into a scratch
folder, or skip the test when Rscript or the survey package is absent."""

import shutil
import subprocess

import pytest


def run_r_script(tmp_path_factory, script, name, timeout=300):
    """The folder the script (R source; its first argument is the folder)
    wrote into."""
    if shutil.which("Rscript") is None:
        pytest.skip("Rscript is not installed")
    if subprocess.run(["Rscript", "-e", "suppressMessages(library(survey))"], capture_output=True).returncode:
        pytest.skip("R's survey package is not installed")
    folder = tmp_path_factory.mktemp(name)
    (folder / "script.R").write_text(script)
    done = subprocess.run(["Rscript", str(folder / "script.R"), str(folder)], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return folder
