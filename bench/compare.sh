#!/usr/bin/env bash
# One command for the comparison with the peer tools:
#   bash bench/compare.sh [PLOT.png] [compare.py options...]
# installs the peers (bench/setup_peers.sh; SKIP_SETUP=1 skips it), builds the
# extension module into build/bench and runs bench/compare.py with it. Results
# go to bench/out/ (compare.csv, compare.md) and the plot to PLOT.png
# (default bench/out/compare.png).
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
[ "${SKIP_SETUP:-0}" = "1" ] || bash bench/setup_peers.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWMERE_BUILD_TESTS=OFF \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build build/bench >/dev/null
plot="${1:-bench/out/compare.png}"
[ $# -gt 0 ] && shift
exec bench/.venv/bin/python bench/compare.py --build-dir build/bench --plot "$plot" "$@"
