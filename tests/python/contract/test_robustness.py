"""Whatever the caller passes, calibrate and _design_effect answer with a
status (or one of the documented exceptions), never write the caller's
arrays, and never hand back non-finite weights with a status that claims a
calibration ran. Arbitrary shapes, dtypes, layouts, read-only and
non-contiguous arrays, wrong lengths, nested lists, bad settings.

The normal run keeps the examples few enough to stay short; the profile
"long" (HYPOTHESIS_PROFILE=long) runs many more."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _tallowmere as tlm

# The normal run draws the same examples every time (a failure in CI can be
# reproduced here); the long run explores.
settings.register_profile("default", max_examples=2000, deadline=None, derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("long", max_examples=50000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

DOCUMENTED = (ValueError, TypeError, RuntimeError, MemoryError, OverflowError)
ALGORITHMS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]
SPECIAL = [0.0, 1e308, 1e-300, 5e-324, -1.0, np.nan, np.inf]
SETTING_KEYS = ["min_weight", "max_weight", "inner_max_iter", "tol_abs", "pct_tol", "absolute_tol",
                "metric", "rule", "stop_when", "bounds_mode", "accelerate", "scheduler",
                "homotopy_levels", "homotopy_start_factor", "homotopy_end_factor", "eta_mode",
                "sor_enabled", "sor_omega_fixed", "sor_omega_mode_id", "capacity_penalty",
                "newton_tsvd_ratio", "ridge_lambda", "verbose", "not_a_key"]


@st.composite
def problems(draw):
    n = draw(st.integers(1, 40))
    K = draw(st.integers(1, 4))
    cats = [draw(st.integers(1, 5)) for _ in range(K)]
    w = np.array(draw(st.lists(st.one_of(st.floats(0.05, 8.0), st.sampled_from(SPECIAL)),
                               min_size=n, max_size=n)))
    if draw(st.booleans()):
        w = np.abs(np.nan_to_num(w, nan=1.0, posinf=1.0)) + 0.1
    codes = []
    for C in cats:
        c = draw(st.lists(st.integers(-1, C - 1), min_size=n, max_size=n))
        if draw(st.integers(0, 9)) == 0:
            c[draw(st.integers(0, n - 1))] = draw(st.sampled_from([-2, C, C + 3]))
        codes.append(np.array(c, dtype=np.int32))
    targets = []
    for C in cats:
        t = np.array(draw(st.lists(st.floats(0.0, 1.0), min_size=C, max_size=C)))
        t = t / t.sum() if t.sum() > 0 else np.full(C, 1.0 / C)
        if draw(st.integers(0, 9)) == 0:
            t[0] += draw(st.sampled_from([2e-6, 5e-7, -2e-6, np.nan]))
        targets.append(t)
    params = {"algorithm": draw(st.sampled_from(ALGORITHMS)), "inner_max_iter": draw(st.integers(0, 60))}
    for key in draw(st.lists(st.sampled_from(SETTING_KEYS), max_size=4, unique=True)):
        params[key] = draw(st.one_of(st.integers(-2, 6), st.floats(-1.0, 10.0),
                                     st.sampled_from([np.inf, np.nan, 0.0])))
    return w, codes, cats, targets, params


def layouts(draw, a):
    """The same values as a, in another dtype, layout or writability."""
    kind = draw(st.sampled_from(["plain", "strided", "readonly", "list", "float32", "fortran2d"]))
    if kind == "strided":
        b = np.zeros(2 * a.size, dtype=a.dtype)
        b[::2] = a
        return b[::2]
    if kind == "readonly":
        b = a.copy()
        b.setflags(write=False)
        return b
    if kind == "list":
        return a.tolist()
    if kind == "float32" and a.dtype.kind == "f" and np.all(np.abs(a[np.isfinite(a)]) < 1e38):
        return a.astype(np.float32)
    return a.copy()


def run(n, K, w, codes, cats, targets, params):
    try:
        return tlm.calibrate(n, K, w, codes, cats, targets, params)
    except DOCUMENTED:
        return None


@given(problems(), st.data())
def test_calibrate_answers_and_leaves_the_inputs_alone(problem, data):
    w, codes, cats, targets, params = problem
    w_in = layouts(data.draw, w)
    codes_in = [layouts(data.draw, c) for c in codes]
    snapshot = [np.array(w_in, copy=True)] + [np.array(c, copy=True) for c in codes_in]
    out = run(len(w), len(cats), w_in, codes_in, cats, targets, params)
    np.testing.assert_array_equal(np.asarray(w_in), snapshot[0])
    for c, before in zip(codes_in, snapshot[1:]):
        np.testing.assert_array_equal(np.asarray(c), before)
    if out is None:
        return
    status, weights, result = out
    assert 0 <= status <= 5 and result["status"] == status
    assert isinstance(result["message"], str)
    assert len(result) == 48
    if status in (0, 4, 5):
        assert np.all(np.isfinite(weights)), (status, result["message"])


@given(st.data())
def test_calibrate_rejects_malformed_arguments_with_documented_errors(data):
    n = data.draw(st.integers(-2, 6))
    K = data.draw(st.integers(-1, 3))
    def blob():
        return data.draw(st.one_of(
            st.none(), st.integers(-3, 3), st.text(max_size=3),
            st.lists(st.integers(-2, 3), max_size=7),
            st.lists(st.lists(st.floats(allow_nan=True), max_size=3), max_size=3),
            st.builds(lambda k: np.zeros(k), st.integers(0, 7)),
            st.builds(lambda k: np.zeros((k, 2)), st.integers(0, 3))))
    args = [n, K, blob(), [blob() for _ in range(max(K, 0) + data.draw(st.integers(-1, 1)))],
            [data.draw(st.integers(-1, 4)) for _ in range(max(K, 0))],
            [blob() for _ in range(max(K, 0))],
            data.draw(st.one_of(st.dictionaries(st.sampled_from(SETTING_KEYS),
                                                st.one_of(st.integers(-2, 5), st.text(max_size=2),
                                                          st.none(), st.floats())), st.none()))]
    try:
        status, weights, result = tlm.calibrate(*args)
    except DOCUMENTED:
        return
    assert 0 <= status <= 5


@given(st.data())
def test_design_effect_answers_or_raises_documented_errors(data):
    n = data.draw(st.integers(0, 20))
    w = np.array(data.draw(st.lists(st.one_of(st.floats(0.01, 5.0), st.sampled_from(SPECIAL)),
                                    min_size=n, max_size=n)))
    w_before = w.copy()
    kwargs = {}
    if data.draw(st.booleans()) and n > 0:
        K = data.draw(st.integers(1, 3))
        cats = [data.draw(st.integers(1, 4)) for _ in range(K)]
        kwargs = dict(outcome=np.array(data.draw(st.lists(st.floats(-5, 5), min_size=n, max_size=n))),
                      data_codes=[np.array(data.draw(st.lists(st.integers(-1, C), min_size=n, max_size=n)),
                                           dtype=np.int32) for C in cats],
                      cat_counts=cats, K=K)
    try:
        res = tlm._design_effect(w, **kwargs)
    except DOCUMENTED:
        np.testing.assert_array_equal(w, w_before)
        return
    np.testing.assert_array_equal(w, w_before)
    assert set(res) >= {"deff_K", "deff_H", "rank_def", "message"}


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves its own address space; the limit cannot apply")
def test_storage_that_cannot_be_allocated_raises_memory_error():
    """Under an address-space limit just above the inputs, a calibration whose
    working storage does not fit ends in MemoryError, and the process goes on."""
    import subprocess
    import sys
    code = r"""
