"""Calibration on a model matrix in NumPy, the judge's yardstick for the
benchmarks with numeric totals.

Solves the calibration equations X'(d * g(X lam)) = T by damped Newton, with
the g-functions survey statisticians use (Deville and Saerndal's distances):

  linear   g(u) = 1 + u
  raking   g(u) = exp(u)
  logit    g(u) = L + (U - L) * sigmoid(A u + log((1 - L) / (U - 1))),
           A = (U - L) / ((1 - L) (U - 1)); g(0) = 1, L < g < U

and, for linear and raking with finite bounds [L, U], g clipped into them
(the truncated forms). g is nondecreasing, so the equations are the gradient
of a convex function of lam and Newton with backtracking on the residual
finds the root when the totals are reachable.
"""

import numpy as np


def model_matrix(codes, cat_counts, xs):
    """Intercept, one indicator per category but the first of every margin,
    then the numeric columns: the columns of R's model.matrix(~ m0 + ... + x0 + ...)."""
    n = codes[0].size
    cols = [np.ones(n)]
    for c, C in zip(codes, cat_counts):
        for j in range(1, C):
            cols.append((c == j).astype(np.float64))
    cols.extend(np.asarray(x, dtype=np.float64) for x in xs)
    return np.column_stack(cols)


def _g(distance, u, bounds):
    lo, hi = bounds
    if distance == "linear":
        g = 1.0 + u
        dg = np.ones_like(u)
    elif distance == "raking":
        g = np.exp(np.minimum(u, 700.0))
        dg = g.copy()
    elif distance == "logit":
        if not (lo < 1.0 < hi and np.isfinite(hi)):
            raise ValueError("logit needs bounds L < 1 < U, both finite")
        A = (hi - lo) / ((1.0 - lo) * (hi - 1.0))
        s = 0.5 * (1.0 + np.tanh(0.5 * (A * u + np.log((1.0 - lo) / (hi - 1.0)))))
        return lo + (hi - lo) * s, (hi - lo) * A * s * (1.0 - s)
    else:
        raise ValueError(f"unknown distance {distance!r}")
    if lo > -np.inf or hi < np.inf:
        out = (g < lo) | (g > hi)
        g = np.clip(g, lo, hi)
        dg[out] = 0.0
    return g, dg


def calibrate_g(X, d, totals, distance, bounds=(-np.inf, np.inf), tol=1e-12, max_iter=200):
    """g with X'(d g) = totals; returns (g, info) with info["residual"] the
    largest |X'(d g) - T| / max(|T|, 1) and info["iterations"]."""
    totals = np.asarray(totals, dtype=np.float64)
    scale = np.maximum(np.abs(totals), 1.0)
    Xs = X / scale            # each equation in units of its total
    Ts = totals / scale
    lam = np.zeros(X.shape[1])

    def residual(lam):
        g, dg = _g(distance, Xs @ lam, bounds)
        return g, dg, Xs.T @ (d * g) - Ts

    g, dg, r = residual(lam)
    it = 0
    for it in range(1, max_iter + 1):
        if np.max(np.abs(r)) < tol:
            break
        H = Xs.T @ (Xs * (d * dg)[:, None])
        H[np.diag_indices_from(H)] += 1e-14 * max(np.trace(H), 1e-300)
        step = np.linalg.lstsq(H, -r, rcond=None)[0]
        t, norm0 = 1.0, np.linalg.norm(r)
        while True:
            g_new, dg_new, r_new = residual(lam + t * step)
            if np.all(np.isfinite(r_new)) and (np.linalg.norm(r_new) < norm0 or t < 1e-10):
                break
            t *= 0.5
        lam, g, dg, r = lam + t * step, g_new, dg_new, r_new
    return g, {"residual": float(np.max(np.abs(r))), "iterations": it}
