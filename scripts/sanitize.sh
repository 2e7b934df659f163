#!/usr/bin/env bash
# The sanitizer lane: the C++ unit tests built with AddressSanitizer,
# UndefinedBehaviorSanitizer and LeakSanitizer; the Python tests run against
# the extension module built the same way; and a valgrind memcheck run of the
# module on the example survey (scripts/valgrind.sh).
# scripts/sanitize.sh [--no-python] [--no-valgrind]
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
run_python=1
run_valgrind=1
for arg in "$@"; do
  case "$arg" in
    --no-python) run_python=0 ;;
    --no-valgrind) run_valgrind=0 ;;
    *) echo "sanitize.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in g++ gfortran liblapack-dev libblas-dev libgtest-dev; do
  have_pkg "$pkg" || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
"$PYTHON" -m pip install -q --disable-pip-version-check -r scripts/requirements-dev.txt

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTALLOWMERE_BUILD_TESTS=ON -DTALLOWMERE_BUILD_PYTHON=ON \
  -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" --parallel >"$build/build.log" || { tail -n 40 "$build/build.log"; exit 1; }

echo "sanitize: C++ tests (ASan, UBSan, LSan)"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" >"$build/ctest.log" 2>&1; then
  grep -B2 -A60 -E "\*\*\*Failed|\*\*\*Exception|ERROR: AddressSanitizer|runtime error" "$build/ctest.log" | head -n 300
  echo "sanitize: C++ tests failed (log in $build/ctest.log)"
  exit 1
fi
grep -E "tests passed" "$build/ctest.log"

if [ "$run_python" = 1 ]; then
  # The interpreter itself is not instrumented: the runtime is preloaded, and
  # leak checking stays with the C++ lane (CPython keeps objects alive until exit).
  # The Spark tests are left out: the preloaded runtime would reach the JVM
  # and its launcher scripts, which it cannot run under.
  echo "sanitize: Python tests against the instrumented module"
  asan_lib=$(g++ -print-file-name=libasan.so)
  ubsan_lib=$(g++ -print-file-name=libubsan.so)
  LD_PRELOAD="$asan_lib $ubsan_lib" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TALLOWMERE_BUILD_DIR="$build" TALLOWMERE_SANITIZED=1 \
    "$PYTHON" -m pytest -q -p no:cacheprovider tests/python --ignore=tests/python/package/test_spark.py
fi

if [ "$run_valgrind" = 1 ]; then
  echo "sanitize: valgrind memcheck of the module on the example survey"
  bash scripts/valgrind.sh
fi
echo "sanitize: clean"
