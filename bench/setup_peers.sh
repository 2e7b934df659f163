#!/usr/bin/env bash
# Installs the peer tools that bench/compare.py measures tallowmere against.
# Nothing here is part of the library's own install.
#   R:      Debian packages r-base-core, r-cran-survey, r-cran-sampling (needs root)
#   Python: bench/.venv (ipfn, weightipy, samplics, matplotlib for the plot)
#           bench/.venv-balance (balance, which needs numpy<2 on Python 3.11)
# A peer that fails to install is reported and skipped; compare.py then lists
# it as "not installed".
set -u
here="$(cd "$(dirname "$0")" && pwd)"
py="${PYTHON:-python3}"

if [ "${SKIP_APT:-0}" != "1" ]; then
    if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = "0" ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
            r-base-core r-cran-survey r-cran-sampling \
            || echo "setup_peers: R packages did not install" >&2
    else
        echo "setup_peers: not root or no apt-get; install r-base-core r-cran-survey r-cran-sampling yourself" >&2
    fi
fi

make_venv() {   # make_venv DIR REQUIREMENTS
    local dir="$1" req="$2"
    [ -x "$dir/bin/python" ] || "$py" -m venv "$dir" || return 1
    "$dir/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 || true
    "$dir/bin/python" -m pip install -q -r "$req"
}

make_venv "$here/.venv" "$here/requirements-peers.txt" \
    || echo "setup_peers: bench/.venv incomplete (see pip output above)" >&2
make_venv "$here/.venv-balance" "$here/requirements-balance.txt" \
    || echo "setup_peers: balance did not install" >&2

echo "setup_peers: done"
