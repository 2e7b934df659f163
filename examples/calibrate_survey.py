"""Calibrates the bundled example survey to its population targets and prints
the report: per margin and category the respondents, the weighted share
before, the target, the share after and the difference; then the weights and
the design effect.

    python examples/calibrate_survey.py
"""

import json
import os

import pandas as pd

import tallowmere

HERE = os.path.dirname(os.path.abspath(__file__))

survey = pd.read_csv(os.path.join(HERE, "survey.csv"))
with open(os.path.join(HERE, "targets.json")) as f:
    targets = json.load(f)

result = tallowmere.calibrate(survey, targets, weights="base_weight")  # automatic choice of method
survey["weight"] = result.weights
print(result.summary())
