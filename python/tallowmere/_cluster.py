"""Cluster-constant weights (calibrate(..., cluster=COL)): one factor per
cluster, every unit of a cluster weighted by its initial weight times it.

The rule is R survey's calibrate(..., aggregate.stage = 1): each unit
carries its cluster's mean row of auxiliaries (the plain mean over the
cluster's units) and its cluster's mean initial weight, so a cluster acts
as one row of weight D_c = n_c * mean(d) with its mean profile. A category
of a margin then counts in a cluster's row by the share of its units that
have it, which is a numeric auxiliary: the indicator with the category's
target share as its mean when the margin has no missing code, else the
indicator minus the target share times the unit's validity, of mean 0. The
cluster rows are solved by the distance methods (greg, raking, newton_kl,
logit) with no categorical margin left, and g_c = w_c / D_c is spread over
the cluster's units: w_i = d_i g_c.

Bounds on the initial weight bound g_c itself. Bounds on the mean weight
bound every unit's weight d_i g_c, so a cluster's box on g_c is the
intersection of its units' boxes, which the module takes as each row's own
box. When the initial weights differ inside a cluster the weights d_i g_c
meet the targets only as far as the cluster means stand for the units (R
averages them silently); this is warned of, and the status says whether
the returned weights meet the targets."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from . import _native
from ._checks import native_bounds, suggest
from ._columns import Table, factorize
from ._enums import Method
from ._errors import CalibrationInputError
from ._joint import margin_text
from ._targets import fmt

# The methods that take fractional rows, and what the automatic choice runs.
METHODS = (Method.GREG, Method.RAKING, Method.NEWTON_KL, Method.LOGIT)
AUTOMATIC = Method.RAKING

# Relative spread of the initial weights inside a cluster below which they
# count as equal (their rounding).
EQUAL_WEIGHTS = 1e-12


class Clusters:
    """The clusters of a call: each unit's cluster index, the cluster labels,
    their unit counts and initial-weight sums, and what is warned of."""

    def __init__(self, name: Any, index: np.ndarray, labels: list, w0: np.ndarray):
        self.name = name
        self.index = index
        self.labels = labels
        self.C = len(labels)
        self.units = np.bincount(index, minlength=self.C).astype(np.float64)
        self.mass = np.bincount(index, weights=w0, minlength=self.C)
        self.d_min = np.full(self.C, np.inf)
        self.d_max = np.zeros(self.C)
        positive = w0 > 0
        np.minimum.at(self.d_min, index[positive], w0[positive])
        np.maximum.at(self.d_max, index[positive], w0[positive])
        lowest = np.full(self.C, np.inf)
        np.minimum.at(lowest, index, w0)
        highest = np.zeros(self.C)
        np.maximum.at(highest, index, w0)
        self.varying = highest - lowest > EQUAL_WEIGHTS * highest

    def mean(self, x: np.ndarray) -> np.ndarray:
        """The plain mean of x over each cluster's units."""
        return np.bincount(self.index, weights=x, minlength=self.C) / self.units


def check_method(method: Method) -> Method:
    """The method that solves the cluster rows; refused for the methods that
    cannot take them."""
    if method == Method.AUTO:
        return AUTOMATIC
    if method not in METHODS:
        raise CalibrationInputError(
            f"cluster= gives each cluster one row of fractional category shares, which {method} cannot "
            "take; the methods that can are greg, raking, newton_kl, logit and auto (raking)")
    return method


def clusters_of(table: Table, cluster: Any, w0: np.ndarray) -> Clusters:
    """The cluster column read: every unit in one cluster, none missing."""
    if not isinstance(cluster, str):
        raise TypeError(f"cluster must be the name of a column, got {cluster!r}")
    if not table.has(cluster):
        raise CalibrationInputError(f"the cluster column {cluster!r} is not in the data"
                                    + suggest(cluster, table.names))
    index, labels = factorize(table.column(cluster))
    index = np.asarray(index, dtype=np.int64)
    missing = index < 0
    if missing.any():
        raise CalibrationInputError(
            f"the cluster column {cluster!r} has {int(missing.sum())} missing values (first at row "
            f"{int(np.argmax(missing))}); every unit must belong to a cluster")
    return Clusters(cluster, index, list(labels), w0)


