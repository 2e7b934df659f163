"""`calibrate`: the caller's data, targets and weights checked in the caller's
words, turned into the compiled module's codes, calibrated, and returned on
the caller's scale."""

from __future__ import annotations

import warnings as _warnings
from typing import Any

import numpy as np

from . import _cluster, _deff_target, _native, _numeric, _replicates, _tightest
from ._design import design_of
from ._checks import (bound_units, check_bounds_on, check_empty_categories, check_total, encode_margins,
                      initial_weights, method_and_bounds, native_bounds)
from ._columns import Table, as_column, backend_of
from ._diagnose import explain
from ._enums import Method, Status
from ._errors import CalibrationInputError, CalibrationWarning
from ._result import Result
from ._scale import largest, scaled, weight_total
from ._format import fmt
from ._progress import progress_of
from ._targets import Margins, parse


def retry_notes(method: Method, native: dict) -> "list[str]":
    """What the automatic choice's newton_kl retry did, when it ran."""
    if method != Method.AUTO or native.get("retry_status", -1) < 0:
        return []
    if native.get("algorithm_used") != native.get("first_algorithm"):
        return ["the automatic choice's first method did not converge; the weights come from "
                "its retry with newton_kl"]
    return ["the automatic choice's retry with newton_kl did no better than its first "
            "method, whose weights are returned"]


