"""
One weight per school district
==============================

In a cluster sample every unit of a cluster (a household, a school district)
is often meant to carry one weight. ``cluster="dnum"`` gives all schools of a
district one factor, ``w_i = d_i g_c``, as R survey's
``calibrate(dclus1, ~stype, pop, aggregate.stage = 1)`` does.

Data: R's ``apiclus1`` (the 183 schools of 15 districts sampled from 757)
and the school type counts of ``apipop``, exported from R's survey package.
"""

import tallowmere
from gallery_data import api

clus = api("apiclus1")
pop = api("apipop")
targets = {"stype": pop["stype"].value_counts().to_dict()}
print(clus.groupby("dnum")["stype"].value_counts().unstack(fill_value=0))

# %%
# Per school and per district
# ---------------------------
# Calibrated school by school, schools of one district get different factors
# (by their school type); with ``cluster=`` each district gets one.

school = tallowmere.calibrate(clus, targets, weights="pw", method="greg")
district = tallowmere.calibrate(clus, targets, weights="pw", method="greg", cluster="dnum")
g = clus.assign(per_school=school.weights / clus["pw"], per_district=district.weights / clus["pw"])
print(g.groupby("dnum")[["per_school", "per_district"]].agg(["min", "max"]).round(4))

# %%
# Both meet the school type counts:

print(district.summary())

# %%
# With standard errors that take the clusters as the primary sampling units,
# ``psu="dnum"`` (R's ``svydesign(id = ~dnum, ...)``):

est = tallowmere.calibrate(clus, targets, weights="pw", method="greg", cluster="dnum",
                           psu="dnum", fpc="fpc").mean("api00")
print(est)
