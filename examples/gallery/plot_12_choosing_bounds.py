"""
Choosing bounds
===============

Every calibration trades bias against variance: tighter bounds on the
weights keep the design effect down but can make the targets unreachable.
Instead of rerunning with ``max_weight`` 5, 4, 3, 2.5 until a run fails,
ask for the answer directly: the tightest bounds the targets allow, or the
weights nearest the design weights whose Kish design effect stays under a
ceiling.

The same data as the example on bounds: R's ``apistrat`` with its design
weights ``pw``, and the school counts of ``apipop`` by type, by whether the
school met its growth target and by award, from R's survey package.
"""

import warnings

import tallowmere
from gallery_data import api, population_counts

strat = api("apistrat")
targets = population_counts("stype", "sch.wide", "awards")

free = tallowmere.calibrate(strat, targets, weights="pw", method="raking")
g = free.weights / strat["pw"]
print(f"unbounded raking: g = w / d from {g.min():.4f} to {g.max():.4f}, "
      f"Kish deff {free.design_effect().kish:.4f}")

# %%
# The tightest bounds
# -------------------
# ``bounds="tightest"`` with ``bounds_on="initial"`` finds the narrowest box
# [L, U] for g on a log scale (the smallest U / L) inside which weights
# meeting every target exist: one linear programme on the groups of
# interchangeable schools, solved exactly. The calibration then runs at that
# box widened by ``tightest_slack`` (1 %), so that a solution with room
# exists. ``max_weight="tightest"`` alone finds the smallest upper bound.

tight = tallowmere.calibrate(strat, targets, weights="pw", method="raking", bounds="tightest",
                             bounds_on="initial")
t = tight.tightest
print(f"tightest box for g: [{t.lower:.5f}, {t.upper:.5f}] (ratio {t.ratio:.5f}); "
      f"calibrated within [{t.bounds[0]:.5f}, {t.bounds[1]:.5f}]")
print(tight.summary())

# %%
# The tightest box is not the smallest design effect: its Kish design effect
# (1.1964) is a little above the unbounded fit's (1.1962). A ceiling on the
# design effect, below, aims at that directly.
#
# Only a cap on the upper side, in units of the mean weight: the elementary
# schools' count fixes their weights' total, and their 100 design weights
# are equal, so no cap below their design weight leaves room for it.

capped = tallowmere.calibrate(strat, targets, weights="pw", method="raking", max_weight="tightest")
print(f"smallest max_weight the targets allow: {capped.tightest.upper:.5f} x the mean weight "
      f"(the largest design weight is {strat['pw'].max() / strat['pw'].mean():.5f} x the mean)")

# %%
# A ceiling on the design effect
# ------------------------------
# ``max_deff=D``: the weights nearest the design weights, in the method's own
# distance, that meet every target with Kish's design effect at most D. With
# the total fixed, the design effect's ceiling is a ball around the equal
# weights, so the problem stays convex and has one answer. A ceiling below
# what any weights meeting the targets can reach ends with a clear status and
# says the smallest design effect the targets allow (those weights are
# returned, and they meet the targets):

with warnings.catch_warnings():
    warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
    low = tallowmere.calibrate(strat, targets, weights="pw", method="raking", max_deff=1.0)
smallest = low.deff_target.smallest
print(f"max_deff 1.0: {low.status}; the smallest design effect reachable is {smallest:.6f}")

# %%
# Between that and the unbounded fit's 1.1962 the ceiling binds, and is met
# exactly:

ceiling = round((smallest + free.design_effect().kish) / 2, 4)
held = tallowmere.calibrate(strat, targets, weights="pw", method="raking", max_deff=ceiling)
d = held.deff_target
print(f"max_deff {d.max_deff}: {held.status}, reached {d.reached:.6f}, multiplier {d.multiplier:.4g}")
g_held = held.weights / strat["pw"]
print(f"g from {g_held.min():.4f} to {g_held.max():.4f}")

# %%
# Trimming against calibrating within limits
# ------------------------------------------
# R's ``trimWeights`` cuts weights to limits and shares the excess out, which
# moves the margins again. ``tallowmere.trim(..., recalibrate=True)``
# calibrates within the same limits instead, so every margin holds.

lo, hi = 1.01 * free.weights.min(), 0.99 * free.weights.max()
cut = tallowmere.trim(free, lower=lo, upper=hi)
within = tallowmere.trim(free, lower=lo, upper=hi, recalibrate=True)
print(f"trimmed to [{lo:.2f}, {hi:.2f}]: largest share error {cut.max_error:.2e}, "
      f"{cut.outside} weights still outside")
print(f"calibrated within them: {within.result.status}, largest share error {within.max_error:.2e}")
