"""
Calibrating a Spark frame
=========================

``tallowmere.spark.calibrate`` does on a Spark DataFrame what the DuckDB
adapter does on a file: the cells by one ``groupBy``, the solve on the
driver, and the factors joined back (a broadcast join), lazily, as Spark
frames are. Spark runs here in local mode on one small frame, so the page
builds in seconds; on a cluster the same call scales with the rows.

Data: the bundled example survey, ``examples/survey.csv``, and its targets,
``examples/targets.json``.
"""

from pyspark.sql import SparkSession

import tallowmere.spark
from gallery_data import survey, survey_targets

spark = (SparkSession.builder.master("local[1]").appName("tallowmere-gallery")
         .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
         .getOrCreate())
spark.sparkContext.setLogLevel("ERROR")
frame = spark.createDataFrame(survey())
targets = survey_targets()

# %%
# Calibrate
# ---------
# ``with_result=True`` returns the report with the frame.

weighted, result = tallowmere.spark.calibrate(frame, targets, weights="base_weight", method="raking",
                                              with_result=True)
print(result.summary())
weighted.show(5)

# %%
# The weighted shares, computed by Spark:

from pyspark.sql import functions as F  # noqa: E402

total = weighted.agg(F.sum("calibrated_weight")).first()[0]
(weighted.groupBy("education").agg((F.sum("calibrated_weight") / total).alias("share"))
 .orderBy("education").show())

spark.stop()
