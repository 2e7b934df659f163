"""
Choosing bounds (STUB: not built, not tested)
=============================================

STUB. This example waits for the bounds chosen for the caller
(``bounds="tightest"``, ``max_deff=`` and ``tallowmere.trim``), which are not
on main yet. When they land, move this file into ``examples/gallery/`` (the
gallery builds and tests every ``plot_*.py`` there) and write it:

* the tightest bounds: ``tallowmere.calibrate(strat, targets, weights="pw",
  bounds="tightest")`` on R's ``apistrat``, the bounds it found and the
  weights' range against unbounded raking;
* a target design effect: ``max_deff=1.15``, the bounds that reach it and
  Kish's design effect of the result;
* trimming after calibration: ``tallowmere.trim`` beside R's
  ``trimWeights`` (and the row of docs/from_r.md that waits for it).

Data: R's ``apistrat`` and ``apipop``, exported from R's survey package
(``examples/gallery/gallery_data.py``).
"""
