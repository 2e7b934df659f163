#!/usr/bin/env bash
# Builds the source distribution and a binary wheel that installs without a
# compiler, gfortran or LAPACK: scripts/wheel.sh [--out DIR]
#
#   1. python -m build makes the sdist, then builds the wheel from that sdist
#      in an isolated environment holding only the build requirements that
#      pyproject.toml declares (the compiler, gfortran and the static
#      reference LAPACK and BLAS come from the system, as the README says);
#   2. auditwheel repair copies the shared libraries the module needs beyond
#      the manylinux policy (libgfortran, libquadmath) into tallowmere.libs/,
#      points the module at them and gives the wheel the manylinux tag of
#      this platform;
#   3. auditwheel show confirms that the repaired wheel names no library
#      outside the policy.
#
# Leaves tallowmere-VERSION.tar.gz and the repaired
# tallowmere-VERSION-cp311-cp311-manylinux_*.whl in DIR (default dist/) and
# prints their paths; writes nothing else into the checkout (the builds run in
# a temporary folder). The tools are the running Python's when it has them
# (scripts/requirements-wheel.txt), else a temporary environment's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=${PYTHON:-python3}
out=$root/dist
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=${2:?wheel.sh: --out needs a folder}; shift 2 ;;
    *) echo "wheel.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tallowmere-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

tools=$PYTHON
if ! "$PYTHON" -c "import build, auditwheel" 2>/dev/null || ! command -v patchelf >/dev/null; then
  echo "wheel.sh: installing the tools of scripts/requirements-wheel.txt into a temporary environment"
  "$PYTHON" -m venv "$work/tools"
  "$work/tools/bin/python" -m pip install -q --disable-pip-version-check -r "$root/scripts/requirements-wheel.txt"
  tools=$work/tools/bin/python
  export PATH="$work/tools/bin:$PATH"
fi

echo "wheel.sh: building the sdist and, from it, the wheel"
"$tools" -m build --outdir "$work/built" "$root" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log"; echo "wheel.sh: the build failed" >&2; exit 1; }
sdist=$(ls "$work"/built/*.tar.gz)
wheel=$(ls "$work"/built/*.whl)

echo "wheel.sh: repairing $(basename "$wheel")"
"$tools" -m auditwheel repair --wheel-dir "$work/repaired" "$wheel" >"$work/repair.log" 2>&1 ||
  { cat "$work/repair.log"; echo "wheel.sh: auditwheel repair failed" >&2; exit 1; }
repaired=$(ls "$work"/repaired/*.whl)

"$tools" -m auditwheel show --json "$repaired" 2>/dev/null | "$tools" -c '
import json, sys
info = json.load(sys.stdin)
libs, tag = sorted(info["external_libs"]), info["overall_tag"]
if libs or not tag.startswith("manylinux"):
    sys.exit(f"wheel.sh: the repaired wheel still needs {libs} (tag {tag})")
'

mkdir -p "$out"
mv -f "$sdist" "$repaired" "$out"/
echo "$out/$(basename "$sdist")"
echo "$out/$(basename "$repaired")"
