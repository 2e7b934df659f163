"""What a result promises, over seeded random problems of every kind that
has broken it (contradictory and nested margins, bounds no weights can meet,
missing codes with binding bounds, plain feasible problems), for all ten
methods and bounds_mode 0, 1 and 2:

1. status 0 only when the returned weights' largest share error (shares
   among the valid codes of each margin) is within the caller's threshold
   and, with bounds_mode != 0, every weight is inside [min_weight, max_weight];
2. the weights sum to n in every status except 3;
3. every method of the Kullback-Leibler family returns the box-constrained
   KL point where it exists (newton_kl, which solves without the bounds, the
   unbounded one), with status 0;
4. shuffled rows and scaled weights give the same weights and status.

Whether a point exists is decided by linprog on the cell table; the points
are computed by a dual Newton method on the cells. Each test collects every
failing (seed, bounds_mode, settings) of its problem kind and method."""

import functools

import numpy as np
import pytest

import _tallowmere as tlm
from kl_projection import cells_of, valid_boxes_feasible
from reference import bounded_kl_dual, max_valid_share_error, random_survey

INF = float("inf")

METHODS = {"auto": 0, "oris": 1, "oris_soft": 8, "raking": 3, "newton_kl": 11, "logit": 10, "greg": 6,
           "greenkhorn": 9, "sinkhorn": 4, "chebyshev": 5}
# The methods whose answer is the point nearest the initial weights in
# Kullback-Leibler divergence; newton_kl solves without the bounds.
KL_FAMILY = ("auto", "oris", "oris_soft", "raking", "newton_kl", "greenkhorn", "sinkhorn")
UNBOUNDED_KL = ("newton_kl",)
MODES = (0, 1, 2)

# The caller's threshold: absolute_tol when set, else tol_abs (1e-6 by
# default). "tight" asks for the point itself.
SETTINGS = {
    "default": {},
    "absolute_tol": {"absolute_tol": 1e-9, "pct_tol": 0.0},
    "tight": {"tol_abs": 1e-10, "absolute_tol": 1e-10, "pct_tol": 0.0, "inner_max_iter": 20000,
              "outer_max_iter": 200},
}
SEEDS = range(24)
BOUND_SLACK = 1e-12


def threshold(settings):
    return settings["absolute_tol"] if settings.get("absolute_tol", 0.0) > 0 else settings.get("tol_abs", 1e-6)


class Problem:
    def __init__(self, w, codes, cats, targets, lo=0.0, hi=INF):
        self.w = np.asarray(w, dtype=float)
        self.codes = [np.asarray(c, dtype=np.int32) for c in codes]
        self.cats = [int(C) for C in cats]
        self.targets = [np.asarray(t, dtype=float) for t in targets]
        self.lo, self.hi = float(lo), float(hi)

    @property
    def data(self):
        return self.w, self.codes, self.cats, self.targets


# ------------------------------------------------------------ problems

def survey(rng, K=None):
    """Skewed weights, 1-3 margins of 2-4 categories, targets that need real
    adjustment (reference.random_survey)."""
    n = int(rng.integers(40, 200))
    K = K or int(rng.integers(1, 4))
    cats = tuple(int(c) for c in rng.integers(2, 5, K))
    return random_survey(n, cats, seed=int(rng.integers(2**31)), correlated=float(rng.uniform(0, 0.8)))


def with_missing(rng, codes, cats, rate):
    """Codes set to -1 at the given rate, every category keeping two valid codes."""
    out = []
    for c, C in zip(codes, cats):
        drop = rng.random(c.size) < rate
        for j in range(C):
            drop[np.flatnonzero(c == j)[:2]] = False
        out.append(np.where(drop, -1, c).astype(np.int32))
    return out


def cell_means(p, weights):
    cell, _, counts, _ = cells_of(p.w, p.codes)
    return np.bincount(cell, weights=weights) / counts


def plain(rng):
    return Problem(*survey(rng), 0.0, 5.0)


def missing_codes(rng):
    w, codes, cats, targets = survey(rng)
    return Problem(w, with_missing(rng, codes, cats, rng.uniform(0.03, 0.2)), cats, targets, 0.0, 5.0)


