"""samplics SampleWeight.rake for compare.py, and SampleWeight.calibrate for
compare_numeric.py. rake's bounds only test the weight ratios after
convergence (and keep iterating when they fail); they do not bound the
weights, so rake runs on the unbounded family only. calibrate is linear
(GREG) calibration on a matrix of auxiliaries; its `bounded=` is accepted and
not used, and it forms the n x n diagonal matrix of the weights
(np.diag(samp_weight / scale)), 8 n^2 bytes: it runs only where that fits in
SAMPLICS_MAX_BYTES (default 4e9, n up to about 22 000)."""

import os
import sys

import numpy as np

from runner import main

METHODS = {
    "rake": dict(tol=1e-4, ctrl_tol=1e-4, max_iter=100),
    "rake_tight": dict(tol=1e-13, ctrl_tol=1e-13, max_iter=5000),
}
CALIBRATE = {"calibrate": "calibrate (linear), aux_vars = intercept, indicators, numeric columns",
             "calibrate_bounded": "calibrate (linear), bounded=True (not used by samplics 0.6.1)"}
MAX_BYTES = float(os.environ.get("SAMPLICS_MAX_BYTES", "4e9"))


def describe(method):
    if method in CALIBRATE:
        return CALIBRATE[method]
    s = METHODS[method]
    return f"tol={s['tol']:g}, ctrl_tol={s['ctrl_tol']:g}, max_iter={s['max_iter']}"


def prepare(meta, weights, codes, method):
    import warnings
    warnings.simplefilter("ignore")
    from samplics.weighting import SampleWeight

    if method in CALIBRATE:
        return prepare_calibrate(meta, weights, codes, method, SampleWeight)
    total = weights.sum()
    margins = {f"m{k}": c for k, c in enumerate(codes)}
    control = {f"m{k}": {j: float(t[j] * total) for j in range(len(t))}
               for k, t in enumerate(meta["targets"])}

    def run():
        w = SampleWeight().rake(samp_weight=weights.copy(), margins=margins, control=control,
                                **METHODS[method])
        return {"weights": np.asarray(w, dtype=float)}
    return run


def prepare_calibrate(meta, weights, codes, method, SampleWeight):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from numpy_calibration import model_matrix

    n = meta["n"]
    if 8.0 * n * n > MAX_BYTES:
        raise MemoryError(f"samplics calibrate forms the n x n matrix np.diag(weights): "
                          f"{8.0 * n * n / 1e9:.0f} GB at n = {n} (limit SAMPLICS_MAX_BYTES = {MAX_BYTES:.0e})")
    X = model_matrix(codes, meta["cat_counts"], meta.get("numeric", []))
    N = meta["population"]
    pop = np.concatenate([[N]] + [np.asarray(t)[1:] * N for t in meta["targets"]] + [meta["numeric_totals"]])
    control = {f"c{j}": float(v) for j, v in enumerate(pop)}

    def run():
        w = SampleWeight().calibrate(samp_weight=weights.copy(), aux_vars=X, control=control,
                                     bounded=(method == "calibrate_bounded"))
        return {"weights": np.asarray(w, dtype=float)}
    return run


def version():
    import importlib.metadata
    return "samplics " + importlib.metadata.version("samplics")


if __name__ == "__main__":
    main(prepare, {m: describe(m) for m in list(METHODS) + list(CALIBRATE)}, version)
