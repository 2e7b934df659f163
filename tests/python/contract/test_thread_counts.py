"""The weights are the same bits at every thread count.

The passes over the respondents (the scan that builds the cells, the
expansion of the cell factors, the final check's sums) run in blocks whose
bounds depend on n alone and combine the blocks' partial sums in a fixed
order; at n = 200,000 (four blocks) the threads really split the work. The
weights' total and the targets are checked against an independent NumPy
computation of the shares, so that equal bits cannot hide equal faults.
"""

import hashlib

import numpy as np
import pytest

import _tallowmere as tlm

N = 200_000
CATS = [2, 4, 5, 6, 10]
METHOD_IDS = dict(tlm.methods)


@pytest.fixture(scope="module")
def survey():
    rng = np.random.default_rng(35)
    w = rng.lognormal(0.0, 0.5, N)
    codes = [rng.integers(0, c, N).astype(np.int32) for c in CATS]
    codes[1][rng.random(N) < 0.05] = -1  # missing codes take part in the keys
    targets = []
    for c in CATS:
        t = rng.uniform(0.5, 1.5, c)
        targets.append(t / t.sum())
    return w, codes, targets


def sha(a):
    return hashlib.sha256(np.ascontiguousarray(a, dtype=np.float64).tobytes()).hexdigest()


def shares(w, codes, cats):
    """Weighted shares per margin among the non-missing codes, by bincount."""
    out = []
    for c, C in zip(codes, cats):
        ok = c >= 0
        tot = np.bincount(c[ok], weights=w[ok], minlength=C)
        out.append(tot / tot.sum())
    return out


CASES = [(m, bm) for m in sorted(METHOD_IDS) for bm in (0, 1)]


@pytest.mark.parametrize("method,bounds_mode", CASES)
def test_same_weights_at_1_2_8_threads(survey, method, bounds_mode):
    w, codes, targets = survey
    params = {"algorithm": METHOD_IDS[method], "bounds_mode": bounds_mode}
    if method == "logit":
        params.update(min_weight=0.05, max_weight=20.0)
    runs = {}
    for threads in (1, 2, 8):
        status, out, res = tlm.calibrate(N, len(CATS), w, codes, CATS, targets,
                                         dict(params, threads=threads))
        runs[threads] = (status, sha(out), res["n_bounds_violated"], res["max_error"], out)
    assert runs[1][:4] == runs[2][:4] == runs[8][:4]
    status, _, _, max_error, out = runs[1]
    # newton_kl does not enforce the default bounds [0, 5] it counts.
    if bounds_mode == 1 and method == "newton_kl":
        assert status == 5
        return
    assert status == 0, res["message"]
    assert abs(out.sum() - N) <= 1e-9 * N
    got = shares(out, codes, CATS)
    worst = max(float(np.max(np.abs(g - t))) for g, t in zip(got, targets))
    assert worst <= 1e-6
    assert worst == pytest.approx(max_error, abs=1e-12)