def calibrate(data: Any, targets: Any, *, weights: Any = None, method: "str | int | Method" = "auto",
              bounds: Any = None, bounds_on: str = "mean", total: "float | None" = None,
              cluster: "str | None" = None, strata: "str | None" = None, psu: "str | None" = None,
              fpc: "str | None" = None, verbose: "bool | int" = False, normalize: bool = False,
              threads: "int | None" = None, replicates: Any = None,
              on_replicate_failure: str = "warn", replicate_scale: "float | None" = None,
              replicate_rscales: Any = None, mse: "bool | None" = None, replicate_threads: "int | None" = None,
              progress: "bool | None" = None, tightest_slack: "float | None" = None,
              **settings: Any) -> Result:
    """Calibrate survey weights so that the weighted data reproduce the targets.

    data     a pandas or polars data frame (or any frame narwhals reads, or a
             mapping of column name to array). Category columns may hold
             strings, integers, booleans or categoricals; a missing value
             (None, NaN, NA) leaves the respondent out of that margin only.
    targets  {column: {category: share}}; the shares of a margin sum to 1.
             Counts (population totals) instead of shares are turned into
             shares, and the weights then sum to the population total. A
             numeric column takes {"total": T} or {"mean": m}: the weighted
             total (mean) of the column over all respondents; a total needs
             the population size (count targets or total=). Numeric totals
             are met by greg, raking, newton_kl, logit and auto (which takes
             raking's Kullback-Leibler distance).
    weights  the initial (design) weights: a column name or an array; absent
             means equal weights. A pandas Series with a pandas frame is
             taken by its index (which must hold the frame's labels).
    method   "auto", "raking", "oris", "oris_soft", "newton_kl", "logit",
             "greg" (or "linear"), "greenkhorn", "sinkhorn", "chebyshev", or
             a `Method`.
    bounds   (lo, hi): every final weight within lo and hi times the mean
             weight (bounds_mode=1 unless given: a weight beyond a bound is
             clamped and the mass moves to the weights of its cell, which
             share its categories); None means no bounds. The module's keys
             min_weight= and max_weight= instead keep its default
             bounds_mode 0, under which weights beyond the bounds are only
             counted (and warned about).
    bounds_on  what the bounds are ratios to: "mean" (the mean weight) or
             "initial": lo <= w_i / d_i <= hi for every respondent, d the
             initial weights and w the returned weights at their total (the
             g-weights of R survey's calibrate(..., bounds=)). Every
             respondent of a cell shares its cell's factor, so these bounds
             are met exactly.
             "tightest" in place of a bound (bounds="tightest" for both,
             bounds=(lo, "tightest"), max_weight="tightest",
             min_weight="tightest") finds the tightest bound the targets
             allow, exactly (a linear programme on the groups of
             interchangeable respondents): the smallest upper bound, the
             largest lower bound, or for both the smallest ratio
             upper / lower; a bound given beside it is kept. The weights are
             then calibrated within that bound widened by tightest_slack,
             enforced (bounds_mode=1 unless given), and `Result.tightest`
             (a `TightestBound`) and the report's "bounds chosen" line say
             what was found and what was used. Targets no weights can meet
             raise CalibrationInputError. Not taken with cluster= yet.
    total    the sum of the returned weights; default the population total
             of count targets, else the sum of the initial weights.
    cluster  a column naming each unit's cluster (household, district):
             every unit of a cluster takes one factor, w_i = d_i g_c (R
             survey's calibrate(..., aggregate.stage = 1)). Each cluster
             counts as one row of its units' mean auxiliaries (a category by
             the share of its units that have it) at n_c times their mean
             initial weight, so clusters of equal profiles get equal factors.
             Every target form and bounds_on work with it; bounds on the
             mean weight hold for every unit's weight. Taken by greg,
             raking, newton_kl, logit and auto (raking). Initial weights that
             vary inside a cluster are averaged, with a warning.
    strata, psu, fpc  the sampling design, as columns, for the standard
             errors of `Result.mean` and `Result.total`: each respondent's
             stratum, primary sampling unit (nested in its stratum) and the
             number of PSUs of its stratum in the population (or, every
             value at most 1, the sampling fraction), as R survey's
             svydesign(ids=, strata=, fpc=). All optional: without them each
             respondent is its own PSU, sampled with replacement. They do
             not change the weights.
    verbose  True (or 2 for detail) sends progress lines to the `tallowmere`
             logger and shows them.
    normalize  rescale the shares of a margin that miss 1 by a rounding (at
             most half a percent per category) to sum to 1, with a warning
             saying by how much; without it such shares are refused.
    threads  the threads the calibration runs on: the passes over the
             respondents and the solvers' sums over their rows, and the
             replicates (each replicate's own call then runs on one thread
             while several replicates run at once). None (the default) or 0:
             the cores the process may use; 1: the calling thread alone, no
             thread started. The weights are the same bits at every count.
    replicates  replicate weight columns (bootstrap, jackknife, BRR: full
             weights, not multipliers), as a list of the data's column
             names or a frame (or mapping) of them with one row per
             respondent. Each is calibrated from its own weights to the
             same targets, method and bounds (bounds_on="initial" bounds
             each replicate's own ratio w / d_r; a replicate weight 0 stays
             0) and brought to the same total as the full sample; the result
             holds them as `replicate_weights` (a frame with the caller's
             column names and index) with a status per replicate
             (`replicates`).
    on_replicate_failure  "warn": a replicate that cannot be calibrated
             keeps its status and reason and the call warns; "raise"
             raises ReplicateCalibrationError instead.
    replicate_scale, replicate_rscales, mse  with replicates, the standard
             errors of Result.mean and Result.total come from them:
             replicate_scale (default 1) times the sum over replicates of
             replicate_rscales (one number for all, or one per replicate;
             default 1) times the squared deviation of each replicate's
             estimate from their mean, or from the full-sample estimate
             with mse=True, as R survey's svrepdesign; replicates that were
             not calibrated make such an estimate warn, naming them.
    replicate_threads  a deprecated name of threads= (it warns with a
             DeprecationWarning).
    max_deff  a ceiling on Kish's design effect n Σw² / (Σw)² (a number of at
             least 1): the weights nearest the initial ones in the method's
             own distance (greg's linear one, logit's, and the
             Kullback-Leibler distance for raking, newton_kl, the ORIS
             family, greenkhorn, sinkhorn and auto) that meet every target
             within the bounds and whose design effect is at most max_deff;
             the fit itself when its design effect is already within it.
             chebyshev has no distance and refuses it. When no weights
             meeting the targets reach it, the status is infeasible and the
             weights returned are those of the smallest design effect the
             targets allow (Result.deff_target says which). Not taken with
             cluster= or by calibrate_cells and the engines (a cell's mass
             does not give its weights' squares).
    progress True shows the call's phases (read, solve, replicates,
             write) on standard error once it has run for about two
             seconds: tqdm's bars when tqdm is installed
             (`pip install 'tallowmere[progress]'`), else plain lines.
    tightest_slack  with "tightest" bounds, how far the bound found is
             widened for the calibration: an upper bound times 1 + slack, a
             lower bound over 1 + slack (default 0.01); refused without
             "tightest".
    settings any other setting of the compiled module by its key
             (inner_max_iter=, pct_tol=, absolute_tol=, tol_abs=,
             bounds_mode=, accelerate=, ...), with the module's defaults;
             epsilon= is accepted, has no effect and warns with a
             DeprecationWarning.

    Returns a `Result`. Raises CalibrationInputError (a ValueError) for data,
    targets or weights that cannot be calibrated, before any computation."""
    call = dict(locals())  # the arguments as given, for a calibration again (trim)
    native_module = _native.load()
    if replicate_threads is not None:
        _warnings.warn("replicate_threads= is deprecated: threads= sets the threads of the calibration and of its "
                       "replicates", DeprecationWarning, stacklevel=2)
        _replicates.check_alias(replicate_threads, threads)
        threads = replicate_threads
    settings = _native.with_threads(settings, threads)
    shown = progress_of(progress, "calibrate")
    shown.step("read")
    table = Table(data)
    targets, numeric = _numeric.split(targets, table)
    # Numeric totals alone are a calibration too (the total and the columns).
    margins = Margins([], [], [], False, None) if len(numeric) and not targets else parse(targets, normalize)
    bounds_on = check_bounds_on(bounds_on)
    bounds, settings, tight = _tightest.request(bounds, settings, tightest_slack)
    method, settings, lo, hi = method_and_bounds(method, bounds, settings, bounds_on)
    if tight is not None and cluster is not None:
        raise CalibrationInputError("\"tightest\" bounds with cluster= are not taken yet")
    ceiling = _deff_target.check(settings, cluster=cluster)
    if table.n == 0:
        raise CalibrationInputError("the data have no rows")
    w0 = initial_weights(table, weights)
    design = design_of(table, strata, psu, fpc)
    replicate_request = _replicates.request(table, replicates, on_replicate_failure, replicate_scale,
                                            replicate_rscales, mse, settings.get("threads"), replicate_threads)
    if replicate_request is not None and cluster is not None:
        raise CalibrationInputError("replicates= with cluster= is not taken yet: calibrate each replicate "
                                    "column with cluster= as weights= in its own call")
    # A plain call leaves the test of empty categories to the module's run.
    plain = cluster is None and replicate_request is None and not len(numeric) and tight is None
    encoded = encode_margins(table, margins, w0, defer_empty=plain)
    total = check_total(total)
    numeric = _numeric.resolve(numeric, table, margins.population if margins.counts else total)
    top = largest(w0)
    w_in = scaled(w0, top)
    initial_total = weight_total(w0, top)
    if total is None:
        total = margins.population if margins.counts else initial_total
    notes, diagnosis = list(margins.notes), []
    clusters = None
    tightest = None
    if tight is not None:
        lo, hi, tightest = _tightest.find(
            native_module, tight, [e.codes for e in encoded], [len(labels) for labels in margins.labels],
            margins.shares, *_tightest.row_scale(w0, None, bounds_on),
            bounds_on, total / initial_total if bounds_on == "initial" else 1.0, numeric.columns, numeric.means)
        bounds = (lo, hi)
    if cluster is not None:
        status, w, native, cluster_notes, clusters = _cluster.calibrate(
            native_module, table, cluster, margins, encoded, numeric, w_in, method, settings, lo, hi, bounds,
            bounds_on, total, verbose, initial_total)
        notes += cluster_notes
        params = {"bounds_mode": settings.get("bounds_mode", 1 if bounds is not None else 0)}
    else:
        shown.step("solve")
        native_lo, native_hi = native_bounds(lo, hi, bounds_on, initial_total, total)
        level, params = _native.params_of(settings, method, native_lo, native_hi, bounds, verbose, bounds_on)
        # The codes as the columns gave them: the module reads int8 and int16
        # codes as they are when every margin has that one type, and widens
        # any other mix to int32 for the call alone.
        codes = [e.given for e in encoded]
        counts = [len(labels) for labels in margins.labels]
        n = table.n
        status, w, native = _native.run(native_module.calibrate,
                                        (n, len(codes), w_in, codes, counts, margins.shares, params), level,
                                        "calibrating %d respondents on %d margins with %s", n, len(codes),
                                        method, keywords=_numeric.module_arguments(numeric))
        _native.raise_if_refused(status, native)
        if status == Status.INFEASIBLE:
            check_empty_categories(margins, encoded, w0)  # when left to the module, said as before
    w = scaled(w)
    factor = total / w.sum()
    # The module's weights are this call's own array, brought to the total in place.
    values = w * factor if clusters is not None else np.multiply(w, factor, out=w)
    if clusters is not None:
        native["n_bounds_violated"] = _cluster.unit_violations(values, w0, lo, hi, bounds_on, total)

    if margins.counts and abs(margins.population - 100.0) < 1e-9:
        notes.append("the targets were read as counts of a population of 100; if they are "
                     "percentages, divide them by 100")
    notes += retry_notes(method, native)
    deff_target = _deff_target.of(native, ceiling)
    out_of_reach = _deff_target.note(deff_target)
    if out_of_reach is not None:
        notes.append(out_of_reach)
    elif status != Status.CONVERGED and clusters is not None:
        notes.append(f"the targets were not met ({Status.of(status)}): {native.get('message', '')}")
    elif status != Status.CONVERGED:
        diagnosis = explain(native_module, margins, encoded, w_in, lo, hi, settings, numeric, bounds_on,
                            (native_lo, native_hi))
        why = (". Why: " + "; ".join(diagnosis)) if diagnosis else ""
        notes.append(f"the targets were not met ({Status.of(status)}): {native.get('message', '')}{why}")
    violated = int(native.get("n_bounds_violated", 0))
    if violated > 0:
        hint = "" if params.get("bounds_mode", 0) else "; bounds_mode=1 clamps them inside their cells"
        notes.append(f"{violated} weights are left outside the bounds [{fmt(lo)}, {fmt(hi)}] "
                     f"{bound_units(bounds_on)}{hint}")
    replicate_outcome = None
    if replicate_request is not None:
        replicate_outcome = _replicates.run(
            replicate_request, native_module=native_module, codes=codes, cat_counts=counts,
            shares=margins.shares, method=method, settings=settings, bounds=(lo, hi), bounds_given=bounds,
            bounds_on=bounds_on, total=total, numeric=numeric,
            numeric_arguments=_numeric.module_arguments(numeric), progress=shown)
        if replicate_outcome.failed:
            if replicate_request.on_failure == "raise":
                raise _replicates.ReplicateCalibrationError(replicate_outcome.failure_note(), replicate_outcome)
            notes.append(replicate_outcome.failure_note())
        if level > 0:
            with _native._ShowLog():
                _native.logger.info(replicate_outcome.summary())
    for note in notes:
        _warnings.warn(note, CalibrationWarning, stacklevel=2)

    shown.step("write")
    backend = backend_of(table)
    out = as_column(table, values, "weight")
    shown.close()
    result = Result(weights=out, values=values, initial=w0, status=status, native=native, method=method,
                    margins=margins, encoded=encoded, bounds=(lo, hi), bounds_on=bounds_on, total=total,
                    backend=backend, table=table, warnings=notes, diagnosis=diagnosis,
                    native_module=native_module, numeric=numeric, replicates=replicate_outcome,
                    design=design, clusters=None if clusters is None else clusters.index,
                    deff_target=deff_target)
    result._call = (calibrate, call)
    _tightest.mark(result, tightest, respondents=True)
    return result
