"""Independent references for the scaling methods, written in NumPy/SciPy on
the cells of a problem: the Kullback-Leibler projection with missing codes
(cyclic exact projections, -1 left out of its margin, from reference.py) and
the bounded point x_c = clip(X_c exp(sum of category multipliers), L_c, U_c)
by block coordinate ascent on the dual, and the feasibility of cell boxes by
linprog."""

import numpy as np
from scipy.optimize import brentq, linprog

# The projection with missing codes and its share error are the package-wide
# references; the scaling tests know them by these names.
from reference import kl_projection_cyclic as exact_projection_ipf  # noqa: F401
from reference import max_valid_share_error as valid_share_error  # noqa: F401


def cells_of(w, codes):
    """Cell index of every observation, the cells' codes (K x M), counts and
    initial masses scaled to total n."""
    keys = np.stack(codes, axis=1)
    uniq, cell = np.unique(keys, axis=0, return_inverse=True)
    cell = cell.ravel()
    counts = np.bincount(cell)
    X = np.bincount(cell, weights=w)
    X *= len(w) / X.sum()
    return cell, uniq.T, counts, X


def bounded_reference(w0, codes, cat_counts, targets, min_weight, max_weight, tol=1e-13,
                      max_sweeps=20000):
    """Observation weights of the bounded KL point on the cells,
    x = clip(X exp(A' lam), L, U), by coordinate ascent on the dual: one row
    per category (1 on its cells, -t_kj on every cell valid in margin k, so
    the target is a share among the valid cells) and one row of ones for the
    total n; for each row in turn the multiplier that zeroes its residual (a
    root of a monotone function of one variable). Each weight then takes its
    cell's mass ratio."""
    n = len(w0)
    cell, cc, counts, X = cells_of(np.asarray(w0, float), codes)
    L = min_weight * counts
    U = max_weight * counts
    rows, rhs = [], []
    for k, C in enumerate(cat_counts):
        valid = (cc[k] >= 0).astype(float)
        for j in range(C):
            rows.append((cc[k] == j) - targets[k][j] * valid)
            rhs.append(0.0)
    rows.append(np.ones(len(X)))
    rhs.append(float(n))
    A = np.array(rows)
    lam = np.zeros(len(rows))
    for _ in range(max_sweeps):
        for r in range(len(rows)):
            a = A[r]
            idx = np.flatnonzero(a)
            base = X[idx] * np.exp(lam @ A[:, idx])
            g = lambda d: a[idx] @ np.clip(base * np.exp(d * a[idx]), L[idx], U[idx]) - rhs[r]
            lam[r] += brentq(g, -80.0, 80.0, xtol=1e-15, rtol=1e-15, maxiter=500)
        x = np.clip(X * np.exp(lam @ A), L, U)
        if np.max(np.abs(A @ x - rhs)) < tol * n:
            ratio = x / X
            return np.asarray(w0, float) * (n / np.sum(w0)) * ratio[cell]
    raise AssertionError("bounded reference did not converge")


def boxes_feasible(w0, codes, cat_counts, targets, min_weight, max_weight):
    """True when cell masses inside [L_c, U_c] can meet every target (linprog)."""
    n = len(w0)
    _, cc, counts, _ = cells_of(np.asarray(w0, float), codes)
    rows, rhs = [], []
    for k, C in enumerate(cat_counts):
        for j in range(C):
            rows.append((cc[k] == j).astype(float))
            rhs.append(targets[k][j] * n)
    res = linprog(np.zeros(len(counts)), A_eq=np.array(rows), b_eq=np.array(rhs),
                  bounds=list(zip(min_weight * counts, max_weight * counts)), method="highs")
    return res.status == 0


def valid_boxes_feasible(w0, codes, cat_counts, targets, min_weight, max_weight):
    """True when cell masses x_c inside [L_c, U_c] with total n can meet every
    target as a share among the cells valid in its margin (linprog): rows
    sum_{c in j} x_c - t_kj sum_{c valid in k} x_c = 0 and sum_c x_c = n. An
    infinite max_weight leaves the masses unbounded above."""
    n = len(w0)
    _, cc, counts, _ = cells_of(np.asarray(w0, float), codes)
    rows = [np.ones(len(counts))]
    rhs = [float(n)]
    for k, C in enumerate(cat_counts):
        valid = (cc[k] >= 0).astype(float)
        for j in range(C):
            rows.append((cc[k] == j) - targets[k][j] * valid)
            rhs.append(0.0)
    upper = [None if not np.isfinite(max_weight) else max_weight * m for m in counts]
    res = linprog(np.zeros(len(counts)), A_eq=np.array(rows), b_eq=np.array(rhs),
                  bounds=list(zip(min_weight * counts, upper)), method="highs")
    return res.status == 0
