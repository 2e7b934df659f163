"""The dense linear algebra runs on the calling thread: a calibration starts no
thread, and newton_kl's weights (eigen-decompositions and Cholesky solves of
a 75 x 75 system) are the same bits whatever OPENBLAS_NUM_THREADS says."""

import hashlib
import json
import os
import subprocess
import sys
import threading

import numpy as np

import _tallowmere as tlm

HERE = os.path.dirname(os.path.abspath(__file__))
CATS = [3, 8, 12, 5, 10, 4, 9, 11, 6, 7]  # 75 category columns

CHILD = r"""
import hashlib, json, os, sys
sys.path[:0] = json.loads(sys.argv[1])
import numpy as np
import _tallowmere as tlm

def threads():
    return len(os.listdir("/proc/self/task"))

rng = np.random.default_rng(7)
n, cats = 20000, json.loads(sys.argv[2])
latent = rng.normal(size=n)
codes = [np.searchsorted(np.quantile(0.8 * latent + 0.6 * rng.normal(size=n),
                                     np.linspace(0, 1, C + 1)[1:-1]),
                         0.8 * latent + 0.6 * rng.normal(size=n)).astype(np.int32) for C in cats]
w = np.exp(rng.normal(0, 0.6, n))
targets = []
for k, (c, C) in enumerate(zip(codes, cats)):
    t = np.bincount(c, minlength=C) / n * np.linspace(0.8, 1.2, C)[::(-1) ** k]
    targets.append(t / t.sum())
before = threads()
status, out, res = tlm.calibrate(n, len(cats), w, codes, cats, targets,
                                 {"algorithm": 11, "max_weight": float("inf"), "tol_abs": 1e-11})
print(json.dumps({"threads_before": before, "threads_after": threads(), "status": status,
                  "iterations": res["iterations"],
                  "digest": hashlib.sha256(np.ascontiguousarray(out).tobytes()).hexdigest()}))
"""


def run_child(num_threads):
    env = dict(os.environ)
    env.pop("OPENBLAS_NUM_THREADS", None)
    if num_threads is not None:
        env["OPENBLAS_NUM_THREADS"] = str(num_threads)
    paths = [p for p in sys.path if p]
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(paths), json.dumps(CATS)],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_newton_kl_same_bits_for_any_openblas_thread_count_and_no_new_threads():
    rows = {k: run_child(k) for k in (None, 1, 8)}
    digests = {k: r["digest"] for k, r in rows.items()}
    assert len(set(digests.values())) == 1, digests
    for k, r in rows.items():
        assert r["status"] == 0, (k, r)
        assert r["threads_after"] == r["threads_before"], (k, r)
    assert len({r["iterations"] for r in rows.values()}) == 1


def test_concurrent_newton_kl_calls_match_sequential_ones():
    rng = np.random.default_rng(3)
    problems = []
    for seed, n in ((1, 6000), (2, 5000)):
        r = np.random.default_rng(seed)
        codes = [r.integers(0, C, n).astype(np.int32) for C in CATS]
        w = np.exp(r.normal(0, 0.5, n))
        targets = []
        for c, C in zip(codes, CATS):
            t = np.bincount(c, minlength=C) * rng.uniform(0.8, 1.2, C)
            targets.append(t / t.sum())
        problems.append((w, codes, targets))
    params = {"algorithm": 11, "max_weight": float("inf"), "tol_abs": 1e-11}

    def run(p):
        w, codes, targets = p
        return tlm.calibrate(len(w), len(CATS), w, codes, CATS, targets, params)

    expected = [run(p) for p in problems]
    results = {}

    def worker(i):
        for round_ in range(3):
            results[(i, round_)] = run(problems[i])

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(problems))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (i, _), (status, weights, _) in results.items():
        assert status == expected[i][0]
        np.testing.assert_array_equal(weights, expected[i][1])
