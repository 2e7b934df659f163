"""
Means, totals and proportions by domain
=======================================

Calibrated weights are for estimates. ``result.mean(y)`` and
``result.total(y)`` give the weighted mean or total of a column with its
standard error, a confidence interval and the design effect, as R survey's
``svymean`` and ``svytotal`` on a ``calibrate()``-d design; a category column
gives the proportion of every category, and ``by=`` one row per domain
(``svyby``). The standard error is the linearised one, which takes the
calibration into account.

Data: R's ``apistrat`` (200 schools, stratified by school type with the
stratum sizes in ``fpc``) and the counts of ``apipop``, exported from R's
survey package.
"""

import matplotlib.pyplot as plt

import tallowmere
from gallery_data import api, population_counts

strat = api("apistrat")
targets = population_counts("stype", "sch.wide")

# %%
# The design goes with the call
# -----------------------------
# ``strata=`` and ``fpc=`` name the design, as ``svydesign(id = ~1, strata
# = ~stype, fpc = ~fpc, weights = ~pw)``: they change the standard errors,
# not the weights.

result = tallowmere.calibrate(strat, targets, weights="pw", method="greg", strata="stype", fpc="fpc")
mean = result.mean("api00")
print(mean)
print(f"estimate {mean.estimate:.4f}, se {mean.se:.4f}, 95% CI {mean.ci()}, deff {mean.deff:.3f}")

# %%
# A total
# -------

print(result.total("enroll"))

# %%
# Proportions of a category column
# --------------------------------
# ``awards`` (whether the school was eligible for an award programme) was not
# calibrated, so its shares have a sampling error; ``sch.wide`` was, and its
# shares are the population's with a standard error of 0.

print(result.mean("awards"))
print(result.mean("sch.wide"))

# %%
# By domain
# ---------
# ``by="stype"``: one row per school type, as ``svyby(~api00, ~stype, design,
# svymean)``.

by_type = result.mean("api00", by="stype")
print(by_type)

fig, ax = plt.subplots(figsize=(5, 3))
ax.errorbar(by_type["mean"], range(len(by_type)),
            xerr=[by_type["mean"] - by_type["ci_low_95"], by_type["ci_high_95"] - by_type["mean"]],
            fmt="o", capsize=4)
ax.set_yticks(range(len(by_type)), by_type["stype"])
ax.set_xlabel("mean api00 with its 95% interval")
fig.tight_layout()
plt.show()

# %%
# Proportions within domains:

print(result.mean("awards", by="stype"))
