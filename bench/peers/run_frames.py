"""Peers from their own data frames, for bench_package.py: weightipy's Rim and
balance's rake on a pandas frame whose margin columns are string-valued
categoricals. Run by the peer's interpreter; prints one JSON line.

    python run_frames.py --tool weightipy|balance --n 1000000 --repeats 3
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.dirname(HERE)]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from frames import share_error, survey_frame  # noqa: E402


def weightipy_run(frame, names, targets):
    import weightipy as wp

    scheme_targets = [{m: {c: 100.0 * s for c, s in targets[m].items()}} for m in names]

    def run():
        scheme = wp.Rim("w", max_iterations=1000)
        scheme.set_targets(scheme_targets)
        return wp.weight(frame[names], scheme).to_numpy(dtype=float)
    return run


def balance_run(frame, names, targets):
    import logging
    logging.getLogger("balance").setLevel(logging.ERROR)
    from balance.weighting_methods.rake import rake
    from run_balance import target_frame

    labels = {m: list(targets[m]) for m in names}
    tdf, tw = target_frame(names, [np.array(list(targets[m].values())) for m in names])
    # target_frame names categories by their position; give them the labels
    for m in names:
        tdf[m] = pd.Categorical([labels[m][int(j)] for j in tdf[m]], categories=labels[m])
    sw = frame["w"]
    tw = tw * sw.sum()

    def run():
        out = rake(frame[names], sw, tdf, tw, variables=names, transformations=None, na_action="drop",
                   convergence_rate=0.0005, max_iteration=1000, rate_tolerance=1e-8)
        return out["weight"].sort_index().to_numpy(dtype=float)
    return run


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, choices=["weightipy", "balance"])
    ap.add_argument("--n", type=float, default=1e6)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    frame, names, targets = survey_frame(int(args.n))
    run = (weightipy_run if args.tool == "weightipy" else balance_run)(frame, names, targets)
    times, w = [], None
    for _ in range(args.repeats):
        t0 = time.perf_counter()
        w = run()
        times.append(time.perf_counter() - t0)
    import importlib.metadata
    print(json.dumps({"tool": args.tool, "version": importlib.metadata.version(args.tool),
                      "seconds": statistics.median(times), "runs": times, "weights_sum": float(w.sum()),
                      "max_share_error": share_error(w, frame, names, targets)}))


if __name__ == "__main__":
    main()
