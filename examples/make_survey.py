"""Generates the bundled example survey (survey.csv) and its population
targets (targets.json) with a fixed seed.

The sample over-represents older, urban and university-educated respondents,
as telephone and online panels often do; the base weight reflects a regional
sampling design. The targets are census-style population shares.

    python examples/make_survey.py
"""

import csv
import json
import os

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SEED = 20261218
N = 4000

MARGINS = {
    "sex": (["female", "male"], [0.51, 0.49], [0.46, 0.54]),
    "age_group": (["18-29", "30-44", "45-59", "60-74", "75+"],
                  [0.20, 0.25, 0.25, 0.20, 0.10], [0.11, 0.20, 0.27, 0.28, 0.14]),
    "region": (["north", "east", "south", "west"], [0.22, 0.28, 0.30, 0.20], [0.25, 0.25, 0.25, 0.25]),
    "education": (["primary", "secondary", "vocational", "university"],
                  [0.18, 0.37, 0.22, 0.23], [0.09, 0.31, 0.20, 0.40]),
    "urban": (["rural", "urban"], [0.35, 0.65], [0.24, 0.76]),
}

# Regions were sampled at different rates; the base weight undoes that.
REGION_BASE_WEIGHT = {"north": 1.4, "east": 0.9, "south": 1.0, "west": 1.2}


def main():
    rng = np.random.default_rng(SEED)
    columns = {}
    for name, (labels, _, sample_shares) in MARGINS.items():
        columns[name] = rng.choice(labels, size=N, p=sample_shares)
    # Older respondents are more often rural; the university-educated urban.
    older = np.isin(columns["age_group"], ["60-74", "75+"])
    flip = older & (rng.random(N) < 0.25)
    columns["urban"][flip] = "rural"
    uni = columns["education"] == "university"
    columns["urban"][uni & (rng.random(N) < 0.3)] = "urban"

    base = np.array([REGION_BASE_WEIGHT[r] for r in columns["region"]])
    base *= rng.lognormal(0.0, 0.25, N)

    with open(os.path.join(HERE, "survey.csv"), "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(["respondent", "base_weight", *MARGINS])
        for i in range(N):
            out.writerow([i + 1, f"{base[i]:.6f}", *(columns[m][i] for m in MARGINS)])

    targets = {name: dict(zip(labels, population)) for name, (labels, population, _) in MARGINS.items()}
    with open(os.path.join(HERE, "targets.json"), "w") as f:
        json.dump(targets, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
