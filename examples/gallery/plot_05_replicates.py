"""
Replicate weights and their standard errors
===========================================

A survey published with replicate weights (jackknife, bootstrap, BRR) has
its standard errors computed from the spread of the estimates over the
replicates. Calibrated weights need calibrated replicates: each replicate is
calibrated from its own weights to the same targets, as R survey's
``calibrate()`` does on an ``svrepdesign``.

Data: R's ``apiclus1`` (183 schools in 15 districts) and the school type
counts of ``apipop``, exported from R's survey package. The replicate
weights are made here: the delete-one-district jackknife (R's ``JK1``).
"""

import numpy as np

import tallowmere
from gallery_data import api

clus = api("apiclus1")
pop = api("apipop")
targets = {"stype": pop["stype"].value_counts().to_dict()}

# %%
# Jackknife replicates
# --------------------
# Replicate r leaves out district r and weights the other 14 up by 15 / 14.

districts = np.sort(clus["dnum"].unique())
C = len(districts)
names = []
for r, dnum in enumerate(districts):
    name = f"rep{r + 1:02d}"
    clus[name] = np.where(clus["dnum"] == dnum, 0.0, clus["pw"] * C / (C - 1))
    names.append(name)
print(clus[["dnum", "pw", *names[:4]]].head())

# %%
# Calibrate the full sample and every replicate
# ---------------------------------------------
# ``replicate_scale`` is the jackknife's (C - 1) / C; the standard errors
# of ``result.mean`` and ``result.total`` then come from the replicates.

result = tallowmere.calibrate(clus, targets, weights="pw", method="raking", replicates=names,
                              replicate_scale=(C - 1) / C)
print(result.summary())
print(result.replicate_weights.iloc[:5, :4])

# %%
# Estimates
# ---------
# The mean Academic Performance Index of 2000, and the total enrolment, each
# with its replicate standard error:

print(result.mean("api00"))
print(result.total("enroll"))

# %%
# The same standard error by hand: the replicates' estimates around their
# mean, scaled.

theta = np.array([np.average(clus["api00"], weights=result.replicate_weights[c]) for c in names])
print(f"{np.sqrt((C - 1) / C * ((theta - theta.mean()) ** 2).sum()):.6f}")
