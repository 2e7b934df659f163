"""Calibrations in several Python threads: independent results, and the
interpreter lock released while a calibration runs."""

import threading

import numpy as np

import _tallowmere as tlm
from reference import random_survey


def calibrate(problem, params, log=None):
    w, codes, cats, targets = problem
    return tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params, log)


PARAMS = {"algorithm": 3, "pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-10, "inner_max_iter": 2000}


def test_concurrent_calls_match_sequential_ones():
    a = random_survey(20000, (3, 4, 5, 3, 4), seed=1, correlated=0.9)
    b = random_survey(15000, (2, 6, 3), seed=2, correlated=0.5)
    expected = [calibrate(a, PARAMS), calibrate(b, dict(PARAMS, accelerate=1))]
    results = {}

    def worker(key, problem, params):
        for round_ in range(3):
            results[(key, round_)] = calibrate(problem, params)

    threads = [threading.Thread(target=worker, args=("a", a, PARAMS)),
               threading.Thread(target=worker, args=("b", b, dict(PARAMS, accelerate=1)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for round_ in range(3):
        for key, exp in zip("ab", expected):
            status, weights, res = results[(key, round_)]
            assert status == exp[0]
            np.testing.assert_array_equal(weights, exp[1])
            assert res == exp[2]


def test_other_threads_run_during_a_long_calibration():
    # Many cells and a budget that only the stall rule ends: a long run. The
    # calibration's log lines and a counting thread's ticks go to one list;
    # list.append runs no Python code, so ticks can land between two log
    # lines only if the calibration gave the interpreter lock up meanwhile.
    problem = random_survey(200000, (20, 20, 20, 20, 20), seed=5)
    params = {"algorithm": 3, "pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-300,
              "inner_max_iter": 300, "max_weight": float("inf"), "verbose": 1}
    events = []
    done = threading.Event()

    def count():
        i = 0
        while not done.is_set():
            i += 1
            if i % 64 == 0:
                events.append(i)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        status, _, _ = calibrate(problem, params, events.append)
    finally:
        done.set()
        counter.join()
    assert status in (4, 5)
    line_at = [k for k, e in enumerate(events) if isinstance(e, str)]
    assert len(line_at) >= 3
    ticks_between = sum(1 for e in events[line_at[0]:line_at[-1]] if not isinstance(e, str))
    assert ticks_between > 100


def _result_equal(a, b):
    """Results equal field by field, NaN equal to NaN."""
    assert a.keys() == b.keys()
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, float) and x != x:
            assert y != y, key
        else:
            assert x == y, key


def test_eight_threads_of_mixed_calls_match_the_same_calls_in_sequence():
    # Every method id, bounded and unbounded, on problems of several sizes,
    # 8 threads x 50 calls in a shuffled order.
    problems = [random_survey(n, cats, seed=s, correlated=0.6)
                for n, cats, s in ((300, (2, 3), 11), (5000, (3, 4, 5), 12), (40000, (2, 6, 3, 4), 13))]
    variants = [{}, {"min_weight": 0.4, "max_weight": 2.5, "bounds_mode": 1}, {"accelerate": 1}]
    methods = [0, 1, 3, 4, 5, 6, 8, 9, 10, 11]
    calls = [(p, m, v) for p in range(len(problems)) for m in methods for v in range(len(variants))]
    rng = np.random.default_rng(3)
    plan = [[calls[i] for i in rng.integers(0, len(calls), 50)] for _ in range(8)]

    def one(call):
        p, m, v = call
        return calibrate(problems[p], dict(variants[v], algorithm=m, inner_max_iter=300))

    expected = {call: one(call) for call in set(c for thread in plan for c in thread)}
    got = [[None] * 50 for _ in range(8)]

    def worker(t):
        for i, call in enumerate(plan[t]):
            got[t][i] = one(call)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for t in range(8):
        for i, call in enumerate(plan[t]):
            status, weights, res = got[t][i]
            exp = expected[call]
            assert status == exp[0], call
            np.testing.assert_array_equal(weights, exp[1])
            _result_equal(res, exp[2])
