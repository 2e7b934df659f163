"""tallowmere.spark: the example survey calibrated in Spark (local mode, one
session for the module) gives the weights of tallowmere.calibrate; odd
column names stay names; bad input is refused in the user's words."""


import numpy as np
import pytest

import tallowmere
from package_data import load, with_missing

pytest.importorskip("pyspark", reason="PySpark is not installed (scripts/requirements-dev.txt pins it)")
pd = pytest.importorskip("pandas")
import tallowmere.spark as tsp  # noqa: E402

METHODS = ["raking", "oris", "logit", "greg", "chebyshev"]
SETTINGS = dict(min_weight=0.3, max_weight=4.0)  # counted only: no clamp inside a cell acts


@pytest.fixture(scope="module")
def survey(spark):
    cols, w, targets = load()
    frame = pd.DataFrame(with_missing(cols))
    frame.insert(0, "rid", np.arange(len(frame)))
    frame["base_weight"] = w
    rows = [tuple(None if (isinstance(v, float) and np.isnan(v)) else v for v in r)
            for r in frame.itertuples(index=False)]
    schema = ", ".join(f"`{c}` {'long' if c == 'rid' else 'double' if c == 'base_weight' else 'string'}"
                       for c in frame.columns)
    return frame, targets, spark.createDataFrame(rows, schema)


def weights_of(sdf, column="calibrated_weight"):
    rows = sorted(sdf.select("rid", column).collect())
    return np.array([r[1] for r in rows])


@pytest.mark.filterwarnings("ignore::tallowmere.CalibrationWarning")
def test_spark_gives_the_weights_of_calibrate(survey):
    frame, targets, sdf = survey
    for method in METHODS:
        expected = tallowmere.calibrate(frame, targets, weights="base_weight", method=method, **SETTINGS)
        weighted, result = tsp.calibrate(sdf, targets, weights="base_weight", method=method,
                                         with_result=True, **SETTINGS)
        assert result.converged, (method, result.message)
        assert weighted.columns == list(frame.columns) + ["calibrated_weight"]
        np.testing.assert_allclose(weights_of(weighted), expected.weights.to_numpy(), rtol=1e-12, atol=0,
                                   err_msg=method)


def test_odd_names_equal_weights_and_refusals(survey):
    frame, targets, sdf = survey
    odd = {"sex": "se`x.y", "region": "re gion"}
    renamed = sdf.withColumnsRenamed(odd)
    odd_targets = {odd.get(k, k): v for k, v in targets.items()}
    weighted = tsp.calibrate(renamed, odd_targets, method="raking", weight_column="w.eight")
    plain = tallowmere.calibrate(frame, targets, method="raking").weights.to_numpy()
    np.testing.assert_allclose(weights_of(weighted, "`w.eight`"), plain, rtol=1e-12)
    for kwargs, message in [(dict(weights="nope"), "the weight column 'nope' is not in the data"),
                            (dict(weight_column="rid"), "the data already have a column 'rid'")]:
        with pytest.raises(tallowmere.CalibrationInputError) as err:
            tsp.calibrate(sdf, targets, **kwargs)
        assert message in str(err.value)
    from pyspark.sql import functions as F
    negative = sdf.withColumn("base_weight", F.when(F.col("rid") == 3, -1.0).otherwise(F.col("base_weight")))
    with pytest.raises(tallowmere.CalibrationInputError) as err:
        tsp.calibrate(negative, targets, weights="base_weight")
    assert "the weight column 'base_weight' holds 1 negative values" in str(err.value)


