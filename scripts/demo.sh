#!/usr/bin/env bash
# Sets everything up, then calibrates the bundled example survey and prints
# the shares before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

bash scripts/setup.sh
"$PYTHON" examples/calibrate_survey.py
