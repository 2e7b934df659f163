"""Calibration by R survey's g-functions, solved here with a plain Newton
method on the calibration equations X'(d g(X lambda)) = T: X holds a column
of ones, the dummies of every category but the first of each margin and the
numeric columns; T the population totals. g is R's linear (1 + u), raking
(exp u) or logit function on (L, U), the first two clipped into [L, U] when
bounds are given (R's truncated forms). Written from the equations alone."""

import numpy as np


def design_matrix(codes, cat_counts, numeric):
    """Ones, the category dummies (categories 1.. of each margin) and the numeric columns."""
    n = len(codes[0]) if codes else len(numeric[0])
    cols = [np.ones(n)]
    for c, C in zip(codes, cat_counts):
        for j in range(1, C):
            cols.append((c == j).astype(float))
    cols += [np.asarray(x, dtype=float) for x in numeric]
    return np.column_stack(cols)


def population_totals(N, shares, numeric_totals):
    """T for design_matrix: N, N times each share of categories 1.., the numeric totals."""
    T = [N]
    for s in shares:
        T += [N * v for v in s[1:]]
    return np.array(T + list(numeric_totals), dtype=float)


def g_function(kind, u, L, U):
    """g and dg/du of R's calibration functions."""
    if kind == "linear":
        g = 1.0 + u
        dg = np.ones_like(u)
    elif kind == "raking":
        with np.errstate(over="ignore"):
            g = np.exp(u)
        dg = g.copy()
    elif kind == "logit":
        A = (U - L) / ((1 - L) * (U - 1))
        e = np.exp(A * u)
        g = (L * (U - 1) + U * (1 - L) * e) / (U - 1 + (1 - L) * e)
        dg = g_logit_derivative(u, L, U, A)
        return g, dg
    else:
        raise ValueError(kind)
    if np.isfinite(L) or np.isfinite(U):
        clipped = (g < L) | (g > U)
        g = np.clip(g, L, U)
        dg = np.where(clipped, 0.0, dg)
    return g, dg


def g_logit_derivative(u, L, U, A):
    e = np.exp(A * u)
    num = U * (1 - L) * e * A * (U - 1 + (1 - L) * e) - (L * (U - 1) + U * (1 - L) * e) * (1 - L) * e * A
    return num / (U - 1 + (1 - L) * e) ** 2


def calibrate_equations(d, X, T, kind, L=-np.inf, U=np.inf, iterations=200, tol=1e-13):
    """The weights d * g(X lambda) that solve X'(d g) = T, by Newton's method
    with step halving on the residual's norm; None when it does not get there."""
    lam = np.zeros(X.shape[1])
    scale = np.abs(T) + 1.0

    def residual(lam):
        g, dg = g_function(kind, X @ lam, L, U)
        return T - X.T @ (d * g), g, dg

    r, g, dg = residual(lam)
    for _ in range(iterations):
        if np.max(np.abs(r) / scale) < tol:
            return d * g
        J = X.T @ (X * (d * dg)[:, None])
        step = np.linalg.lstsq(J, r, rcond=None)[0]
        t = 1.0
        for _ in range(60):
            r_new, g_new, dg_new = residual(lam + t * step)
            if np.linalg.norm(r_new / scale) < np.linalg.norm(r / scale):
                break
            t *= 0.5
        else:
            return None
        lam = lam + t * step
        r, g, dg = r_new, g_new, dg_new
    return d * g if np.max(np.abs(r) / scale) < tol else None


def feasible_in_box(d, X, T, L, U):
    """Whether some g in [L, U] solves X'(d g) = T (SciPy's HiGHS on the
    linear programme of that feasibility, relative to the size of T)."""
    from scipy.optimize import linprog

    scale = np.abs(T) + 1.0
    A = (X * d[:, None]).T / scale[:, None]
    res = linprog(np.zeros(X.shape[0]), A_eq=A, b_eq=T / scale, bounds=[(L, U)] * X.shape[0],
                  method="highs")
    return res.status == 0
