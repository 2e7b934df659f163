"""Codes of one, two or four bytes give the same weights and the same refusals.

The module reads int8 and int16 code arrays as they are on the dense scan
and widens them only for the readers off it (the wide grouping, the
distance solvers, the ordered checks that find a fault). Every method, with
and without enforced bounds, on a problem of several blocks with missing
codes, must return the same bits and status whatever the width; the shares
are checked against a NumPy computation so that equal bits cannot hide one
shared fault. A code out of range in a narrow array is refused with the
message an int32 array gets.
"""

import numpy as np
import pytest

import _tallowmere as tlm

N = 150_000
CATS = [2, 4, 5, 6, 10]
WIDTHS = (np.int8, np.int16, np.int32)


def make_survey(cats, n, seed):
    rng = np.random.default_rng(seed)
    w = rng.lognormal(0.0, 0.4, n)
    codes = [rng.integers(0, c, n).astype(np.int32) for c in cats]
    codes[1][rng.random(n) < 0.05] = -1
    targets = []
    for c in cats:
        t = rng.uniform(0.5, 1.5, c)
        targets.append(t / t.sum())
    return w, codes, targets


@pytest.fixture(scope="module")
def survey():
    return make_survey(CATS, N, 8)


def shares(weights, codes, cats):
    """The weighted share of every category among the non-missing codes."""
    out = []
    for c, C in zip(codes, cats):
        ok = c >= 0
        out.append(np.bincount(c[ok], weights=weights[ok], minlength=C) / weights[ok].sum())
    return out


@pytest.mark.parametrize("bounds_mode", [0, 1])
@pytest.mark.parametrize("method", sorted(tlm.methods))
def test_every_width_gives_the_same_bits(survey, method, bounds_mode):
    w, codes, targets = survey
    params = {"algorithm": tlm.methods[method], "max_weight": 3.0, "min_weight": 0.3,
              "bounds_mode": bounds_mode, "threads": 2}
    runs = []
    for dtype in WIDTHS:
        typed = [c.astype(dtype) for c in codes]
        status, out, res = tlm.calibrate(N, len(CATS), w, typed, CATS, targets, params)
        runs.append((status, out.tobytes(), res["algorithm_used"]))
    assert runs[0] == runs[1] == runs[2], method
    status, out, _ = (runs[2][0], np.frombuffer(runs[2][1]), None)
    if status == 0:
        for got, want in zip(shares(out, codes, CATS), targets):
            np.testing.assert_allclose(got, want, atol=2e-6)


def test_many_categories_off_the_dense_path():
    # 300 x 300 x 200 combinations: too many for a dense key, so the two-byte
    # codes are widened for the wide grouping.
    cats = [300, 300, 200]
    w, codes, targets = make_survey(cats, 100_000, 9)
    results = []
    for dtype in (np.int16, np.int32):
        typed = [c.astype(dtype) for c in codes]
        status, out, _ = tlm.calibrate(len(w), 3, w, typed, cats, targets,
                                       {"algorithm": tlm.methods["raking"]})
        results.append((status, out.tobytes()))
    assert results[0] == results[1]


@pytest.mark.parametrize("bad, message", [
    (9, "group_ids[k][i] >= cat_counts[k]"),
    (-2, "group_ids[k][i] < -1: only -1 (NA) is valid"),
])
@pytest.mark.parametrize("dtype", WIDTHS)
def test_a_code_out_of_range_is_refused_alike(survey, dtype, bad, message):
    w, codes, targets = survey
    typed = [c.astype(dtype) for c in codes]
    typed[2][N - 7] = bad  # in the last block
    status, out, res = tlm.calibrate(N, len(CATS), w, typed, CATS, targets, {})
    assert status == 3
    assert res["message"] == message
    assert out.tobytes() == w.tobytes()


def test_mixed_widths_are_taken_as_int32(survey):
    w, codes, targets = survey
    mixed = [c.astype(np.int8 if k % 2 else np.int16) for k, c in enumerate(codes)]
    a = tlm.calibrate(N, len(CATS), w, mixed, CATS, targets, {})
    b = tlm.calibrate(N, len(CATS), w, codes, CATS, targets, {})
    assert a[0] == b[0] and a[1].tobytes() == b[1].tobytes()
