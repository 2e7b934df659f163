"""weightipy for compare.py. Its Rim scheme rakes from unit weights: it has no
input for design weights, so its fixed point is that of raking the unit
weights, and compare.py checks it against that. The stopping test (L1 weight
change falling by less than 1 % between sweeps) is fixed: Rim does not pass
its convcrit on. Bounds: Rim's cap, a maximum weight in units of the mean."""

import numpy as np
import pandas as pd

from runner import main

METHODS = {
    "rim": "unit start weights; max_iterations=1000, convcrit 0.01 (fixed)",
}


def prepare(meta, weights, codes, method):
    import weightipy as wp

    names = [f"m{k}" for k in range(len(codes))]
    df = pd.DataFrame({name: c for name, c in zip(names, codes)})
    targets = [{name: {j: 100.0 * float(x) for j, x in enumerate(t)}}
               for name, t in zip(names, meta["targets"])]
    cap = meta["max_weight"]

    def run():
        scheme = wp.Rim("w", max_iterations=1000, cap=cap if np.isfinite(cap) else 0)
        scheme.set_targets(targets)
        w = wp.weight(df, scheme)
        return {"weights": w.to_numpy(dtype=float),
                "iterations": scheme.groups[scheme._DEFAULT_NAME]["iterations"]}
    return run


def version():
    import importlib.metadata
    return "weightipy " + importlib.metadata.version("weightipy")


if __name__ == "__main__":
    main(prepare, METHODS, version)
