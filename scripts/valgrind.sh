#!/usr/bin/env bash
# The valgrind lane: a memcheck run of the module (built with debug
# information, not instrumented) over every method on the example survey.
# Quiet when clean; on an error it prints valgrind's report and exits 9.
# Leaks count only when definite: CPython keeps much of its memory reachable
# or "possibly lost" until exit, by design.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
if ! have_pkg valgrind; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq valgrind >/dev/null
fi

plain=build/valgrind
log="$plain/memcheck.log"
cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWMERE_BUILD_TESTS=OFF \
  -DTALLOWMERE_BUILD_PYTHON=ON -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$plain" --parallel >"$plain/build.log" || { tail -n 40 "$plain/build.log"; exit 1; }
# valgrind must see the interpreter itself, not a launcher script in front of it
interpreter=$("$PYTHON" -c "import sys; print(sys.executable)")
status=0
PYTHONMALLOC=malloc TALLOWMERE_BUILD_DIR="$plain" valgrind --tool=memcheck -q --error-exitcode=9 \
  --errors-for-leak-kinds=definite --leak-check=full --show-leak-kinds=definite \
  --suppressions=tests/valgrind/python.supp --log-file="$log" \
  "$interpreter" tests/valgrind/smoke.py >"$plain/smoke.out" 2>&1 || status=$?
if [ "$status" != 0 ]; then
  cat "$plain/smoke.out" "$log"
  echo "valgrind: memcheck found errors (exit $status); report in $log"
  exit "$status"
fi
echo "valgrind: clean ($(wc -l <"$plain/smoke.out") lines of smoke output in $plain/smoke.out)"
