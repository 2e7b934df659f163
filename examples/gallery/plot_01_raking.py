"""
Raking to population margins
============================

The first job of calibration: a sample whose weighted shares miss the
population's, and published population shares for five variables. Raking
adjusts the base weights so that every weighted share meets its target,
changing the weights as little as possible (the Kullback-Leibler distance:
R survey's ``rake()``).

Data: the bundled example survey, ``examples/survey.csv``, and its targets,
``examples/targets.json``.
"""

import tallowmere
from gallery_data import survey, survey_targets

sample = survey()
targets = survey_targets()
print(sample.head())
print(targets["region"])

# %%
# Calibrate
# ---------
# One call: the frame, the targets, the column of the base weights and the
# method. The weights come back as a Series on the frame's index.

result = tallowmere.calibrate(sample, targets, weights="base_weight", method="raking")
sample["weight"] = result.weights
print(result.status, result.method_used, f"{result.iterations} iterations, max error {result.max_error:.1e}")

# %%
# Read the report
# ---------------
# One row per margin and category: the respondents, the weighted share
# before calibration, the target and the share after. ``summary()`` adds the
# weights' range, the bounds and Kish's design effect.

print(result.summary())

# %%
# In a notebook the result itself renders as HTML: the status, one small
# table per margin, the weights and the design effect (this page shows the
# same HTML; a terminal prints the plain text above).

result

# %%
# The same table is a frame, to filter or to save:

report = result.report
report[report["margin"] == "education"]

# %%
# What the weights cost: Kish's design effect is the variance inflation of
# a mean from unequal weights alone; the effective sample size is n over it.

deff = result.design_effect()
print(f"Kish deff {deff.kish:.3f}, effective sample size {deff.effective_sample_size:.0f} of {result.n}")

# %%
# Plots
# -----
# ``result.plot()`` draws, per margin, the shares before, the targets and the
# shares after, and a histogram of the weights. It is a matplotlib Figure of
# its own (pyplot's state is left alone): ``fig.savefig("calibration.png")``
# writes it, or ``result.plot("calibration.png")`` at once.

fig = result.plot()