def test_engine_errors_no_rows_replace_column_and_a_written_folder_replaced_whole(survey, tmp_path):
    frame, targets, sdf = survey
    from pyspark.sql import functions as F

    # Spark's own error (a text that is no number, under ANSI casts) comes out as one line.
    ansi = sdf.sparkSession.conf.get("spark.sql.ansi.enabled")
    sdf.sparkSession.conf.set("spark.sql.ansi.enabled", "true")
    try:
        text = sdf.withColumn("base_weight", F.when(F.col("rid") == 3, F.lit("two"))
                              .otherwise(F.col("base_weight").cast("string")))
        with pytest.raises(tallowmere.CalibrationInputError) as err:
            tsp.calibrate(text, targets, weights="base_weight")
        assert str(err.value).startswith("Spark cannot read the data: ") and "\n" not in str(err.value)
    finally:
        sdf.sparkSession.conf.set("spark.sql.ansi.enabled", ansi)
    with pytest.raises(tallowmere.CalibrationInputError, match=r"^the data have no rows$"):
        tsp.calibrate(sdf.limit(0), targets)
    # The weights in place of the base weights, when asked.
    weighted = tsp.calibrate(sdf, targets, weights="base_weight", method="raking", weight_column="base_weight",
                             replace_column=True)
    assert weighted.columns == list(frame.columns)
    plain = tallowmere.calibrate(frame, targets, weights="base_weight", method="raking").weights.to_numpy()
    np.testing.assert_allclose(weights_of(weighted, "base_weight"), plain, rtol=1e-12)
    # An earlier folder is replaced only by a whole new one; the input's folder never.
    out = tmp_path / "out.parquet"
    out.mkdir()
    (out / "earlier.txt").write_text("earlier")
    tsp.write_parquet(weighted, out)
    assert not (out / "earlier.txt").exists() and (out / "_SUCCESS").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.parquet"]
    np.testing.assert_allclose(
        pd.read_parquet(out).sort_values("rid")["base_weight"].to_numpy(), plain, rtol=1e-12)
    with pytest.raises(tallowmere.CalibrationInputError, match=r"is the input .*: give another name"):
        tsp.write_parquet(weighted, out, [out])


@pytest.mark.filterwarnings("ignore::tallowmere.CalibrationWarning")
def test_spark_bounds_on_the_initial_weight(survey):
    """Bounds on each weight's ratio to its initial weight: Spark's weights
    are calibrate's, and every ratio w / d (at the returned total) lies within them."""
    frame, targets, sdf = survey
    bounds = (0.3, 3.0)  # binding: the unbounded ratios run from about 0.2 to 8.6
    expected = tallowmere.calibrate(frame, targets, weights="base_weight", method="raking", bounds=bounds,
                                    bounds_on="initial", tol_abs=1e-12)
    weighted, result = tsp.calibrate(sdf, targets, weights="base_weight", method="raking", bounds=bounds,
                                     bounds_on="initial", tol_abs=1e-12, with_result=True)
    assert result.converged and expected.converged, result.message
    w = weights_of(weighted)
    np.testing.assert_allclose(w, np.asarray(expected.weights, float), rtol=1e-9)
    g = w / frame["base_weight"].to_numpy(float)
    assert g.min() >= bounds[0] * (1 - 1e-9) and g.max() <= bounds[1] * (1 + 1e-9)
    assert np.count_nonzero(g <= bounds[0] * (1 + 1e-9)) > 0 and np.count_nonzero(g >= bounds[1] * (1 - 1e-9)) > 0


@pytest.mark.filterwarnings("ignore::tallowmere.CalibrationWarning")
def test_spark_takes_joint_margins_as_calibrate(survey):
    frame, targets, sdf = survey
    # sex x urban from the example's shares, region missing in some rows, and sex beside it (agreeing)
    joint = {(s, u): targets["sex"][s] * targets["urban"][u] for s in targets["sex"] for u in targets["urban"]}
    joint[("female", "rural")] += 0.02
    joint[("female", "urban")] -= 0.02
    sex = {s: sum(v for (a, _), v in joint.items() if a == s) for s in targets["sex"]}
    given = {("sex", "urban"): joint, ("region", "age_group"): {
        (r, a): targets["region"][r] * targets["age_group"][a] for r in targets["region"] for a in targets["age_group"]},
        "sex": sex}
    for method in ("raking", "greg"):
        expected = tallowmere.calibrate(frame, given, weights="base_weight", method=method)
        weighted, result = tsp.calibrate(sdf, given, weights="base_weight", method=method, with_result=True)
        assert result.converged and expected.converged
        np.testing.assert_allclose(weights_of(weighted), np.asarray(expected.weights), rtol=1e-10)
        assert "sex=female, urban=rural" in result.report_text()
