"""The gallery's data. The bundled example survey (examples/survey.csv,
4000 respondents made by examples/make_survey.py, and its population shares
in examples/targets.json), and R's `api` data: the California Academic Performance Index
records of 2000 that ship with R's survey package (data(api), under that
package's licence). They are not copied into this repository: the first call
exports them with Rscript into a folder (TALLOWMERE_API_DATA, else
build/api-data under the repository), and later calls read the CSV files.

    python examples/gallery/gallery_data.py [FOLDER]    # export them now

The tables: apipop (all 6194 schools), apistrat (200 schools sampled by
school type: stratified, with the stratum sizes in fpc and the weights in pw),
apiclus1 (the schools of 15 sampled districts, dnum) and apiclus2 (two-stage).
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TABLES = ("apipop", "apistrat", "apiclus1", "apiclus2")

EXPORT = """
suppressMessages(library(survey))
data(api)
out <- commandArgs(trailingOnly = TRUE)[1]
for (name in c({names})) write.csv(get(name), file.path(out, paste0(name, ".csv")), row.names = FALSE)
"""


def folder() -> str:
    return os.environ.get("TALLOWMERE_API_DATA") or os.path.join(ROOT, "build", "api-data")


def export(where: "str | None" = None) -> str:
    """Writes every table as CSV into `where` with Rscript, unless it holds them."""
    where = where or folder()
    if all(os.path.exists(os.path.join(where, f"{t}.csv")) for t in TABLES):
        return where
    os.makedirs(where, exist_ok=True)
    script = EXPORT.replace("{names}", ", ".join(f'"{t}"' for t in TABLES))
    subprocess.run(["Rscript", "-e", script, where], check=True)
    return where


def _pandas():
    import pandas as pd

    pd.set_option("display.width", 110)  # the pages' printed frames without wrapping
    pd.set_option("display.max_columns", 12)
    return pd


def survey():
    """The bundled example survey as a pandas frame."""
    pd = _pandas()

    return pd.read_csv(os.path.join(ROOT, "examples", "survey.csv"))


def survey_targets() -> dict:
    """The bundled survey's population shares, {margin: {category: share}}."""
    import json

    with open(os.path.join(ROOT, "examples", "targets.json"), encoding="utf-8") as f:
        return json.load(f)


def api(name: str):
    """One table of R's api data as a pandas frame (categories as strings)."""
    pd = _pandas()

    return pd.read_csv(os.path.join(export(), f"{name}.csv"), keep_default_na=False,
                       na_values=["NA"])


def population_counts(*columns: str) -> dict:
    """Targets from R's apipop (all 6194 California schools): the count of
    schools in each category of each column, {column: {category: count}}."""
    pop = api("apipop")
    return {c: pop[c].value_counts().to_dict() for c in columns}


if __name__ == "__main__":
    print(export(sys.argv[1] if len(sys.argv) > 1 else None))
