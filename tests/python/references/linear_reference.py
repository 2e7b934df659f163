"""Independent references for the linear family (greg, logit), in NumPy.

Targets are shares among the observations with a valid code in a margin: the
constraint of category j of margin k has 1 for the observations in j and
-t_kj for every observation valid in k (0 for a missing code); one more row
holds the total at n. Weights are compared in units of the mean weight (the
initial weights rescaled to total n)."""

import numpy as np


def constraint_matrix(codes, cats, targets):
    """n x (S + 1) constraint rows of the observations and the right-hand side."""
    n = codes[0].size
    cols = []
    for c, C, t in zip(codes, cats, targets):
        t = np.asarray(t, dtype=float)
        t = t / t.sum()
        valid = (c >= 0).astype(float)
        for j in range(C):
            cols.append((c == j).astype(float) - t[j] * valid)
    cols.append(np.ones(n))
    Z = np.column_stack(cols)
    b = np.zeros(Z.shape[1])
    b[-1] = n
    return Z, b


def unit_weights(w):
    w = np.asarray(w, dtype=float)
    return w * (w.size / w.sum())


def greg_closed_form(w, codes, cats, targets):
    """w_i = d_i (1 + z_i' lambda), lambda from the normal equations."""
    d = unit_weights(w)
    Z, b = constraint_matrix(codes, cats, targets)
    A = Z.T @ (d[:, None] * Z)
    lam = np.linalg.lstsq(A, b - Z.T @ d, rcond=1e-13)[0]
    return d * (1.0 + Z @ lam)


def cells(codes):
    """Cell index of every observation (distinct code combinations)."""
    keys, inv = np.unique(np.column_stack(codes), axis=0, return_inverse=True)
    return keys, inv.ravel()


def valid_shares(w, codes, cats):
    out = []
    for c, C in zip(codes, cats):
        valid = c >= 0
        out.append(np.bincount(c[valid], weights=w[valid], minlength=C) / w[valid].sum())
    return out


def valid_share_error(w, codes, cats, targets):
    return max(np.max(np.abs(s - t)) for s, t in zip(valid_shares(w, codes, cats), targets))


def logit_reference(w, codes, cats, targets, lo, hi, centred=True, tol=1e-13):
    """Solves the calibration equations in the logistic family on cells,
    w_c = L_c + (U_c - L_c) sigma(eta0_c + z_c' lambda), by a damped Newton
    loop with least-squares steps. centred: eta0_c = logit of the cell's
    initial position in its box (kept 1e-6 inside it); else 0."""
    d = unit_weights(w)
    n = d.size
    _, inv = cells(codes)
    M = inv.max() + 1
    X = np.bincount(inv, weights=d, minlength=M)
    count = np.bincount(inv, minlength=M).astype(float)
    L, U = lo * count, hi * count
    Z_obs, b = constraint_matrix(codes, cats, targets)
    first = np.zeros(M, dtype=int)
    first[inv[::-1]] = np.arange(n)[::-1]
    Z = Z_obs[first]
    eta0 = np.zeros(M)
    if centred:
        p = np.clip((X - L) / (U - L), 1e-6, 1 - 1e-6)
        eta0 = np.log(p / (1 - p))

    def masses(lam):
        s = 1.0 / (1.0 + np.exp(-(eta0 + Z @ lam)))
        return L + (U - L) * s, (U - L) * s * (1 - s)

    lam = np.zeros(Z.shape[1])
    for _ in range(200):
        x, dx = masses(lam)
        F = b - Z.T @ x
        if np.max(np.abs(F)) < tol * n:
            break
        J = Z.T @ (dx[:, None] * Z)
        step = np.linalg.lstsq(J, F, rcond=1e-13)[0]
        a = 1.0
        while a > 1e-8:
            F_t = b - Z.T @ masses(lam + a * step)[0]
            if np.linalg.norm(F_t) < np.linalg.norm(F):
                break
            a *= 0.5
        lam = lam + a * step
    else:
        raise AssertionError("reference logit Newton did not converge")
    x, _ = masses(lam)
    return d * (x / X)[inv]