def contradictory(rng):
    """A second copy of a margin whose targets move 1e-4..1e-2 from one
    category to another."""
    w, codes, cats, targets = survey(rng)
    t = targets[0].copy()
    a, b = rng.choice(cats[0], 2, replace=False)
    delta = 10 ** rng.uniform(-4, -2)
    t[a] += delta
    t[b] -= delta
    return Problem(w, codes + [codes[0].copy()], cats + [cats[0]], targets + [t])


def nested(rng, gap):
    """Margin A = B // 2 (a coarsening of B's four categories) beside an
    independent margin; A's targets are the sums of B's, off by gap."""
    n = int(rng.integers(60, 200))
    B = rng.integers(0, 4, n).astype(np.int32)
    B[:4] = np.arange(4)
    other = rng.integers(0, 3, n).astype(np.int32)
    other[:3] = np.arange(3)
    t_B = np.bincount(B, minlength=4) / n * rng.uniform(0.7, 1.4, 4)
    t_B /= t_B.sum()
    t_A = np.array([t_B[0] + t_B[1] + gap, t_B[2] + t_B[3] - gap])
    t_o = np.bincount(other, minlength=3) / n * rng.uniform(0.8, 1.25, 3)
    return Problem(rng.lognormal(0, 0.5, n), [B // 2, B, other], [2, 4, 3], [t_A, t_B, t_o / t_o.sum()])


def nested_inconsistent(rng):
    return nested(rng, rng.choice([-1, 1]) * 10 ** rng.uniform(-4, -2))


def nested_consistent(rng):
    return nested(rng, 0.0)


def infeasible_bounds(rng):
    """Bounds around the mean weight that no cell masses can meet (linprog)."""
    while True:
        p = Problem(*survey(rng), rng.uniform(0.4, 0.9), rng.uniform(1.05, 1.6))
        if existence(p, bounded=True) is False:
            return p


def missing_binding(rng):
    """Missing codes and bounds inside the range of the unbounded point's
    cell-mean weights, that the cells can still meet (linprog)."""
    while True:
        w, codes, cats, targets = survey(rng)
        p = Problem(w, with_missing(rng, codes, cats, rng.uniform(0.05, 0.25)), cats, targets)
        mean = cell_means(p, bounded_kl_dual(*p.data, 0.0, INF))
        pull = rng.uniform(0.1, 0.5)
        p.lo = mean.min() + pull * (1 - mean.min())
        p.hi = mean.max() - pull * (mean.max() - 1)
        if existence(p, bounded=True):
            return p


PROBLEMS = {
    "plain": plain,
    "missing_codes": missing_codes,
    "contradictory": contradictory,
    "nested_inconsistent": nested_inconsistent,
    "nested_consistent": nested_consistent,
    "infeasible_bounds": infeasible_bounds,
    "missing_binding": missing_binding,
}


@functools.lru_cache(maxsize=None)
def problem(kind, seed):
    return PROBLEMS[kind](np.random.default_rng([seed, list(PROBLEMS).index(kind)]))


def existence(p, bounded):
    """Whether weights meeting every target exist, inside the cell boxes when
    bounded: True or False when linprog says so for the boxes narrowed and
    widened by 1e-6, None on the edge."""
    lo, hi = (p.lo, p.hi) if bounded else (0.0, INF)
    inner = valid_boxes_feasible(*p.data, lo + 1e-6 * max(lo, 1.0), hi * (1 - 1e-6))
    if inner:
        return True
    outer = valid_boxes_feasible(*p.data, lo * (1 - 1e-6), hi * (1 + 1e-6))
    return None if outer else False


@functools.lru_cache(maxsize=None)
def kl_point(kind, seed, bounded):
    """The KL point of the problem (inside its cell boxes when bounded), or
    None where no weights meet the targets."""
    p = problem(kind, seed)
    if not existence(p, bounded):
        return None
    return bounded_kl_dual(*p.data, *((p.lo, p.hi) if bounded else (0.0, INF)))


# ------------------------------------------------------------ runs

TRANSFORMS = {
    "given": lambda n, rng: (np.arange(n), 1.0),
    "shuffled": lambda n, rng: (rng.permutation(n), 1.0),
    "scaled": lambda n, rng: (np.arange(n), 3.0),
}


@functools.lru_cache(maxsize=None)
def run(kind, seed, method, mode, settings, transform="given"):
    p = problem(kind, seed)
    order, scale = TRANSFORMS[transform](p.w.size, np.random.default_rng(seed))
    params = dict(SETTINGS[settings], algorithm=METHODS[method],
                  bounds_mode=mode, min_weight=p.lo, max_weight=p.hi)
    status, out, res = tlm.calibrate(p.w.size, len(p.cats), p.w[order] * scale, [c[order] for c in p.codes],
                                     p.cats, p.targets, params)
    assert status == res["status"]
    inverse = np.argsort(order)
    return status, np.asarray(out)[inverse], res


def outside(p, out):
    """Weights (in units of the mean weight) outside the bounds."""
    v = out * out.size / out.sum()
    return np.count_nonzero((v < p.lo - BOUND_SLACK * max(1.0, abs(p.lo)))
                            | (v > p.hi + BOUND_SLACK * max(1.0, abs(p.hi))))


def each_run(kind, method, settings_names):
    for seed in SEEDS:
        for mode in MODES:
            for settings in settings_names:
                yield (f"seed={seed} mode={mode} {settings}", seed, mode, settings,
                       run(kind, seed, method, mode, settings))


def failed(failures):
    return f"{len(failures)} failing:\n  " + "\n  ".join(failures)


# ------------------------------------------------------------ properties

def converged_only_when_met(kind, method):
    failures = []
    for case, seed, mode, settings, (status, out, res) in each_run(kind, method, SETTINGS):
        p = problem(kind, seed)
        if status != 0:
            continue
        err = max_valid_share_error(out, *p.data[1:])
        limit = threshold(SETTINGS[settings])
        if not err <= limit * (1 + 1e-9) + 1e-13:
            failures.append(f"{case}: status 0 at share error {err:.2e} > {limit:.0e} ({res['message']})")
        if mode != 0 and outside(p, out):
            failures.append(f"{case}: status 0 with {outside(p, out)} weights outside "
                            f"[{p.lo:.4g}, {p.hi:.4g}] ({res['message']})")
    return failures


def weights_sum_to_n(kind, method):
    failures = []
    for case, _, _, _, (status, out, res) in each_run(kind, method, SETTINGS):
        if status != 3 and not abs(out.sum() - out.size) <= 1e-12 * out.size:
            failures.append(f"{case}: status {status}, weights sum {out.sum():.15g} for n={out.size}")
    return failures


def reaches_the_kl_point(kind, method):
    bounded = method not in UNBOUNDED_KL
    failures = []
    for case, seed, mode, _, (status, out, res) in each_run(kind, method, ("tight",)):
        p, point = problem(kind, seed), kl_point(kind, seed, bounded)
        if point is None:
            continue
        inside = outside(p, point) == 0
        # newton_kl's unbounded point is the answer only where it meets the bounds.
        if status != 0:
            if bounded or inside:
                failures.append(f"{case}: status {status} where the point exists ({res['message']})")
            continue
        cell, _, counts, _ = cells_of(p.w, p.codes)
        masses = np.bincount(cell, weights=out), np.bincount(cell, weights=point)
        gap = np.max(np.abs(masses[0] / masses[1] - 1))
        if mode == 0 or inside:
            # Inside a cell, bounds_mode 1/2 move weights off the point's ratio
            # only where the point's own weights cross a bound.
            gap = max(gap, np.max(np.abs(out / point - 1)))
        if not gap <= 1e-8:
            failures.append(f"{case}: status 0 but {gap:.1e} from the KL point "
                            f"(share error {max_valid_share_error(out, *p.data[1:]):.1e})")
    return failures


def order_and_scale_change_nothing(kind, method):
    failures = []
    for case, seed, mode, settings, (status, out, res) in each_run(kind, method, ("default",)):
        for transform in ("shuffled", "scaled"):
            status2, out2, res2 = run(kind, seed, method, mode, settings, transform)
            if status2 != status:
                failures.append(f"{case} {transform}: status {status2}, given {status} ({res2['message']})")
            elif status != 3:
                # In units of the mean weight: a total other than n is the
                # concern of test_weights_sum_to_n.
                a, b = out2 * out.size / out2.sum(), out * out.size / out.sum()
                gap = np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-3))
                if not gap <= 1e-9:
                    failures.append(f"{case} {transform}: weights move by {gap:.1e} (status {status})")
    return failures


