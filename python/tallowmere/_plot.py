"""The picture of a calibration: per margin, bars of the share before, the
target and the share after (per numeric total, its total or mean before,
the target and after); and the distribution of the weights with the
bounds marked."""

from __future__ import annotations

import math
from typing import Any

import numpy as np


def plot(result: Any, file: Any = None) -> Any:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("plotting needs matplotlib: pip install 'tallowmere[plot]'") from None
    cols = result._report_columns()
    names = list(dict.fromkeys(cols["margin"]))
    panels = len(names) + 1
    ncols = min(3, panels)
    nrows = math.ceil(panels / ncols)
    fig = Figure(figsize=(4.2 * ncols, 3.2 * nrows), layout="constrained")
    axes = fig.subplots(nrows, ncols, squeeze=False).ravel()
    margin = np.array(cols["margin"])
    numeric = getattr(result, "_numeric", None)
    numeric_names = set(map(str, numeric.names)) if numeric is not None else set()
    for ax, name in zip(axes, names):
        rows = np.flatnonzero(margin == name)
        x = np.arange(rows.size)
        for shift, key, label in ((-0.27, "before", "before"), (0.0, "target", "target"), (0.27, "after", "after")):
            ax.bar(x + shift, [cols[key][i] for i in rows], width=0.27, label=label)
        ax.set_xticks(x, [cols["category"][i] for i in rows], rotation=30, ha="right")
        ax.set_title(name)
        ax.set_ylabel(cols["category"][rows[0]] if name in numeric_names else "share")
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="outside lower center", ncols=3, fontsize="small")
    ax = axes[len(names)]
    lo, hi = result.bounds
    on_initial = getattr(result, "bounds_on", "mean") == "initial"
    # Bounds on each weight's ratio to its initial weight: the histogram is
    # of those ratios, the bounds marked on them.
    w = result._relative() if on_initial else result._values
    ax.hist(w, bins=min(60, max(10, int(np.sqrt(w.size)))), color="0.45")
    mean, unit = (1.0, "x initial") if on_initial else (w.mean(), "x mean")
    if lo > 0:
        ax.axvline(lo * mean, color="C3", linestyle="--", label=f"min_weight {lo:g} {unit}")
    if math.isfinite(hi):
        ax.axvline(hi * mean, color="C3", linestyle="-", label=f"max_weight {hi:g} {unit}")
    if lo > 0 or math.isfinite(hi):
        ax.legend(fontsize="small")
    title = "calibrated weights / initial weights" if on_initial else "calibrated weights"
    target = getattr(result, "deff_target", None)
    if target is not None:
        d = np.asarray(result._initial, dtype=float)
        before = d.size * float(d @ d) / float(d.sum()) ** 2
        title += f"\nKish deff {before:.3f} initial, {target.reached:.3f} after (max_deff {target.max_deff:g})"
    ax.set_title(title)
    ax.set_xlabel("ratio w / d" if on_initial else "weight")
    ax.set_ylabel("respondents")
    for extra in axes[panels:]:
        extra.set_visible(False)
    fig.suptitle("\n".join([f"{result.method_used}: {result.status}, max error {result.max_error:.1e}",
                             *result._chosen_lines()]))
    if file is not None:
        fig.savefig(file, dpi=100)
    return fig
