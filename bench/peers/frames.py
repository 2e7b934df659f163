"""The synthetic problem of bench/synthetic.py as survey analysts hold it: a
pandas frame whose margin columns are string-valued categoricals, a weight
column, and targets as {column: {category: share}}."""

import numpy as np
import pandas as pd

from synthetic import make_problem

NAMES = ["sex", "age", "region", "education", "occupation"]


def labels_of(name, count):
    return [f"{name}_{j}" for j in range(count)]


def survey_frame(n, family="unbounded", as_strings=False):
    """(frame, margin names, targets); with as_strings the margin columns are
    plain string columns instead of categoricals."""
    w, codes, cats, shares, _ = make_problem(n, family)
    cols = {}
    targets = {}
    for name, c, C, t in zip(NAMES, codes, cats, shares):
        labels = labels_of(name, C)
        cat = pd.Categorical.from_codes(c, categories=labels)
        cols[name] = np.asarray(cat, dtype=object) if as_strings else cat
        targets[name] = {l: float(s) for l, s in zip(labels, t)}
    cols["w"] = w
    frame = pd.DataFrame(cols)
    if as_strings:
        for name in NAMES:
            frame[name] = frame[name].astype("str")
    return frame, list(NAMES), targets


def share_error(w, frame, names, targets):
    """Largest difference between a category's weighted share and its target."""
    err = 0.0
    for m in names:
        codes = frame[m].cat.codes.to_numpy()
        cats = list(frame[m].cat.categories)
        s = np.bincount(codes, weights=w, minlength=len(cats)) / w.sum()
        t = np.array([targets[m][c] for c in cats])
        err = max(err, float(np.max(np.abs(s - t))))
    return err
