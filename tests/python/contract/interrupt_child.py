"""Child process of test_interrupt: one long calibration that the parent
interrupts, then a short one in the same process.

    interrupt_child.py long METHOD N   prints "calling", runs the long call and
                                       prints one JSON line of how it ended
    interrupt_child.py short METHOD    prints one JSON line with the short
                                       call's weights (a fresh process)"""

import hashlib
import json
import sys
import time
import warnings

import numpy as np

import tallowmere

K, CATEGORIES = 6, 100

# Settings under which each method runs far longer than the parent waits: no
# tolerance that can be met and budgets beyond reach.
LONG = {
    "raking": dict(bounds=(0.0, 2.0)),
    "oris": dict(bounds=(0.0, 2.0)),
    "sinkhorn": dict(bounds=(0.0, 2.0)),
    "greenkhorn": dict(),
}
UNREACHABLE = dict(tol_abs=1e-300, pct_tol=0.0, absolute_tol=0.0, inner_max_iter=2**31 - 1,
                   outer_max_iter=2**31 - 1)


def survey(n, seed):
    """n respondents on K overlapping margins (slow to fit) with targets taken
    from weights the data do not start from."""
    rng = np.random.default_rng(seed)
    base = rng.integers(0, CATEGORIES, n)
    data = {f"m{k}": (base + rng.integers(0, 10 * (k + 1), n)) % CATEGORIES for k in range(K)}
    data["w"] = rng.uniform(0.5, 2.0, n)
    truth = data["w"] * np.exp(rng.normal(0.0, 1.0, n) + 0.05 * base)
    targets = {name: dict(enumerate(np.bincount(data[name], weights=truth, minlength=CATEGORIES)
                                    / truth.sum()))
               for name in data if name != "w"}
    return data, targets


def short_call(method):
    data, targets = survey(2000, 7)
    result = tallowmere.calibrate(data, targets, weights="w", method=method)
    values = np.ascontiguousarray(np.asarray(result.weights), dtype=np.float64)
    return {"status": int(result.status), "sha": hashlib.sha256(values.tobytes()).hexdigest()}


def main():
    warnings.simplefilter("ignore")  # the unmet targets' warnings are not the point
    mode, method = sys.argv[1], sys.argv[2]
    if mode == "short":
        print(json.dumps({"short": short_call(method)}), flush=True)
        return
    data, targets = survey(int(sys.argv[3]), 1)
    before = {name: column.copy() for name, column in data.items()}
    print("calling", flush=True)
    start = time.monotonic()
    try:
        tallowmere.calibrate(data, targets, weights="w", method=method, **LONG[method], **UNREACHABLE)
        ended = "returned"
    except KeyboardInterrupt:
        ended = "KeyboardInterrupt"
    seconds = time.monotonic() - start
    untouched = all(np.array_equal(before[name], data[name]) for name in data)
    print(json.dumps({"ended": ended, "seconds": seconds, "untouched": untouched,
                      "short": short_call(method)}), flush=True)


if __name__ == "__main__":
    main()
