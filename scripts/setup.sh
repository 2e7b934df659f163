#!/usr/bin/env bash
# Installs what building and testing tallowmere needs, then builds and installs
# the module with pip. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# Java runs Spark in local mode for the Spark tests.
for pkg in g++ make gfortran liblapack-dev libblas-dev libgtest-dev openjdk-17-jre-headless; do
  have_pkg "$pkg" || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  echo "setup: installing ${need_apt[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

"$PYTHON" - <<'PY' || { echo "setup: Python 3.11 is required" >&2; exit 1; }
import sys
sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)
PY

# Build and test tools, pinned; the module's own build runs in pip's isolated
# environment with the versions pinned in pyproject.toml.
"$PYTHON" -m pip install -q --disable-pip-version-check -r scripts/requirements-dev.txt
"$PYTHON" -m pip install -q --disable-pip-version-check .