# Each property, the methods it holds for, and its check over one kind.
PROPERTIES = {
    "status_0_only_when_the_targets_and_bounds_are_met": (METHODS, converged_only_when_met),
    "weights_sum_to_n": (METHODS, weights_sum_to_n),
    "the_kl_family_reaches_the_kl_point": (KL_FAMILY, reaches_the_kl_point),
    "shuffled_rows_and_scaled_weights_change_nothing": (METHODS, order_and_scale_change_nothing),
}


@pytest.mark.parametrize("prop, kind, method",
                         [(prop, kind, method) for prop, (methods, _) in PROPERTIES.items()
                          for kind in PROBLEMS for method in methods])
def test_property(prop, kind, method):
    failures = PROPERTIES[prop][1](kind, method)
    assert not failures, failed(failures)


# Which problems have weights meeting their targets (inside the boxes).
EXISTS = {"plain": True, "missing_codes": True, "contradictory": False, "nested_inconsistent": False,
          "nested_consistent": True, "infeasible_bounds": False, "missing_binding": True}


@pytest.mark.parametrize("kind", PROBLEMS)
def test_the_problem_kinds_are_what_they_say(kind):
    for seed in SEEDS:
        p = problem(kind, seed)
        assert existence(p, bounded=True) is EXISTS[kind], seed
        if EXISTS[kind]:
            # The references meet the targets, the bounded one inside the cell boxes.
            point = kl_point(kind, seed, True)
            assert max_valid_share_error(point, *p.data[1:]) < 1e-10, seed
            mean = cell_means(p, point)
            assert p.lo * (1 - 1e-9) <= mean.min() and mean.max() <= p.hi * (1 + 1e-9), seed
        if kind == "missing_binding":
            # The bounds bind: the box point is not the unbounded one.
            assert np.max(np.abs(kl_point(kind, seed, True) / kl_point(kind, seed, False) - 1)) > 1e-3
            assert min(np.count_nonzero(c < 0) for c in p.codes) > 0 or len(p.codes) == 0


