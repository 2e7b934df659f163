"""ipfn for compare.py: on the observations (a DataFrame with one row per
observation, the form for microdata) and on the dense table of cell totals
(an ndarray over all category combinations, the weights then rebuilt as
weight x fitted cell total / initial cell total; building the table and
rebuilding the weights are timed with the fit). ipfn has no weight bounds."""

import numpy as np
import pandas as pd

from runner import main

DEFAULT = dict(convergence_rate=1e-5, max_iteration=500, rate_tolerance=1e-8)
TIGHT = dict(convergence_rate=1e-13, max_iteration=5000, rate_tolerance=0.0)
METHODS = {
    "df": ("DataFrame", DEFAULT),
    "df_tight": ("DataFrame", TIGHT),
    "ndarray": ("ndarray", DEFAULT),
    "ndarray_tight": ("ndarray", TIGHT),
}


def describe(method):
    form, s = METHODS[method]
    return f"{form}; convergence_rate={s['convergence_rate']:g}, max_iteration={s['max_iteration']}, rate_tolerance={s['rate_tolerance']:g}"


def prepare(meta, weights, codes, method):
    from ipfn import ipfn

    form, s = METHODS[method]
    n, cats = meta["n"], meta["cat_counts"]
    totals = [np.asarray(t) * weights.sum() for t in meta["targets"]]
    names = [f"m{k}" for k in range(len(cats))]
    if form == "DataFrame":
        df = pd.DataFrame({name: c for name, c in zip(names, codes)})
        df["total"] = weights
        df["obs"] = np.arange(n)
        aggregates = [pd.Series(t, index=pd.Index(range(C), name=name))
                      for t, C, name in zip(totals, cats, names)]

        def run():
            fit, converged, history = ipfn.ipfn(df, aggregates, [[m] for m in names],
                                                weight_col="total", verbose=2, **s).iteration()
            fit = fit.sort_values("obs")
            return {"weights": fit["total"].to_numpy(), "iterations": len(history),
                    "converged": bool(converged)}
        return run

    def run():
        # aggregating the observations into the table and spreading the fit
        # back are timed: they are part of calibrating microdata this way
        cell = np.ravel_multi_index(codes, cats)
        table = np.bincount(cell, weights=weights, minlength=int(np.prod(cats))).reshape(cats)
        fit, converged, history = ipfn.ipfn(table.copy(), totals, [[k] for k in range(len(cats))],
                                            verbose=2, **s).iteration()
        ratio = np.divide(fit, table, out=np.ones_like(fit), where=table > 0).ravel()
        return {"weights": weights * ratio[cell], "iterations": len(history),
                "converged": bool(converged)}
    return run


def version():
    import importlib.metadata
    return "ipfn " + importlib.metadata.version("ipfn")


if __name__ == "__main__":
    main(prepare, {m: describe(m) for m in METHODS}, version)
