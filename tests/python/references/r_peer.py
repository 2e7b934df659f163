"""R survey as a peer: whether Rscript runs with the survey package, an R
script run into a scratch folder (the test skipped when R or survey is
absent), R's api data exported beside it, and its CSV files read back."""

import functools
import shutil
import subprocess

import pytest

SKIP_REASON = "Rscript with the survey package is not installed"

# R source that writes apistrat, apiclus1 and apipop as R has them (after
# whatever the script did to them) into the folder `out`.
EXPORT_API = """
for (name in c("apistrat", "apiclus1", "apipop")) write.csv(get(name), file.path(out, paste0(name, ".csv")),
                                                            row.names = FALSE)
"""


@functools.lru_cache(maxsize=None)
def r_available():
    """Whether Rscript is on PATH and loads R's survey package."""
    if shutil.which("Rscript") is None:
        return False
    return subprocess.run(["Rscript", "-e", "suppressMessages(library(survey))"],
                          capture_output=True).returncode == 0


def require_r():
    """Skip the calling test (or fixture) without R survey."""
    if not r_available():
        pytest.skip(SKIP_REASON)


def run_r_script(tmp_path_factory, script, name, *args, inputs=None, export_api=False, timeout=300):
    """The folder the script (R source; its first argument is the folder, then
    `args`) wrote into. `inputs` maps file names to what is written there
    before the run: a data frame (as CSV) or text; `export_api` has the script end by writing R's api
    data (see api_frames)."""
    require_r()
    folder = tmp_path_factory.mktemp(name)
    for file, content in (inputs or {}).items():
        if isinstance(content, str):
            (folder / file).write_text(content)
        else:
            content.to_csv(folder / file, index=False)
    (folder / "script.R").write_text(script + (EXPORT_API if export_api else ""))
    done = subprocess.run(["Rscript", str(folder / "script.R"), str(folder), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr
    return folder


def read_r(folder, name, **options):
    """A CSV file an R script wrote (pandas.read_csv options passed on)."""
    import pandas as pd
    return pd.read_csv(folder / name, **options)


def api_frames(folder, names=("apistrat", "apiclus1", "apipop"), **options):
    """R's api data a script run with export_api=True wrote, by name."""
    return {name: read_r(folder, f"{name}.csv", **options) for name in names}


def export_api(tmp_path_factory, name="r_api", **options):
    """R's api data (apistrat, apiclus1, apipop) as R has them, by name, or
    skip."""
    folder = run_r_script(tmp_path_factory, "suppressMessages(library(survey)); data(api)\n"
                          "out <- commandArgs(TRUE)[1]\n", name, export_api=True)
    return api_frames(folder, **options)
