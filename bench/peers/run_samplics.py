"""samplics SampleWeight.rake for compare.py. Its bounds only test the
weight ratios after convergence (and keep iterating when they fail); they do
not bound the weights, so samplics runs on the unbounded family only."""

import numpy as np

from runner import main

METHODS = {
    "rake": dict(tol=1e-4, ctrl_tol=1e-4, max_iter=100),
    "rake_tight": dict(tol=1e-13, ctrl_tol=1e-13, max_iter=5000),
}


def describe(method):
    s = METHODS[method]
    return f"tol={s['tol']:g}, ctrl_tol={s['ctrl_tol']:g}, max_iter={s['max_iter']}"


def prepare(meta, weights, codes, method):
    import warnings
    warnings.simplefilter("ignore")
    from samplics.weighting import SampleWeight

    total = weights.sum()
    margins = {f"m{k}": c for k, c in enumerate(codes)}
    control = {f"m{k}": {j: float(t[j] * total) for j in range(len(t))}
               for k, t in enumerate(meta["targets"])}

    def run():
        w = SampleWeight().rake(samp_weight=weights.copy(), margins=margins, control=control,
                                **METHODS[method])
        return {"weights": np.asarray(w, dtype=float)}
    return run


def version():
    import importlib.metadata
    return "samplics " + importlib.metadata.version("samplics")


if __name__ == "__main__":
    main(prepare, {m: describe(m) for m in METHODS}, version)