# ------------------------------------------------------------ a fixture

def missing_code_fixture():
    """n = 6, one margin [0, 0, 1, 1, 1, -1] with targets [0.5, 0.5], equal
    weights, bounds [0.5, 1.22]. Unbounded, the KL point puts 1.2458 on
    category 0; capped, category 0 holds 2 x 1.22, category 1 the same mass
    over three, and the respondent without a code the remaining 6 - 4 x 1.22."""
    p = Problem(np.ones(6), [[0, 0, 1, 1, 1, -1]], [2], [[0.5, 0.5]], 0.5, 1.22)
    point = np.array([1.22, 1.22, 2.44 / 3, 2.44 / 3, 2.44 / 3, 6 - 4 * 1.22])
    return p, point


@pytest.mark.parametrize("settings", ["default", "tight"])
@pytest.mark.parametrize("method", METHODS)
def test_missing_code_with_a_binding_cap(method, settings):
    p, point = missing_code_fixture()
    assert max_valid_share_error(point, *p.data[1:]) < 1e-15 and outside(p, point) == 0
    params = dict(SETTINGS[settings], algorithm=METHODS[method], bounds_mode=1, min_weight=p.lo, max_weight=p.hi)
    status, out, res = tlm.calibrate(6, 1, p.w, p.codes, p.cats, p.targets, params)
    out = np.asarray(out)
    assert out.sum() == pytest.approx(6, rel=1e-12), res["message"]
    if method in UNBOUNDED_KL:
        # Its point puts 1.2458 on category 0, above the cap.
        assert status != 0, res["message"]
        return
    assert status == 0, res["message"]
    assert max_valid_share_error(out, *p.data[1:]) <= threshold(SETTINGS[settings]) and outside(p, out) == 0
    if method in KL_FAMILY and settings == "tight":
        np.testing.assert_allclose(out, point, rtol=1e-8, err_msg=res["message"])
