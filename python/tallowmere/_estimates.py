"""Means, totals and proportions under the calibrated weights, with their
standard errors: `Result.mean(y)` and `Result.total(y)`.

The standard error is the linearisation one of R survey's svymean and
svytotal on a calibrate()d design: the estimate's linearised values (w_i y_i
for a total, w_i (y_i - mean) / sum(w) for a mean, 0 outside a domain),
made residuals of the calibration's auxiliaries (see _linearise), and their
between-PSU variance within strata with the finite population correction
(see _design). With calibrated replicate weights (replicates=) it comes from
them instead: sqrt(scale * sum_r rscale_r (theta_r - theta_bar)^2), theta_bar
the replicates' mean, or the full-sample estimate with mse=True.

The design effect is the variance over the one of a simple random sample of
the same size: the weighted variance of y (with n / (n - 1)) over n (times
N^2 for a total, N the weights' total), and by default times 1 - n / N, a
sample without replacement from a population of N, as svymean(...,
deff=TRUE). In a domain, n and N are the domain's respondents and weights'
total. That comparison holds only for weights that add up to the population
(inverse inclusion probabilities): with weights rescaled to a smaller total
1 - n / N shrinks and the design effect grows without bound, and where N is
at most n (to rounding) it has no value (NaN, with a CalibrationWarning, as
R gives NA below n).
deff="replace" compares with a sample with replacement (no 1 - n / N, the
square of Kish's deft), which does not depend on the weights' scale, as
svymean(..., deff="replace")."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from statistics import NormalDist
from typing import Any

import numpy as np

from ._checks import aligned, suggest
from ._columns import Table, factorize, frame_of
from ._errors import CalibrationInputError, CalibrationWarning
from ._numeric import is_numeric_column


def _z(level: float) -> float:
    if not 0.0 < level < 1.0:
        raise ValueError(f"level must be between 0 and 1, got {level!r}")
    return NormalDist().inv_cdf(0.5 + level / 2.0)


@dataclass(frozen=True)
class Estimate:
    """An estimate under the calibrated weights with its standard error.

    estimate  the weighted mean, proportion or total
    se        its standard error under the design and the calibration
    deff      its design effect against simple random sampling of the same size
              (without replacement, or with it for deff="replace")
    kind      "mean" or "total"; `of` names what was estimated"""

    kind: str
    of: str
    estimate: float
    se: float
    deff: float
    n: int

    def ci(self, level: float = 0.95) -> "tuple[float, float]":
        """The normal confidence interval at `level`."""
        h = _z(level) * self.se
        return (self.estimate - h, self.estimate + h)

    def __repr__(self) -> str:
        lo, hi = self.ci()
        return (f"<tallowmere.Estimate {self.kind} of {self.of}: {self.estimate:.6g} (SE {self.se:.4g}, "
                f"95% CI {lo:.6g} to {hi:.6g}, deff {self.deff:.4g}, n = {self.n})>")

    def _repr_html_(self) -> str:
        from ._html import estimate_html

        return estimate_html(self)


class Outcome:
    """What is estimated: one numeric column, or the indicators of the
    categories of a category column, with the respondents who have a value."""

    def __init__(self, name: str, columns: np.ndarray, labels: "list | None", valid: np.ndarray):
        self.name = name
        self.columns = columns  # n x m
        self.labels = labels  # the categories, None for a numeric y
        self.valid = valid


def _sorted_labels(codes: np.ndarray, labels: list, values: Any) -> "tuple[np.ndarray, list]":
    """The categories in their order (a categorical's, else sorted where they sort)."""
    dtype = getattr(values, "dtype", None)
    if type(dtype).__name__ in ("CategoricalDtype", "Categorical", "Enum"):
        return codes, labels
    try:
        order = sorted(range(len(labels)), key=lambda j: labels[j])
    except TypeError:
        return codes, labels
    rank = np.empty(len(labels) + 1, dtype=np.int64)
    rank[np.array(order, dtype=np.int64)] = np.arange(len(labels))
    rank[-1] = -1
    return rank[codes], [labels[j] for j in order]


def outcome_of(table: Table, y: Any, n: int, na_rm: bool) -> Outcome:
    if isinstance(y, str):
        if not table.has(y):
            raise CalibrationInputError(f"the column {y!r} is not in the data" + suggest(y, table.names))
        values, name = table.column(y), y
    else:
        values, name = aligned(table, y, "y"), "y"
    if len(values) != n:
        raise CalibrationInputError(f"y has {len(values)} values for {n} respondents")
    if is_numeric_column(values):
        from ._columns import as_float_array
        x = as_float_array(values).reshape(-1)
        valid = np.isfinite(x)
        columns = np.where(valid, x, 0.0)[:, None]
        labels = None
    else:
        codes, labels = factorize(values)
        codes, labels = _sorted_labels(np.asarray(codes, dtype=np.int64), list(labels), values)
        valid = codes >= 0
        present = np.bincount(codes[valid], minlength=len(labels)) > 0
        keep = np.flatnonzero(present)
        remap = np.full(len(labels), -1, dtype=np.int64)
        remap[keep] = np.arange(keep.size)
        codes = np.where(valid, remap[np.maximum(codes, 0)], -1)
        labels = [labels[j] for j in keep]
        columns = (codes[:, None] == np.arange(len(labels))[None, :]).astype(np.float64)
    missing = int((~valid).sum())
    if missing and not na_rm:
        raise CalibrationInputError(
            f"{name} has {missing} missing values (first at row {int(np.argmax(~valid))}); pass na_rm=True "
            "to estimate over the respondents with a value")
    return Outcome(str(name), columns, labels, valid)


def domains_of(table: Table, by: Any) -> "tuple[np.ndarray, list]":
    if not isinstance(by, str):
        raise TypeError(f"by must be the name of a column, got {by!r}")
    if not table.has(by):
        raise CalibrationInputError(f"the column {by!r} is not in the data" + suggest(by, table.names))
    values = table.column(by)
    codes, labels = factorize(values)
    codes, labels = _sorted_labels(np.asarray(codes, dtype=np.int64), list(labels), values)
    return codes, labels


def replicate_variance(rep, kind: str, outcome: Outcome, domain_codes: np.ndarray, G: int,
                       full: np.ndarray) -> np.ndarray:
    """scale * sum_r rscale_r (theta_r - centre)^2 for every (domain,
    category): theta_r the estimate under the calibrated replicate r, the
    centre their mean, or the full-sample estimate with mse=True (R
    survey's svrepdesign variance)."""
    V = np.asarray(rep.values, dtype=np.float64)  # n x R
    R = V.shape[1]
    scale = 1.0 if rep.scale is None else float(rep.scale)
    rscales = np.ones(R) if rep.rscales is None else np.asarray(rep.rscales, dtype=np.float64)
    m = outcome.columns.shape[1]
    out = np.empty(G * m)
    for gi in range(G):
        inside = ((domain_codes == gi) & outcome.valid).astype(np.float64)
        mass = V.T @ inside
        for j in range(m):
            c = gi * m + j
            theta = V.T @ (inside * outcome.columns[:, j])
            if kind == "mean":
                with np.errstate(divide="ignore", invalid="ignore"):
                    theta = theta / mass
            centre = full[c] if rep.mse else float(theta.mean())
            out[c] = scale * float(np.dot(rscales, (theta - centre) ** 2))
    return out


def warn_failed(rep) -> None:
    """A CalibrationWarning when replicates that were not calibrated enter a
    standard error (their weights are what their solve returned, not
    calibrated ones), naming them."""
    if not rep.failed:
        return
    shown = ", ".join(f"{rep.names[r]!r} ({rep.statuses[r]})" for r in rep.failed[:5])
    more = f" and {len(rep.failed) - 5} more" if len(rep.failed) > 5 else ""
    warnings.warn(f"the standard error uses {len(rep.failed)} of {len(rep.names)} replicate weights that were "
                  f"not calibrated: {shown}{more}", CalibrationWarning, stacklevel=4)


# Weights that total the respondents to this share (rescaled to a mean of 1,
# to rounding) describe no population larger than the sample.
SAMPLE_ROUNDING = 1e-9


def replacement_of(deff: Any) -> bool:
    """True for deff="replace" (against sampling with replacement), False
    for deff=True (without replacement, the default)."""
    if deff is True:
        return False
    if isinstance(deff, str) and deff == "replace":
        return True
    raise ValueError(f"deff must be True (against simple random sampling without replacement) or 'replace' "
                     f"(with replacement), got {deff!r}")


def srs_variance(kind: str, var_y: float, nd: int, Wd: float, replace: bool) -> float:
    """The variance of the estimate under simple random sampling of nd
    respondents (var_y the weighted variance of y with nd / (nd - 1)): with
    replacement, or without from a population of Wd (NaN when Wd is at
    most nd)."""
    if nd < 2:
        return math.nan
    v = var_y / nd * (Wd * Wd if kind == "total" else 1.0)
    if replace:
        return v
    return v * (1.0 - nd / Wd) if Wd > nd * (1.0 + SAMPLE_ROUNDING) else math.nan


def warn_small_population(short: "list[tuple[Any, float, int]]", by: Any) -> None:
    """A CalibrationWarning naming the domains whose weights total no more
    than their respondents, where the design effect without replacement has
    no value."""
    if not short:
        return
    def where(label):
        return "the sample" if by is None else f"{by} = {label!r}"
    shown = "; ".join(f"{where(label)}: weights total {W:.6g} for {nd} respondents" for label, W, nd in short[:3])
    more = f" and {len(short) - 3} more" if len(short) > 3 else ""
    warnings.warn(f"the design effect is NaN where the weights total no more than the respondents ({shown}{more}): "
                  "against sampling without replacement it needs weights that add up to the population; "
                  "are they rescaled? deff='replace' compares with sampling with replacement",
                  CalibrationWarning, stacklevel=4)


def estimates(result, kind: str, y: Any, by: Any = None, na_rm: bool = False, level: float = 0.95,
              as_columns: bool = False, deff: Any = True):
    """Result.mean and Result.total; as_columns gives the table as a dict of
    lists whatever the estimate (the command line prints it)."""
    replace = replacement_of(deff)
    table = result._table
    n = result.n
    w = np.asarray(result._values, dtype=np.float64)
    d = np.asarray(result._initial, dtype=np.float64)
    outcome = outcome_of(table, y, n, na_rm)
    if by is None:
        domain_codes, domain_labels = np.zeros(n, dtype=np.int64), [None]
    else:
        domain_codes, domain_labels = domains_of(table, by)
    m = outcome.columns.shape[1]
    G = len(domain_labels)
    # The linearised values, one column per (domain, category).
    X = np.zeros((n, G * m))
    est = np.empty(G * m)
    srs = np.empty(G * m)
    counts = np.empty(G * m, dtype=np.int64)
    short: "list[tuple[Any, float, int]]" = []
    for gi in range(G):
        inside = (domain_codes == gi) & outcome.valid
        wd = np.where(inside, w, 0.0)
        Wd = float(wd.sum())
        nd = int(np.count_nonzero(wd))
        if not replace and 1 < nd and not Wd > nd * (1.0 + SAMPLE_ROUNDING):
            short.append((domain_labels[gi], Wd, nd))
        for j in range(m):
            c = gi * m + j
            yj = outcome.columns[:, j]
            mean = float(np.dot(wd, yj)) / Wd if Wd > 0 else math.nan
            if kind == "mean":
                X[:, c] = wd * (yj - mean) / Wd if Wd > 0 else 0.0
                est[c] = mean
            else:
                X[:, c] = wd * yj
                est[c] = float(np.dot(wd, yj))
            var_y = float(np.dot(wd, (yj - mean) ** 2)) / Wd * nd / (nd - 1) if nd > 1 else math.nan
            srs[c] = srs_variance(kind, var_y, nd, Wd, replace)
            counts[c] = nd
    warn_small_population(short, by)
    if result.replicates is not None:
        warn_failed(result.replicates)
        var = replicate_variance(result.replicates, kind, outcome, domain_codes, G, est)
    else:
        g = np.divide(w, d, out=np.zeros_like(w), where=d > 0)
        z = result._auxiliaries().residuals(X, g)
        var = np.atleast_1d(result.design.variance(z))
    se = np.sqrt(np.maximum(var, 0.0))
    with np.errstate(divide="ignore", invalid="ignore"):
        effect = var / srs
    if by is None and outcome.labels is None and not as_columns:
        return Estimate(kind, outcome.name, float(est[0]), float(se[0]), float(effect[0]), int(counts[0]))
    zq = _z(level)
    cols: dict = {}
    if by is not None:
        cols[by] = [lab for lab in domain_labels for _ in range(m)]
    if outcome.labels is not None:
        cols[outcome.name if outcome.name != by else f"{outcome.name} category"] = list(outcome.labels) * G
    pct = f"{100 * level:g}"
    cols.update({kind if outcome.labels is None or kind == "total" else "proportion": est.tolist(),
                 "se": se.tolist(), f"ci_low_{pct}": (est - zq * se).tolist(),
                 f"ci_high_{pct}": (est + zq * se).tolist(), "deff": effect.tolist(),
                 "respondents": counts.tolist()})
    if as_columns:
        return cols
    return frame_of(cols, result._backend)


def design_effects_before(result) -> "list[tuple[str, float]]":
    """The design-based design effects of the design itself: the mean of
    each numeric auxiliary, or (without one) the share of each category of
    the category margins, under the initial weights and the design alone,
    against simple random sampling of the same size (as svymean(...,
    deff=TRUE) on the design before calibrate). After the calibration these
    estimates are fixed by it and have no variance, so they describe the
    design, not an outcome."""
    d = np.asarray(result._initial, dtype=np.float64)
    design = result.design
    columns: "list[tuple[str, np.ndarray, np.ndarray]]" = []
    numeric = result._numeric
    if numeric is not None and len(numeric):
        everyone = np.ones(d.size, dtype=bool)
        columns = [(f"mean of {name}", np.asarray(x, dtype=np.float64), everyone)
                   for name, x in zip(numeric.names, numeric.columns)]
    else:
        from ._joint import label_text, margin_text
        for name, labels, enc in zip(result._margins.names, result._margins.labels, result._encoded):
            codes = np.asarray(enc.codes)
            for j, label in enumerate(labels):
                columns.append((f"{margin_text(name)} = {label_text(name, label)}", (codes == j).astype(np.float64),
                                codes >= 0))
    out = []
    for label, y, inside in columns:
        wd = np.where(inside, d, 0.0)
        W = float(wd.sum())
        nd = int(np.count_nonzero(wd))
        if not W > 0 or nd < 2:
            continue
        mean = float(np.dot(wd, y)) / W
        var = float(design.variance(wd * (y - mean) / W))
        s2 = float(np.dot(wd, (y - mean) ** 2)) / W * nd / (nd - 1)
        srs = srs_variance("mean", s2, nd, W, replace=False)
        out.append((label, var / srs if srs > 0 else math.nan))
    return out