def cluster_rows(clusters: Clusters, margins, encoded, numeric) -> "tuple[list, list, list]":
    """The cluster rows' numeric columns and their means, with what each
    stands for: a category of a margin (but each margin's first, which the
    others and the total imply) or a numeric auxiliary. A column that is 0
    for every cluster with a target of 0 is met by any weights and left out."""
    columns, means, what = [], [], []
    for name, labels, shares, e in zip(margins.names, margins.labels, margins.shares, encoded):
        codes = np.asarray(e.codes)
        valid = codes >= 0
        complete = bool(valid.all())
        for j in range(1, len(labels)):
            indicator = (codes == j).astype(np.float64)
            t = float(shares[j])
            x, mean = (indicator, t) if complete else (indicator - t * valid, 0.0)
            column = clusters.mean(x)
            if mean == 0.0 and not np.any(column != 0):
                continue
            columns.append(np.ascontiguousarray(column))
            means.append(mean)
            what.append(f"{margin_text(name)} = {labels[j]!r}")
    for name, x, mean in zip(numeric.names, numeric.columns, numeric.means):
        column = clusters.mean(x)
        if not np.any(column != 0):
            if mean == 0.0:
                continue
            raise CalibrationInputError(
                f"the numeric column {name!r} averages 0 in every cluster of {clusters.name!r}, so no "
                f"cluster weights give it the mean {fmt(mean)}")
        columns.append(np.ascontiguousarray(column))
        means.append(float(mean))
        what.append(repr(name))
    return columns, means, what


def row_boxes(clusters: Clusters, lo: float, hi: float, n: int, initial_total: float):
    """Each cluster's box on its factor, in the module's units of bounds on
    the initial weight, for bounds on the mean weight: every unit's weight
    d_i g within [lo, hi] times the mean weight. Refused when a cluster's
    initial weights differ too much for any factor to keep all of them."""
    unit = initial_total / n  # the mean initial weight
    with np.errstate(divide="ignore", invalid="ignore"):
        row_lo = np.where(np.isfinite(clusters.d_min), lo * unit / clusters.d_min, 0.0)
        row_hi = np.where(clusters.d_max > 0, hi * unit / clusters.d_max, np.inf)
    empty = row_lo > row_hi
    if empty.any():
        c = int(np.argmax(empty))
        raise CalibrationInputError(
            f"bounds ({fmt(lo)}, {fmt(hi)}) on the mean weight cannot hold in cluster "
            f"{clusters.labels[c]!r} of {clusters.name!r}: its initial weights range from "
            f"{fmt(clusters.d_min[c])} to {fmt(clusters.d_max[c])}, more than the bounds' ratio "
            f"{fmt(hi / lo)}, and its units share one factor")
    return np.ascontiguousarray(row_lo), np.ascontiguousarray(row_hi)


def unit_violations(values: np.ndarray, w0: np.ndarray, lo: float, hi: float, bounds_on: str,
                    total: float) -> int:
    """The units whose returned weight lies outside its bounds."""
    if bounds_on == "initial":
        keep = w0 > 0
        ratio = values[keep] / w0[keep]
    else:
        ratio = values / (total / values.size)
    slack = 1e-9
    return int(np.count_nonzero((ratio < lo * (1 - slack)) | (ratio > hi * (1 + slack)) | np.isnan(ratio)))


def acceptance_threshold(settings: dict) -> float:
    """The error the returned weights must stay within, as the module's
    final check reads the settings."""
    absolute = settings.get("absolute_tol", 0.0)
    pct = settings.get("pct_tol", 0.001)
    rule_threshold = pct > 0 and settings.get("rule", 1) == 0
    if absolute > 0 and rule_threshold:
        return min(absolute, pct) if settings.get("stop_when", 0) == 1 else max(absolute, pct)
    if absolute > 0:
        return absolute
    if rule_threshold:
        return pct
    return settings.get("tol_abs", 1e-6)


def unit_error(w: np.ndarray, margins, encoded, numeric) -> float:
    """The largest share error of the units' weights w, and the numeric
    totals' relative errors, as the module measures them."""
    worst = 0.0
    W = w.sum()
    for labels, shares, e in zip(margins.labels, margins.shares, encoded):
        codes = np.asarray(e.codes)
        valid = codes >= 0
        V = w[valid].sum()
        if not V > 0:
            continue
        got = np.bincount(codes[valid], weights=w[valid], minlength=len(labels)) / V
        worst = max(worst, float(np.abs(got - np.asarray(shares)).max()))
    for x, mean in zip(numeric.columns, numeric.means):
        worst = max(worst, float(abs(w @ x - mean * W) / np.abs(w * x).sum()))
    return worst


