#!/usr/bin/env bash
# Builds the documentation site into docs/_build/html with Sphinx, warnings as
# errors: the guide's pages, the API reference from the docstrings, the
# command line from its parser, and the gallery, whose scripts run during the
# build (R's api data exported with Rscript into build/api-data first), then
# checks every internal link of the built site.
#   bash scripts/docs.sh            set up (scripts/setup.sh --test), then build
#   bash scripts/docs.sh --no-setup build with what is installed (the test
#                                   command's lane, after its own set-up)
#   bash scripts/docs.sh --install  only install the pinned documentation tools
# After the site, the gallery's first example, shipped as the notebook
# examples/notebooks/raking.ipynb, runs in a fresh kernel (its tools, of
# docs/requirements-notebook.txt, in build/notebook-site).
# The tools of docs/requirements.txt go into build/docs-site (pip --target,
# first on PYTHONPATH for the build alone), so the interpreter's own packages
# are never replaced. TALLOWMERE_BUILD_DIR=build/dev documents a development
# build instead of the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
SITE=build/docs-site
NOTEBOOK_SITE=build/notebook-site

install_into() {  # install_into FOLDER REQUIREMENTS: the pinned tools, once per version of the list
  local stamp="$1/.requirements"
  if [ -f "$stamp" ] && cmp -s "$2" "$stamp"; then
    return 0
  fi
  rm -rf "$1"
  "$PYTHON" -m pip install -q --disable-pip-version-check --no-deps --target "$1" -r "$2"
  cp "$2" "$stamp"
}

install_tools() {
  install_into "$SITE" docs/requirements.txt
  install_into "$NOTEBOOK_SITE" docs/requirements-notebook.txt
}

setup=1
for arg in "$@"; do
  case "$arg" in
    --install) install_tools; exit 0 ;;
    --no-setup) setup=0 ;;
    *) echo "docs.sh: unknown option $arg" >&2; exit 2 ;;
  esac
done

if [ "$setup" = 1 ]; then
  bash scripts/setup.sh --test
fi
install_tools

path="$PWD/$SITE:$PWD/examples/gallery"
if [ -n "${TALLOWMERE_BUILD_DIR:-}" ]; then
  path="$path:$(cd "$TALLOWMERE_BUILD_DIR" && pwd):$PWD/python"
fi
export PYTHONPATH="$path${PYTHONPATH:+:$PYTHONPATH}"
export MPLBACKEND=Agg SPARK_LOCAL_IP=${SPARK_LOCAL_IP:-127.0.0.1}
export TALLOWMERE_API_DATA="${TALLOWMERE_API_DATA:-$PWD/build/api-data}"

start=$(date +%s)
rm -rf docs/_build docs/auto_examples docs/reference/generated
"$PYTHON" examples/gallery/gallery_data.py "$TALLOWMERE_API_DATA"
"$PYTHON" -m sphinx -b html -W --keep-going -q docs docs/_build/html
"$PYTHON" scripts/check_links.py docs/_build/html
# The first example shipped as a notebook: run in a fresh kernel, its result rendered as HTML.
PYTHONPATH="$PWD/$NOTEBOOK_SITE:$PYTHONPATH" "$PYTHON" scripts/gallery_notebook.py --check
echo "docs: built docs/_build/html in $(( $(date +%s) - start )) s"
