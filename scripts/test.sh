#!/usr/bin/env bash
# Sets everything up, then runs every test: the native unit tests (ctest), the
# Python tests against the installed module, and the sanitizer lane.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

bash scripts/setup.sh

build=build/native-tests
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTALLOWMERE_BUILD_PYTHON=OFF -DTALLOWMERE_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --parallel
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"

# The installed module, not a build tree, is what the Python tests import.
env -u TALLOWMERE_BUILD_DIR "$PYTHON" -m pytest -q tests/python

# The sanitizer lane: the same tests built with ASan, UBSan and LeakSanitizer,
# and a valgrind memcheck run of the module on the example survey.
bash scripts/sanitize.sh
