"""tallowmere's methods for compare.py.

Every method but "raking_default" runs with a tight stopping rule (rule test
off, stop once the largest share error is below 1e-10), so
that it is timed to the same accuracy the peers are judged by. Under a weight
bound the bounded family also clamps inside cells (bounds_mode 1), which keeps
every cell total and therefore every margin.

The timed call is calibrate() with the arrays already float64 and int32; the
end-to-end time (seconds_e2e) starts from int64 codes and Python lists of
targets, as a caller holding pandas codes would pass them, so it includes the
conversions the module makes.
"""

import statistics

import numpy as np

from runner import main, time_runs

# The absolute test is what ends a tight run: ORIS never falls back on tol_abs,
# so with pct_tol and absolute_tol both 0 it would never declare convergence.
TIGHT = {"pct_tol": 0.0, "absolute_tol": 1e-10, "tol_abs": 1e-10, "inner_max_iter": 5000}
METHODS = {
    "auto": ({"algorithm": 0}, True),
    "raking": ({"algorithm": 3}, True),
    "raking_accel": ({"algorithm": 3, "accelerate": 1}, True),
    "raking_default": ({"algorithm": 3}, False),
    "oris": ({"algorithm": 1}, True),
    "oris_accel": ({"algorithm": 1, "accelerate": 1}, True),
    "oris_soft": ({"algorithm": 8}, True),
    "newton_kl": ({"algorithm": 11}, True),
    "greenkhorn": ({"algorithm": 9}, True),
    "greenkhorn_accel": ({"algorithm": 9, "accelerate": 1}, True),
    "sinkhorn": ({"algorithm": 4}, True),
    "greg": ({"algorithm": 6}, True),
    "logit": ({"algorithm": 10}, True),
}


def settings(method, max_weight):
    base, tight = METHODS[method]
    params = dict(base)
    if tight:
        params.update(TIGHT)
    params["max_weight"] = float(max_weight)
    if np.isfinite(max_weight):
        params["bounds_mode"] = 1
    return params


def describe(method):
    base, tight = METHODS[method]
    extra = ", accelerate=1" if base.get("accelerate") else ""
    if tight:
        return f"algorithm={base['algorithm']}{extra}, absolute_tol=1e-10, pct_tol=0, inner_max_iter=5000"
    return f"algorithm={base['algorithm']}{extra}, default stopping rule (IMPROVEMENT, pct_tol=1e-3)"


def prepare(meta, weights, codes, method):
    import _tallowmere

    n, K, cats = meta["n"], meta["K"], meta["cat_counts"]
    targets = [np.asarray(t, dtype=np.float64) for t in meta["targets"]]
    params = settings(method, meta["max_weight"])

    def run():
        status, w, res = _tallowmere.calibrate(n, K, weights, codes, cats, targets, params)
        return {"weights": w, "iterations": res["iterations"], "converged": status == 0,
                "status": status, "message": res["message"], "algorithm_used": res["algorithm_used"]}

    return run


def end_to_end(meta, weights, codes, method, max_repeats):
    import _tallowmere

    n, K, cats = meta["n"], meta["K"], meta["cat_counts"]
    params = settings(method, meta["max_weight"])
    codes64 = [c.astype(np.int64) for c in codes]
    target_lists = [[float(x) for x in t] for t in meta["targets"]]

    def prepare_once():
        return lambda: _tallowmere.calibrate(n, K, weights, codes64, cats, target_lists, params)

    times, _ = time_runs(prepare_once, max_repeats)
    return {"seconds_e2e": statistics.median(times)}


def version():
    import _tallowmere
    return "development build (" + _tallowmere.__file__ + ")"


if __name__ == "__main__":
    main(prepare, {m: describe(m) for m in METHODS}, version, end_to_end)
