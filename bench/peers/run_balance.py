"""balance's rake for compare.py (in its own environment, bench/.venv-balance).

The target is given as a small weighted target frame whose marginal
distributions equal the targets exactly (each row an interval between the
cumulative target shares of all margins), so no rounding of the targets
enters. Bounds: weight_trimming_mean_ratio, a cap in units of the mean weight
applied once after the fit."""

import numpy as np
import pandas as pd

from runner import main

METHODS = {
    "rake": dict(convergence_rate=0.0005, max_iteration=1000, rate_tolerance=1e-8),
    "rake_tight": dict(convergence_rate=1e-13, max_iteration=5000, rate_tolerance=0.0),
}


def describe(method):
    s = METHODS[method]
    return f"convergence_rate={s['convergence_rate']:g}, max_iteration={s['max_iteration']}, rate_tolerance={s['rate_tolerance']:g}"


def target_frame(names, targets):
    """Rows = intervals between all cumulative target shares; each row takes,
    in every margin, the category whose share interval contains it."""
    cuts = np.unique(np.concatenate([[0.0, 1.0]] + [np.cumsum(t)[:-1] for t in targets]))
    lo, hi = cuts[:-1], cuts[1:]
    mid = 0.5 * (lo + hi)
    keep = hi - lo > 0
    cols = {}
    for name, t in zip(names, targets):
        edges = np.cumsum(t)
        cols[name] = np.minimum(np.searchsorted(edges, mid[keep], side="right"), len(t) - 1).astype(str)
    return pd.DataFrame(cols), pd.Series((hi - lo)[keep])


def prepare(meta, weights, codes, method):
    import logging
    logging.getLogger("balance").setLevel(logging.ERROR)
    from balance.weighting_methods.rake import rake

    names = [f"m{k}" for k in range(len(codes))]
    sample = pd.DataFrame({name: c.astype(str) for name, c in zip(names, codes)})
    sw = pd.Series(weights)
    tdf, tw = target_frame(names, meta["targets"])
    tw = tw * weights.sum()
    cap = meta["max_weight"]

    def run():
        out = rake(sample, sw, tdf, tw, variables=names, transformations=None, na_action="drop",
                   weight_trimming_mean_ratio=cap if np.isfinite(cap) else None,
                   **METHODS[method])
        return {"weights": out["weight"].sort_index().to_numpy(dtype=float),
                "iterations": len(out["model"]["iterations"]),
                "converged": bool(out["model"]["converged"])}
    return run


def version():
    import importlib.metadata
    return "balance " + importlib.metadata.version("balance")


if __name__ == "__main__":
    main(prepare, {m: describe(m) for m in METHODS}, version)