import resource, sys
import numpy as np
sys.path[:0] = sys.argv[1:]
import _tallowmere as tlm
n = 4_000_000
rng = np.random.default_rng(0)
w = rng.random(n) + 0.5
codes = [rng.integers(0, 50, n).astype(np.int32) for _ in range(8)]
targets = [np.full(50, 0.02) for _ in range(8)]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
import os
used = int(open('/proc/self/statm').read().split()[0]) * os.sysconf('SC_PAGE_SIZE')
resource.setrlimit(resource.RLIMIT_AS, (used + 64 * 2**20, hard))
for algorithm in (1, 3, 11, 0):
    try:
        tlm.calibrate(n, 8, w, codes, [50] * 8, targets, {"algorithm": algorithm})
        print("ran", algorithm)
    except MemoryError:
        print("memory", algorithm)
print("alive")
"""
    extra = [os.path.abspath(p) for p in [os.environ.get("TALLOWMERE_BUILD_DIR")] if p]
    proc = subprocess.run([sys.executable, "-c", code, *extra], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip().endswith("alive")
    assert "memory" in proc.stdout, proc.stdout


# Inputs the property tests and the fuzzer found, each once broke a method:
# (weights, codes, category counts, targets, settings).
FOUND = {
    "subnormal target in a margin with a missing code": (
        np.ones(25),
        [np.zeros(25, np.int32), np.array([0] * 20 + [1, -1, 2, 3, 4], np.int32), np.zeros(25, np.int32)],
        [1, 5, 1], [np.array([1.0]), np.array([2 / 7, 2 / 7, 2 / 7, 1 / 7, 5e-324]), np.array([1.0])], {}),
    "subnormal target of a category with one respondent": (
        np.ones(19),
        [np.zeros(19, np.int32), np.zeros(19, np.int32), np.array([0] * 17 + [-1, 4], np.int32)],
        [1, 1, 5], [np.array([1.0]), np.array([1.0]), np.array([1.0, 0, 0, 0, 2.22507386e-311])], {}),
    "subnormal initial weights": (
        np.array([8.08, 5e-324, 5e-324, 5e-324, 5e-324, 5e-324, 8.08, 5.33, 8.08, 0.861, 8.085, 8.08]),
        [np.array([0, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2], np.int32)], [3],
        [np.array([0.0, 0.9448256170600698, 0.05517438293993011])],
        {"min_weight": 0.498864, "max_weight": 7.24775}),
    "one cell per category, margins in conflict": (
        np.array([6.12, 6.10, 5.22]), [np.arange(3, dtype=np.int32), np.arange(3, dtype=np.int32)], [3, 3],
        [np.array([0.1886, 0.3347, 0.4767]), np.array([0.3954, 0.3023, 0.3023])], {}),
    "newton_kl with a budget of two billion iterations on the rounding floor": (
        np.array([2.5019607843137255, 2.5019607843137255, 2.5019607843137255, 2.5906318143628728,
                  0.50710467831321582, 0.38936487226519034, 1.5154519155545569, 0.59040664580741631,
                  0.86084387622682734, 1.0263741285014398, 2.5729860180590642, 1.8802748765293056,
                  4.6876906167326435, 4.2420621864215162, 4.9204046374054098]),
        [np.zeros(15, np.int32), np.array([0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 0], np.int32),
         np.array([0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0], np.int32),
         np.array([0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0], np.int32)],
        [1, 2, 2, 2],
        [np.array([1.0]), np.array([0.60577645997167895, 0.39422354002832111]),
         np.array([0.8505877752960157, 0.14941222470398435]), np.array([0.20714033906333607, 0.79285966093666382])],
        {"min_weight": 0.240318, "alm_penalty": 9.29412, "outer_max_iter": 2019887494}),
    "weights whose total overflows": (
        np.array([1.0] * 31 + [1e308, 1e308]), [np.zeros(33, np.int32)], [1], [np.array([1.0])], {}),
}


@pytest.mark.parametrize("algorithm", ALGORITHMS)
@pytest.mark.parametrize("case", sorted(FOUND))
@pytest.mark.parametrize("budget", [1, 2, 200])
def test_found_inputs_get_finite_weights_or_a_refusal(case, algorithm, budget):
    w, codes, cats, targets, extra = FOUND[case]
    w_before = w.copy()
    params = dict(extra, algorithm=algorithm, inner_max_iter=budget)
    status, weights, result = tlm.calibrate(len(w), len(cats), w, codes, cats, targets, params)
    np.testing.assert_array_equal(w, w_before)
    assert 0 <= status <= 5
    if status in (0, 4, 5):
        assert np.all(np.isfinite(weights)), result["message"]
    if status == 3:
        np.testing.assert_array_equal(weights, w_before)


@pytest.mark.parametrize("key, value, message", [
    ("sor_omega_init", np.nan, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0"),
    ("sor_omega_min", np.inf, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0"),
    ("sor_omega_max", np.nan, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0"),
    ("sor_omega_init", -1.0, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0"),
    ("sor_omega_min", 0.0, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0"),
    ("sor_omega_fixed", np.nan, "sor_omega_fixed must not be NaN"),
    ("pct_tol", np.nan, "pct_tol and absolute_tol must not be NaN"),
    ("absolute_tol", np.nan, "pct_tol and absolute_tol must not be NaN"),
    ("homotopy_budget_p", np.inf, "homotopy_budget_p must be finite"),
    ("ridge_lambda", np.nan, "capacity_penalty, alm_penalty, ridge_lambda and newton_tsvd_ratio must not be NaN"),
])
def test_settings_that_are_not_numbers_are_refused(key, value, message):
    # Such a setting once turned every weight into NaN (raking's damping
    # exponent, for one).
    w, codes, cats, targets, _ = FOUND["one cell per category, margins in conflict"]
    for algorithm in (0, 3):
        status, weights, result = tlm.calibrate(len(w), len(cats), w, codes, cats, targets,
                                                {key: value, "algorithm": algorithm})
        assert (status, result["message"]) == (3, message)
        np.testing.assert_array_equal(weights, w)


@pytest.mark.parametrize("algorithm", [1, 3, 4, 6, 9, 10])
def test_a_cell_clamped_at_both_bounds_keeps_its_mass(algorithm):
    # The calibrated cell {3.9, 0.3} must hold mass 2 within [0.5, 1.8]; a
    # clamp of each weight alone gives 1.8 + 0.5 = 2.3. One common factor a on
    # the cell, clip(3.9 a) + clip(0.3 a) = 2, gives a = 1.5 / 3.9: weights
    # 1.5 and 0.5, and the targets are met.
    status, weights, result = tlm.calibrate(
        4, 1, np.array([3.9, 0.3, 1.0, 1.0]), [np.array([0, 0, 1, 1], np.int32)], [2],
        [np.array([0.5, 0.5])], {"algorithm": algorithm, "min_weight": 0.5, "max_weight": 1.8,
                                 "bounds_mode": 1})
    assert status == 0, result["message"]
    np.testing.assert_allclose(weights, [1.5, 0.5, 1.0, 1.0], rtol=1e-9)


@pytest.mark.parametrize("weights", [[1.0, 2e300, 1.0, 1.0], [1e300, 1e300, 1.0, 1.0], [-2e300, 3e300, 1.0, 1.0]])
def test_weights_beyond_the_working_range_are_refused(weights):
    # A total of 2e300 once passed and came back as NaN weights (ORIS) or as
    # written weights under status 3 (chebyshev).
    w = np.array(weights)
    for algorithm in (0, 1, 3, 5):
        status, out, result = tlm.calibrate(4, 1, w, [np.array([0, 1, 0, 1], np.int32)], [2],
                                            [np.array([0.5, 0.5])], {"algorithm": algorithm})
        assert (status, result["message"]) == (
            3, "initial weights too large: a weight or their total exceeds 1e300")
        np.testing.assert_array_equal(out, w)
