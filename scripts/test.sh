#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh --test), then runs every lane: the
# native unit tests (C++, ctest), the Python tests against the installed
# module (Python), the same tests built with ASan, UBSan and LeakSanitizer
# (sanitizers, scripts/sanitize.sh), the documentation site built with
# warnings as errors and its internal links checked (docs, scripts/docs.sh)
# and a valgrind memcheck run of the module (valgrind, scripts/valgrind.sh). Every lane runs even when one before it
# failed; the last line says "tests: passed" or which lanes failed, and the
# exit code is 0 only when all passed.
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
export PYTHON

bash scripts/setup.sh --test || { echo "tests: failed: set-up"; exit 1; }

# ctest with its output kept in a log: the summary when every test passes,
# else the failing tests' output.
quiet_ctest() {
  local log="$1/ctest.log"
  if ctest --test-dir "$1" --output-on-failure --parallel "$(nproc)" >"$log" 2>&1; then
    grep -E "tests passed" "$log"
  else
    sed -n '/^[0-9]*% tests passed/,$p' "$log"
    grep -B2 -A40 -E "\*\*\*Failed|\*\*\*Exception|Failure" "$log" | head -n 200
    return 1
  fi
}

failed=()
lane() {  # lane NAME COMMAND...: runs the command, noting NAME when it fails
  local name=$1
  shift
  echo "== $name"
  "$@" || failed+=("$name")
}

native() {
  local build=build/native-tests
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTALLOWMERE_BUILD_PYTHON=OFF -DTALLOWMERE_BUILD_TESTS=ON >/dev/null &&
    { cmake --build "$build" --parallel >"$build/build.log" || { tail -n 40 "$build/build.log"; false; }; } &&
    quiet_ctest "$build"
}

# The installed module, not a build tree, is what the Python tests import.
lane "C++" native
# The wheel's tests (tests/python/package/test_wheel.py) fail rather than skip
# here when set-up left no wheelhouse.
lane "Python" env -u TALLOWMERE_BUILD_DIR TALLOWMERE_REQUIRE_WHEEL=1 "$PYTHON" -m pytest -q -p no:cacheprovider tests/python
lane "docs" env -u TALLOWMERE_BUILD_DIR bash scripts/docs.sh --no-setup
lane "sanitizers" bash scripts/sanitize.sh --no-valgrind
lane "valgrind" bash scripts/valgrind.sh

if [ ${#failed[@]} -eq 0 ]; then
  echo "tests: passed"
else
  (IFS=,; echo "tests: failed: ${failed[*]}" | sed 's/,/, /g')
  exit 1
fi
