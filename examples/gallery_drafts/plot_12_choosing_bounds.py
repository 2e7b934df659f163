"""
Choosing bounds (STUB: not built, not tested)
=============================================

STUB. This example waits for the bounds chosen for the caller
(``bounds="tightest"`` and ``max_deff=``), which are not on main yet
(trimming is in ``examples/gallery/plot_11_trimming.py``). When they land, move this file into ``examples/gallery/`` (the
gallery builds and tests every ``plot_*.py`` there) and write it:

* the tightest bounds: ``tallowmere.calibrate(strat, targets, weights="pw",
  bounds="tightest")`` on R's ``apistrat``, the bounds it found and the
  weights' range against unbounded raking;
* a target design effect: ``max_deff=1.15``, the bounds that reach it and
  Kish's design effect of the result, beside ``tallowmere.trim(...,
  recalibrate=True)`` with limits picked by hand.

Data: R's ``apistrat`` and ``apipop``, exported from R's survey package
(``examples/gallery/gallery_data.py``).
"""
