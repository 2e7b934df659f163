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

import os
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
# Problems with numeric totals (compare_numeric.py): the same methods, the
# totals given as means per unit of weight (T / N) beside the share targets,
# and g-bounds on w / d (bounds_on = 1, "initial"; N is the total initial
# weight, so the native bounds are R's bounds as they stand).
NUMERIC_METHODS = {"num_" + m: METHODS[m] for m in ("auto", "greg", "raking", "newton_kl", "logit")}
# greg without bounds as R's linear calibration: weights of either sign (the
# module's own default keeps every weight >= 0, min_weight = 0).
NUMERIC_METHODS["num_greg_any_sign"] = ({"algorithm": 6, "min_weight": -1e300}, True)


def numeric_settings(method, meta):
    base, _ = NUMERIC_METHODS[method]
    params = dict(base, **TIGHT)
    lo, hi = meta["g_bounds"]
    if np.isfinite(hi):
        params.update(min_weight=float(lo), max_weight=float(hi), bounds_on=1, bounds_mode=1)
    elif base["algorithm"] == 10:
        raise ValueError("logit needs finite bounds")
    else:
        params["max_weight"] = float("inf")   # the module's default is 5 x the mean weight
    return params


def numeric_args(meta):
    N = meta["population"]
    return {"numeric": [np.ascontiguousarray(x, dtype=np.float64) for x in meta["numeric"]],
            "numeric_means": [float(t) / N for t in meta["numeric_totals"]]}


def numeric_call(_tallowmere, n, K, weights, codes, cats, targets, params, extra):
    try:
        return _tallowmere.calibrate(n, K, weights, codes, cats, targets, params, **extra)
    except TypeError as e:
        if "numeric" in str(e) or "incompatible function arguments" in str(e):
            raise SystemExit("pending: this build's _tallowmere.calibrate takes no numeric columns") from e
        raise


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
    if method in NUMERIC_METHODS:
        params, extra = numeric_settings(method, meta), numeric_args(meta)

        def run_numeric():
            status, w, res = numeric_call(_tallowmere, n, K, weights, codes, cats, targets, params, extra)
            return {"weights": w, "iterations": res["iterations"], "converged": status == 0,
                    "status": status, "message": res["message"], "algorithm_used": res["algorithm_used"]}
        return run_numeric
    params = settings(method, meta["max_weight"])

    def run():
        status, w, res = _tallowmere.calibrate(n, K, weights, codes, cats, targets, params)
        return {"weights": w, "iterations": res["iterations"], "converged": status == 0,
                "status": status, "message": res["message"], "algorithm_used": res["algorithm_used"]}

    return run


def _rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def numeric_extra(meta, weights, codes, method, max_repeats):
    """For the numeric problems: the bare C++ pass over the same inputs (codes,
    weights and the numeric columns), the peak memory of one calibration per
    observation, and every scalar field of the result (the representation the
    solver chose among them)."""
    import _tallowmere

    n, K, cats = meta["n"], meta["K"], meta["cat_counts"]
    targets = [np.asarray(t, dtype=np.float64) for t in meta["targets"]]
    params, extra = numeric_settings(method, meta), numeric_args(meta)
    out = {}
    lib = os.path.join(os.path.dirname(os.path.abspath(_tallowmere.__file__)), "libfloor_pass.so")
    if os.path.exists(lib):
        bare = bare_numeric_pass(lib, weights, codes, cats, extra["numeric"])
        bare()
        times, _ = time_runs(lambda: bare, max_repeats)
        out["cxx_floor_seconds"] = statistics.median(times)
    # the high-water mark reset to the current resident size, then one call
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        base = _rss_kib("VmRSS")
        status, w, res = numeric_call(_tallowmere, n, K, weights, codes, cats, targets, params, extra)
        out["peak_bytes_per_obs"] = (_rss_kib("VmHWM") - base) * 1024 / n
    except OSError:
        status, w, res = numeric_call(_tallowmere, n, K, weights, codes, cats, targets, params, extra)
    out["result_fields"] = {k: v for k, v in res.items() if isinstance(v, (str, int, float, bool))}
    out.update(package_end_to_end(meta, weights, codes, method, max_repeats))
    return out


PACKAGE_METHODS = {"num_auto": "auto", "num_greg": "greg", "num_greg_any_sign": "greg", "num_raking": "raking",
                   "num_newton_kl": "newton_kl", "num_logit": "logit"}


