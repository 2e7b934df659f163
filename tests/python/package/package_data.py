"""The example survey for the package tests, read with the csv module, in the
column kinds and containers the tests need, and the codes the compiled module
takes, built here from the labels."""

import csv
import json
import os

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
EXAMPLES = os.path.join(ROOT, "examples")
SURVEY = os.path.join(EXAMPLES, "survey.csv")
TARGETS = os.path.join(EXAMPLES, "targets.json")
MARGINS = ["sex", "age_group", "region", "education", "urban"]


def load():
    """(columns as object arrays of str, base weights, targets)."""
    with open(SURVEY, newline="") as f:
        rows = list(csv.DictReader(f))
    with open(TARGETS) as f:
        targets = json.load(f)
    cols = {m: np.array([r[m] for r in rows], dtype=object) for m in MARGINS}
    return cols, np.array([float(r["base_weight"]) for r in rows]), targets


def with_missing(cols, seed=7):
    """A copy with region missing in about 3 % and education in about 2 % of the rows."""
    rng = np.random.default_rng(seed)
    out = {k: v.copy() for k, v in cols.items()}
    out["region"][rng.random(out["region"].size) < 0.03] = None
    out["education"][rng.random(out["education"].size) < 0.02] = None
    return out


def codes_for(values, labels):
    """int32 codes: the index of each value in labels, -1 for None."""
    index = {l: j for j, l in enumerate(labels)}
    return np.array([-1 if v is None else index[v] for v in values], dtype=np.int32)


def raw_inputs(cols, targets):
    codes = [codes_for(cols[m], list(targets[m])) for m in MARGINS]
    counts = [len(targets[m]) for m in MARGINS]
    shares = [np.array(list(targets[m].values()), dtype=float) for m in MARGINS]
    return codes, counts, shares


def mixed_kinds(cols, targets):
    """The same survey with a boolean, an integer, a categorical and string
    columns: sex as female (True/False), age_group as 0..4, education as a
    categorical when pandas is there (else strings), region and urban as
    strings. Returns (columns, targets) in the new vocabulary."""
    out = dict(cols)
    t = dict(targets)
    out["sex"] = np.array([None if v is None else v == "female" for v in cols["sex"]], dtype=object)
    t["sex"] = {True: targets["sex"]["female"], False: targets["sex"]["male"]}
    ages = list(targets["age_group"])
    out["age_group"] = np.array([ages.index(v) for v in cols["age_group"]], dtype=np.int64)
    t["age_group"] = {j: targets["age_group"][a] for j, a in enumerate(ages)}
    return out, t


def as_container(cols, library, categorical=("education",)):
    """The columns as a pandas or polars frame, or a plain mapping."""
    if library == "mapping":
        return {k: v.copy() for k, v in cols.items()}
    if library == "pandas":
        import pandas as pd

        frame = {}
        for k, v in cols.items():
            if k in categorical:
                frame[k] = pd.Categorical(v)
            elif v.dtype == object and all(isinstance(x, bool) or x is None for x in v):
                frame[k] = pd.array(list(v), dtype="boolean")
            else:
                frame[k] = list(v) if v.dtype == object else v
        return pd.DataFrame(frame)
    if library == "polars":
        import polars as pl

        series = []
        for k, v in cols.items():
            if k in categorical:
                series.append(pl.Series(k, list(v), dtype=pl.Categorical))
            elif v.dtype == object:
                series.append(pl.Series(k, list(v)))
            else:
                series.append(pl.Series(k, v))
        return pl.DataFrame(series)
    raise ValueError(library)
