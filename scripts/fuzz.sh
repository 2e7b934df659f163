#!/usr/bin/env bash
# Builds the libFuzzer target of calibrate_weights with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang) and runs it over the committed seed
# corpus for a given time: scripts/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}

need_apt=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for pkg in clang libfuzzer-14-dev libclang-rt-14-dev gfortran liblapack-dev libblas-dev ninja-build cmake; do
  have_pkg "$pkg" || need_apt+=("$pkg")
done
if [ ${#need_apt[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined" \
  -DTALLOWMERE_BUILD_PYTHON=OFF -DTALLOWMERE_BUILD_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_calibrate --parallel

# New inputs go to a scratch corpus; the committed seeds stay as they are.
# The fuzzer runs inside the build tree, where its per-job logs land.
root=$(pwd)
work=$root/$build/corpus
mkdir -p "$work"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
"./tests/fuzz/fuzz_calibrate" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
  -max_len=4096 -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$root/$build/" "$work" "$root/tests/fuzz/corpus"
