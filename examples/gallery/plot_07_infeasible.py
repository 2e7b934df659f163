"""
Targets that cannot all be met
==============================

With bounds on the weights some targets may be out of reach: a category with
few respondents cannot carry a large share when no weight may exceed twice
the mean. The call then says so (a status other than converged and a
``CalibrationWarning``), ``result.diagnosis`` says why, and ``chebyshev``
gives the best that can be done: of all weights within the bounds, those
whose largest share error is the smallest possible (minimax).

Data: the bundled example survey, ``examples/survey.csv``, and its targets,
``examples/targets.json``.
"""

import warnings

import matplotlib.pyplot as plt

import tallowmere
from gallery_data import survey, survey_targets

sample = survey()
targets = survey_targets()

# %%
# Weights between half and twice the mean
# ---------------------------------------

with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    raked = tallowmere.calibrate(sample, targets, weights="base_weight", method="raking", bounds=(0.5, 2))
print(raked.status, f"max error {raked.max_error:.4f}")
for w in caught:
    print("warning:", w.message)

# %%
# The diagnosis
# -------------
# One sentence per category that cannot carry its share within the bounds:

for line in raked.diagnosis:
    print(line)

# %%
# The minimax answer
# ------------------
# ``chebyshev`` minimises the largest error of any category share within the
# bounds. Its status is ``infeasible`` (the targets cannot be met) and its
# ``max_error`` is the smallest error any bounded weights can reach: a
# certificate, not a failure of the method.

with warnings.catch_warnings():
    warnings.simplefilter("ignore", tallowmere.CalibrationWarning)
    best = tallowmere.calibrate(sample, targets, weights="base_weight", method="chebyshev", bounds=(0.5, 2))
print(best.status, f"smallest possible max error {best.max_error:.4f}")
print(best.message)

# %%
# Raking's stalled weights against the minimax ones, category by category:
# the minimax spreads the unavoidable error over several categories.

both = raked.report[["margin", "category", "target"]].assign(
    raking=raked.report["difference"], chebyshev=best.report["difference"])
print(both.round(4).to_string(index=False))

fig, ax = plt.subplots(figsize=(7, 3.5))
x = range(len(both))
ax.bar([i - 0.2 for i in x], both["raking"], width=0.4, label="raking (stalled)")
ax.bar([i + 0.2 for i in x], both["chebyshev"], width=0.4, label="chebyshev (minimax)")
ax.set_xticks(list(x), both["category"], rotation=70, fontsize=7)
ax.set_ylabel("share after - target")
ax.legend()
fig.tight_layout()
plt.show()

# %%
# Relaxing the bounds
# -------------------
# The diagnosis names the bound that binds (``max_weight 2``); with weights
# up to three times the mean the targets are met.

relaxed = tallowmere.calibrate(sample, targets, weights="base_weight", method="raking", bounds=(0.5, 3))
print(relaxed.status, f"max error {relaxed.max_error:.1e}", relaxed.bound_counts())