def calibrate(native_module, table: Table, cluster: Any, margins, encoded, numeric, w0: np.ndarray,
              method: Method, settings: dict, lo: float, hi: float, bounds: Any, bounds_on: str,
              total: float, verbose: Any, initial_total: float):
    """Calibrates the clusters and spreads their factors over the units:
    (status, the units' weights, the module's result dictionary, notes,
    the clusters). w0 are the initial weights as the module reads them,
    initial_total the caller's sum of them."""
    solver = check_method(method)
    clusters = clusters_of(table, cluster, w0)
    notes = []
    if clusters.varying.any():
        k = int(clusters.varying.sum())
        c = int(np.argmax(clusters.varying))
        notes.append(
            f"the initial weights vary inside {k} of the {clusters.C} clusters of {cluster!r} (first "
            f"{clusters.labels[c]!r}); each cluster is calibrated at its mean initial weight and its units "
            "take one factor, so the weights meet the targets only as far as the cluster means stand "
            "for the units")
    columns, means, what = cluster_rows(clusters, margins, encoded, numeric)
    keywords: dict = {}
    if bounds_on == "initial":
        native_lo, native_hi = native_bounds(lo, hi, bounds_on, initial_total, total)
        row_bounds_on = "initial"
    elif lo > 0 or math.isfinite(hi):
        row_lo, row_hi = row_boxes(clusters, lo, hi, table.n, float(w0.sum()))
        keywords = {"row_lo": row_lo, "row_hi": row_hi}
        native_lo, native_hi = float(row_lo.min()), float(row_hi.max())
        row_bounds_on = "initial"
    else:
        native_lo, native_hi, row_bounds_on = lo, hi, "mean"
    level, params = _native.params_of(settings, solver, native_lo, native_hi, bounds, verbose, row_bounds_on)

    D = np.ascontiguousarray(clusters.mass, dtype=np.float64)
    if not columns:
        # Nothing left to meet but the total: every cluster keeps its initial weight.
        g = np.ones(clusters.C)
        status, native = _native.STATUSES["converged"], {
            "status": 0, "iterations": 0, "max_error": 0.0, "algorithm_used": int(solver),
            "message": "every target is met by the initial weights", "n_bounds_violated": 0}
    else:
        keywords.update(numeric=columns, numeric_means=means)
        status, wc, native = _native.run(native_module.calibrate,
                                         (clusters.C, 0, D, [], [], [], params), level,
                                         "calibrating %d clusters of %r (%d units) on %d columns with %s",
                                         clusters.C, cluster, table.n, len(columns), solver, keywords=keywords)
        _native.raise_if_refused(status, native)
        with np.errstate(divide="ignore", invalid="ignore"):
            g = np.where(D > 0, np.asarray(wc, dtype=np.float64) / D, 0.0)
    native = dict(native)
    native["message"] = (f"{clusters.C} clusters of {cluster!r} ({table.n} units), one factor each: "
                         + str(native.get("message", "")))
    native["n_clusters"] = clusters.C
    w = w0 * g[clusters.index]
    if clusters.varying.any() and status == _native.STATUSES["converged"]:
        threshold = acceptance_threshold(settings)
        error = unit_error(w, margins, encoded, numeric)
        native["max_error"] = error
        if error > threshold * (1 + 1e-6) + 2.0 ** -56:
            status = _native.STATUSES["stalled"]
            native["status"] = status
            native["message"] += (f"; the units' weights miss the targets by max_error={error:.2e} "
                                  f"(threshold {threshold:.2e}) since their initial weights vary inside "
                                  "clusters")
    return status, w, native, notes, clusters


def refuse_in(settings: dict, where: str) -> None:
    """CalibrationInputError when a call that takes cells is asked for
    cluster-constant weights: a cluster spans cells, so its profile is not
    in them."""
    if "cluster" in settings:
        raise CalibrationInputError(
            f"{where} takes cells, and a cluster's units fall in several of them, so cluster= "
            f"({settings['cluster']!r}) is not taken there: calibrate the units in memory with "
            "tallowmere.calibrate(..., cluster=...)")
