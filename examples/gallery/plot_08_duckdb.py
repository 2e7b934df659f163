"""
Calibrating a Parquet file through DuckDB
=========================================

For data larger than memory the rows never need to be in Python: every
cell-based method needs, per cell (respondents sharing a category in every
margin), only its count and its weight sum. ``tallowmere.duckdb.calibrate``
has DuckDB form the cells with one ``GROUP BY``, solves them in memory, and
writes the rows with their weights to Parquet through a join.

Data: the bundled example survey, ``examples/survey.csv``, written to a
Parquet file here, and its targets, ``examples/targets.json``.
"""

import os
import tempfile

import duckdb

import tallowmere
import tallowmere.duckdb
from gallery_data import survey, survey_targets

folder = tempfile.mkdtemp()
source = os.path.join(folder, "survey.parquet")
survey().to_parquet(source)
targets = survey_targets()

# %%
# Calibrate the file
# ------------------
# The result is a ``CellResult``: one factor per cell, and the same report.

out = os.path.join(folder, "weighted.parquet")
result = tallowmere.duckdb.calibrate(source, targets, weights="base_weight", method="raking", out=out)
print(result.summary())
print(f"{result.cells} cells for {result.n} respondents")

# %%
# The written file
# ----------------
# The input's columns and ``calibrated_weight``. The weighted shares, computed
# by DuckDB from the file, meet the targets:

con = duckdb.connect()
print(con.sql(f"SELECT * FROM read_parquet('{out}') LIMIT 5").df())
print(con.sql(f"""SELECT region, sum(calibrated_weight) / (SELECT sum(calibrated_weight)
                                                          FROM read_parquet('{out}')) AS share
                  FROM read_parquet('{out}') GROUP BY region ORDER BY region""").df())

# %%
# The same weights as in memory
# -----------------------------
# ``tallowmere.calibrate`` on the frame gives the same weights, to rounding.

frame = con.sql(f"SELECT * FROM read_parquet('{out}') ORDER BY respondent").df()
in_memory = tallowmere.calibrate(survey(), targets, weights="base_weight", method="raking")
print(f"largest difference {abs(frame['calibrated_weight'] - in_memory.weights.to_numpy()).max():.1e}")

# %%
# A relation as the source
# ------------------------
# Any DuckDB relation works too, a filtered one here: the respondents of the
# urban areas calibrated to the other margins.

urban = con.sql(f"SELECT * FROM read_parquet('{source}') WHERE urban = 'urban'")
sub = {k: v for k, v in targets.items() if k != "urban"}
print(tallowmere.duckdb.calibrate(urban, sub, weights="base_weight", connection=con).report_text())
