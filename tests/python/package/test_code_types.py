"""A categorical's one-byte codes reach the module as they are.

When a categorical's categories are in the targets' order its codes need no
remapping: the package hands them on without widening them to int32, read
only (the caller's categorical is never written), and the weights are the
same bits as from the same column given as plain strings, whose codes the
package builds itself in int32.
"""

import numpy as np
import pandas as pd
import pytest

import tallowmere
from tallowmere._columns import encode
from package_data import MARGINS, load


@pytest.fixture(scope="module")
def survey():
    return load()


def categorical_frame(cols, targets):
    return pd.DataFrame({m: pd.Categorical(cols[m], categories=list(targets[m])) for m in MARGINS})


def test_encode_keeps_a_categoricals_codes(survey):
    cols, _, targets = survey
    column = pd.Series(pd.Categorical(cols["region"], categories=list(targets["region"])))
    e = encode(column, list(targets["region"]))
    assert e.codes.dtype == np.int8
    assert np.shares_memory(e.codes, column.array.codes)
    assert not e.codes.flags.writeable
    # Out of the targets' order the codes are remapped into an array of the package's own.
    shuffled = pd.Series(pd.Categorical(cols["region"], categories=list(targets["region"])[::-1]))
    f = encode(shuffled, list(targets["region"]))
    assert not np.shares_memory(f.codes, shuffled.array.codes)
    np.testing.assert_array_equal(f.codes, e.codes)


@pytest.mark.parametrize("method, bounds", [
    ("raking", (0.3, 3.0)), ("greg", (0.3, 3.0)), ("auto", (0.3, 3.0)), ("newton_kl", None),
])
def test_categoricals_and_strings_give_the_same_bits(survey, method, bounds):
    cols, w0, targets = survey
    frame = categorical_frame(cols, targets)
    before = {m: frame[m].cat.codes.to_numpy().copy() for m in MARGINS}
    a = tallowmere.calibrate(frame, targets, weights=w0, method=method, bounds=bounds)
    b = tallowmere.calibrate(dict(cols), targets, weights=w0, method=method, bounds=bounds)
    assert np.asarray(a.weights).tobytes() == np.asarray(b.weights).tobytes()
    for m in MARGINS:
        np.testing.assert_array_equal(frame[m].cat.codes.to_numpy(), before[m])
    # The shares the weights give, counted here.
    w = np.asarray(a.weights)
    for m in MARGINS:
        labels = list(targets[m])
        got = np.array([w[cols[m] == lab].sum() for lab in labels]) / w.sum()
        np.testing.assert_allclose(got, [targets[m][lab] for lab in labels], atol=2e-6)
