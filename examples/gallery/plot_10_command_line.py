"""
The command line
================

``tallowmere`` (or ``python -m tallowmere``) calibrates a CSV or Parquet file
to targets in JSON (or a CSV of margin, category, target), writes the input's
columns with the weight, and prints the report; its exit code says whether
the targets were met (0), the input was bad (2), or how they were missed
(10 + the status).

Data: the bundled example survey, ``examples/survey.csv``, and its targets,
``examples/targets.json``.
"""

import os
import subprocess
import sys
import tempfile

import pandas as pd

from gallery_data import ROOT

survey_csv = os.path.join(ROOT, "examples", "survey.csv")
targets_json = os.path.join(ROOT, "examples", "targets.json")
folder = tempfile.mkdtemp()


def tallowmere(*args):
    """Runs the command line and shows what it prints and its exit code."""
    run = subprocess.run([sys.executable, "-m", "tallowmere", *args], capture_output=True, text=True)
    print(run.stdout + run.stderr + f"(exit code {run.returncode})")
    return run.returncode


# %%
# Calibrate, with bounds, and write the weights
# ---------------------------------------------
# ``tallowmere survey.csv --targets targets.json --weights base_weight
# --bounds 0.3 3 --report --out weighted.csv``

out = os.path.join(folder, "weighted.csv")
tallowmere(survey_csv, "--targets", targets_json, "--weights", "base_weight", "--method", "raking",
           "--bounds", "0.3", "3", "--report", "--out", out)
print(pd.read_csv(out).head())

# %%
# Estimates with standard errors
# ------------------------------
# ``--estimate`` prints the mean (or the category shares) of columns after
# the calibration, ``--by`` per domain; ``--strata`` names the design.

tallowmere(survey_csv, "--targets", targets_json, "--weights", "base_weight",
           "--estimate", "urban", "--by", "sex", "--strata", "region")

# %%
# Targets that cannot be met
# --------------------------
# Bounds too tight for the targets: the exit code is 10 + the status (15,
# stalled) and the report says by how much they are missed.

tallowmere(survey_csv, "--targets", targets_json, "--weights", "base_weight", "--method", "raking",
           "--bounds", "0.5", "2")

# %%
# Bad input
# ---------
# One line on standard error and exit code 2, before any computation:

tallowmere(survey_csv, "--targets", targets_json, "--weights", "no_such_column")
