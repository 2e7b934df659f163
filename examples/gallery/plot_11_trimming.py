"""
Trimming, and calibrating within limits
=======================================

Large weights inflate the variance, so weights are often trimmed after a
calibration: R survey's ``trimWeights(design, lower, upper)`` sets every
weight beyond a limit to it and shares the amount cut over the others.
``tallowmere.trim`` does the same and says what it costs: the margins the
calibration met move. ``recalibrate=True`` calibrates again within the
limits instead, so the margins still hold.

Data: R's ``apistrat`` (200 schools) calibrated to the school type counts
and the enrolment total of ``apipop``, exported from R's survey package.
"""

import tallowmere
from gallery_data import api

strat = api("apistrat")
pop = api("apipop")
targets = {"stype": pop["stype"].value_counts().to_dict(), "enroll": {"total": float(pop["enroll"].sum())}}
result = tallowmere.calibrate(strat, targets, weights="pw", method="greg")
print(f"calibrated weights from {result.weights.min():.2f} to {result.weights.max():.2f}")

# %%
# Trim once, as trimWeights does
# ------------------------------
# Limits in the weights' own units: no weight below 13 or above 46. The
# report shows each margin's share under the calibrated weights, the target
# and the share after trimming.

once = tallowmere.trim(result, 13, 46)
print(once)

# %%
# Until none is outside (``strict=True``, R's ``strict = TRUE``):

strict = tallowmere.trim(result, 13, 46, strict=True)
print(strict)

# %%
# Calibrate within the limits instead
# -----------------------------------
# The same data, targets and method, with the limits as bounds that are
# enforced: every weight inside and every margin met (R's ``calibrate(...,
# bounds = c(13, 46), bounds.const = TRUE)``).

within = tallowmere.trim(result, 13, 46, recalibrate=True)
print(within)

# %%
# The picture: the margins before, at their targets and after trimming, and
# the trimmed weights' histogram with the limits marked.

fig = once.plot()
