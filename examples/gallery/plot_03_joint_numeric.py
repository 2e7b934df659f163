"""
A cross-classified table and a numeric total
============================================

Published tables often cross two variables (school type by whether the
school met its target), and a register gives totals of numbers (the
enrolment of all schools). Both are targets: a joint margin is keyed by the
tuple of its columns, its categories the tuples of their values; a numeric
column takes ``{"total": T}`` (or ``{"mean": m}``). This is R survey's
``calibrate(design, ~interaction(stype, sch.wide) + enroll, population)``.

Data: R's ``apistrat`` (200 schools) and the population counts of
``apipop`` (6194 schools), exported from R's survey package.
"""

import matplotlib.pyplot as plt

import tallowmere
from gallery_data import api

strat = api("apistrat")
pop = api("apipop")

# %%
# The targets
# -----------
# The cross-table of the population, as counts: the weights then sum to the
# 6194 schools. The enrolment total leaves out the schools without a figure,
# as R's ``sum(apipop$enroll, na.rm = TRUE)`` does.

table = pop.groupby(["stype", "sch.wide"]).size()
print(table)
targets = {("stype", "sch.wide"): {key: int(n) for key, n in table.items()},
           "enroll": {"total": float(pop["enroll"].sum())}}
print(targets["enroll"])

# %%
# Calibrate with linear (GREG) weights
# ------------------------------------
# Numeric totals are taken by ``greg``, ``raking``, ``newton_kl``, ``logit``
# and ``auto``. The report has one row per category of the joint margin
# (``stype=E, sch.wide=No``, ...) and one for the total.

result = tallowmere.calibrate(strat, targets, weights="pw", method="greg")
print(result.summary())

# %%
# The weighted enrolment now equals the register's, and the weighted table
# the population's:

print(f"{(result.weights * strat['enroll']).sum():.1f} against {targets['enroll']['total']:.1f}")
print(result.weights.groupby([strat["stype"], strat["sch.wide"]]).sum().round(6))

# %%
# The same with raking's multiplicative weights; they meet the same targets
# and differ from the linear ones school by school.

raked = tallowmere.calibrate(strat, targets, weights="pw", method="raking")
fig, ax = plt.subplots(figsize=(5, 4))
ax.scatter(result.weights, raked.weights, s=10)
ax.axline((30, 30), slope=1, color="grey", lw=0.8)
ax.set_xlabel("greg weight")
ax.set_ylabel("raking weight")
fig.tight_layout()
plt.show()