def package_end_to_end(meta, weights, codes, method, max_repeats):
    """The package's whole call from a pandas frame: count targets per
    category, {"total": T} for each numeric column, the g-bounds with
    bounds_on="initial" (seconds_e2e), or why it could not run."""
    import sys
    # the package beside the build being measured
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                    "python"))
    try:
        import pandas as pd
        import tallowmere
    except ImportError as e:
        return {"e2e_error": f"package not importable: {e}"}
    N = meta["population"]
    frame = {f"m{k}": c for k, c in enumerate(codes)}
    frame.update({f"x{j}": x for j, x in enumerate(meta["numeric"])})
    frame["d"] = weights
    df = pd.DataFrame(frame)
    targets = {f"m{k}": {j: float(t[j] * N) for j in range(len(t))} for k, t in enumerate(meta["targets"])}
    targets.update({f"x{j}": {"total": float(T)} for j, T in enumerate(meta["numeric_totals"])})
    kw = dict(weights="d", method=PACKAGE_METHODS[method], absolute_tol=1e-10, pct_tol=0.0)
    lo, hi = meta["g_bounds"]
    if np.isfinite(hi):
        kw.update(bounds=(lo, hi), bounds_on="initial")
    elif method == "num_greg_any_sign":
        kw.update(min_weight=-1e300, max_weight=float("inf"))
    else:
        kw.update(max_weight=float("inf"))
    note = {}
    try:
        try:
            tallowmere.calibrate(df, targets, **kw)
        except Exception:
            if kw.get("bounds_on") != "initial":
                raise
            # a package without bounds_on="initial": the native key, the same
            # bounds here since the weights' total is the initial total
            kw["bounds_on"] = 1
            tallowmere.calibrate(df, targets, **kw)
            note = {"e2e_note": "bounds_on=1 (the native key): this package takes no bounds_on='initial'"}
    except Exception as e:  # the package may not take numeric totals yet
        return {"e2e_error": f"{type(e).__name__}: {e}"[:200]}
    times, _ = time_runs(lambda: (lambda: tallowmere.calibrate(df, targets, **kw)), max_repeats)
    return dict(note, seconds_e2e=statistics.median(times))


def bare_numeric_pass(lib_path, weights, codes, cats, xs):
    """bench/floor_pass.cpp's floor_pass_numeric into a fresh array."""
    import ctypes

    fn = ctypes.CDLL(lib_path).floor_pass_numeric
    fn.restype = None
    fn.argtypes = [ctypes.c_int64, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                   ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    codes = [np.ascontiguousarray(c, dtype=np.int32) for c in codes]
    tables = [np.linspace(0.9, 1.1, C + 1) for C in cats]
    b = np.array([1e-6] * len(xs))
    code_ptrs = (ctypes.c_void_p * len(codes))(*[c.ctypes.data for c in codes])
    factor_ptrs = (ctypes.c_void_p * len(tables))(*[t.ctypes.data + t.itemsize for t in tables])
    x_ptrs = (ctypes.c_void_p * len(xs))(*[x.ctypes.data for x in xs])
    w = np.ascontiguousarray(weights, dtype=np.float64)

    def run():
        out = np.empty_like(w)
        fn(len(w), len(codes), ctypes.addressof(code_ptrs), ctypes.addressof(factor_ptrs), len(xs),
           ctypes.addressof(x_ptrs), b.ctypes.data, w.ctypes.data, out.ctypes.data)
        return {"weights": out}
    return run


def end_to_end(meta, weights, codes, method, max_repeats):
    import _tallowmere

    if method in NUMERIC_METHODS:
        return numeric_extra(meta, weights, codes, method, max_repeats)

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
    descriptions = {m: describe(m) for m in METHODS}
    for m, (base, _) in NUMERIC_METHODS.items():
        descriptions[m] = (f"algorithm={base['algorithm']}, absolute_tol=1e-10, pct_tol=0; numeric columns as "
                           "numeric_means = T / N; g-bounds as min_weight, max_weight with bounds_on=1, "
                           "bounds_mode=1; unbounded: max_weight=inf"
                           + (", min_weight=-1e300" if base.get("min_weight") else ""))
    main(prepare, descriptions, version, end_to_end)
