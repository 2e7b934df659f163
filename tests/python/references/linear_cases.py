"""Set-up shared by the tests of the linear family (greg, logit): the call of
one algorithm, missing codes put into a survey, and the random problems
between bounds that some of them cannot reach."""

import numpy as np

import _tallowmere as tlm
from reference import random_survey


def calibrate_with(algorithm, w, codes, cats, targets, **settings):
    settings = dict({"algorithm": algorithm}, **settings)
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, settings)


def with_missing(codes, rate, seed):
    """The codes with a share `rate` of every margin but the first set to -1."""
    rng = np.random.default_rng(seed)
    out = [c.copy() for c in codes]
    for c in out[1:]:
        c[rng.random(c.size) < rate] = -1
    return out


def random_bounded_problems(count=40):
    """(w, codes, cats, targets, lo, hi) of `count` random surveys with a few
    missing codes and random bounds, some of them beyond reach."""
    for seed in range(count):
        rng = np.random.default_rng(seed)
        cats = tuple(int(c) for c in rng.integers(2, 5, rng.integers(1, 4)))
        w, codes, cats, targets = random_survey(int(rng.integers(60, 400)), cats, seed, skew=2.0)
        codes = with_missing(codes, 0.05 * rng.random(), seed)
        lo, hi = rng.uniform(0.2, 0.8), rng.uniform(1.2, 2.5)
        yield w, codes, cats, targets, lo, hi
