#!/usr/bin/env bash
# Installs what running the package needs (scripts/setup.sh: the compiler and
# LAPACK, then the package with pandas and matplotlib; none of the test
# tools), then calibrates the bundled example survey twice: with the command
# line, every weight within 0.3 and 3 times the mean (report, weighted file
# and picture in build/demo/), and with the Python package, unbounded
# (examples/calibrate_survey.py).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

bash scripts/setup.sh

mkdir -p build/demo
"$PYTHON" -m tallowmere examples/survey.csv --targets examples/targets.json \
  --weights base_weight --bounds 0.3 3 --report \
  --out build/demo/survey_weighted.csv --plot build/demo/calibration.png
echo
echo "demo: wrote build/demo/survey_weighted.csv and build/demo/calibration.png"
echo
"$PYTHON" examples/calibrate_survey.py
