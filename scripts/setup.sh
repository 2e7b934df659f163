#!/usr/bin/env bash
# Installs what building and running tallowmere needs, then builds and installs
# the module and the package with pip. scripts/setup.sh [--test]
#   (default)  a C++ compiler and the reference LAPACK and BLAS (Debian), then
#              the package with pandas and matplotlib: pip install '.[plot,pandas]'
#   --test     also what the tests need: GoogleTest, Java (Spark in local mode),
#              R with the survey package (the reference the survey features'
#              tests compute their expected values with) and the pinned test
#              tools of scripts/requirements-dev.txt (with those of
#              scripts/requirements-wheel.txt), the pinned documentation
#              tools of docs/requirements.txt (build/docs-site), and a
#              wheelhouse in build/wheelhouse of what the wheel needs at run time
# Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
tests=0
for arg in "$@"; do
  case "$arg" in
    --test) tests=1 ;;
    *) echo "setup.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
packages=(g++ make gfortran liblapack-dev libblas-dev)
# Java runs Spark in local mode for the Spark tests; R survey computes the
# references of the survey features' tests.
[ "$tests" = 1 ] && packages+=(libgtest-dev openjdk-17-jre-headless r-base-core r-cran-survey)
for pkg in "${packages[@]}"; do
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

# The module's own build runs in pip's isolated environment with the versions
# pinned in pyproject.toml; the test tools are pinned in requirements-dev.txt.
pip=("$PYTHON" -m pip install -q --disable-pip-version-check)
if [ "$tests" = 1 ]; then
  "${pip[@]}" -r scripts/requirements-dev.txt
  "${pip[@]}" .
  # The documentation tools, pinned, into build/docs-site (not the
  # interpreter's own packages): scripts/docs.sh builds the site with them.
  bash scripts/docs.sh --install
  # The wheel's test installs the built wheel into a fresh environment with no
  # index: its dependencies, with pandas and matplotlib for the quick start,
  # come from this local wheelhouse, at the versions pinned for the tests.
  mapfile -t wheel_deps < <(grep -E '^(numpy|narwhals|pandas|matplotlib)==' scripts/requirements-dev.txt)
  "$PYTHON" -m pip download -q --disable-pip-version-check --only-binary :all: -d build/wheelhouse "${wheel_deps[@]}"
else
  "${pip[@]}" '.[plot,pandas]'
fi
