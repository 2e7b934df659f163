"""
Bounds on the design weights
============================

Calibration moves the design weights; bounds keep each weight's change
within limits. Here, as in R survey's ``calibrate(..., bounds = c(L, U))``,
the bounds are on each school's ratio ``g = w / d`` of its calibrated weight
to its design weight (``bounds_on="initial"``). The default,
``bounds_on="mean"``, bounds each weight in units of the mean weight
instead.

Data: R's ``apistrat`` (200 California schools, stratified by school type,
design weights ``pw``) calibrated to counts of all 6194 schools of
``apipop``, exported from R's survey package.
"""

import matplotlib.pyplot as plt
import numpy as np

import tallowmere
from gallery_data import api, population_counts

strat = api("apistrat")
targets = population_counts("stype", "sch.wide", "awards")
print(targets)

# %%
# Without bounds
# --------------
# Counts as targets make the weights sum to the population, 6194 schools.

free = tallowmere.calibrate(strat, targets, weights="pw", method="raking")
g_free = free.weights / strat["pw"]
print(f"unbounded: total {free.total:.0f}, g from {g_free.min():.3f} to {g_free.max():.3f}")

# %%
# With bounds on g
# ----------------
# ``bounds=(0.81, 1.07), bounds_on="initial"``: no school's weight falls
# below 81 % of its design weight or rises above 107 % of it. Unbounded, g
# runs from 0.809 to 1.078, so both bounds bind. ``raking`` and ``greg`` hold
# the cells that would leave the box on its edges (R's bounded raking and
# truncated linear weights); ``logit`` keeps every g strictly inside. Every
# school of a cell (the same category in every margin) shares its cell's
# factor, so the bounds hold exactly. The report's bounds line says how many
# weights sit on each bound.

results = {}
for method in ("raking", "greg", "logit"):
    results[method] = tallowmere.calibrate(strat, targets, weights="pw", method=method,
                                           bounds=(0.81, 1.07), bounds_on="initial")
    g = results[method].weights / strat["pw"]
    lo, hi = results[method].bound_counts()
    print(f"{method:7s} {results[method].status}: g from {g.min():.4f} to {g.max():.4f}, "
          f"{lo} at the lower bound, {hi} at the upper")

print(results["raking"].summary())

# %%
# What the bounds change
# ----------------------
# The targets are met either way; what changes is the spread of g, and with
# it Kish's design effect.

for name, res in [("unbounded", free), *results.items()]:
    print(f"{name:9s} Kish deff {res.design_effect().kish:.4f}")

fig, ax = plt.subplots(figsize=(6, 3.5))
bins = np.linspace(0.78, 1.1, 33)
ax.hist(g_free, bins=bins, alpha=0.6, label="unbounded raking")
ax.hist(results["raking"].weights / strat["pw"], bins=bins, alpha=0.6, label="raking, g in [0.81, 1.07]")
ax.set_xlabel("g = calibrated weight / design weight")
ax.set_ylabel("schools")
ax.legend()
fig.tight_layout()
plt.show()
