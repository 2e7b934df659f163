"""Independent reference computations for the tests: plain NumPy loops over
observations, written without reference to the library's code."""

import numpy as np


def shares(w, codes, cat_counts):
    """Weighted share of every category of every margin among the observations
    with a valid code in that margin (a missing code, -1, takes no part)."""
    out = []
    for c, C in zip(codes, cat_counts):
        valid = c >= 0
        tot = np.bincount(c[valid], weights=w[valid], minlength=C)
        V = tot.sum()
        out.append(tot / V if V != 0 else np.zeros(C))
    return out


def max_share_error(w, codes, cat_counts, targets):
    return max(np.max(np.abs(s - t)) for s, t in zip(shares(w, codes, cat_counts), targets))


def all_metrics(w, codes, cat_counts, targets):
    """max_error, mean_error, kl, chi2 and grake_norm of weights w, shares
    among the valid observations of each margin."""
    maxes, kls, chi2, grake = [], [], 0.0, 0.0
    for c, C, t in zip(codes, cat_counts, targets):
        t = np.asarray(t, dtype=float)
        valid = c >= 0
        T = np.bincount(c[valid], weights=w[valid], minlength=C)
        V = T.sum()
        s = T / V if V != 0 else np.zeros(C)
        maxes.append(np.max(np.abs(s - t)))
        pos = t > 0
        kls.append(np.sum(t[pos] * np.log((t[pos] + 1e-10) / (s[pos] + 1e-10))))
        E = V * t
        big = E > 1e-10
        chi2 += np.sum((T[big] - E[big]) ** 2 / E[big])
        grake = max(grake, np.max(np.abs(T - E) / (np.abs(E) + 1)))
    return {"max_error": max(maxes), "mean_error": float(np.mean(maxes)), "kl": max(kls),
            "chi2": chi2, "grake_norm": grake}


def _project_margin(w, c, C, t):
    """Exact KL projection of w onto one margin's constraints T_j = t_j V:
    category j is multiplied by kappa t_j / T_j with kappa the t-weighted
    geometric mean of T_j / t_j; observations missing in the margin stay."""
    valid = c >= 0
    tot = np.bincount(c[valid], weights=w[valid], minlength=C)
    if valid.all():
        # Plain IPF step (the same point; kept in its classical form).
        factor = np.where(tot > 0, t * w.sum() / np.where(tot > 0, tot, 1.0), 1.0)
        return w * factor[c]
    pos = (t > 0) & (tot > 0)
    log_kappa = np.sum(t[pos] * np.log(tot[pos] / t[pos]))
    factor = np.where(tot > 0, np.exp(log_kappa) * t / np.where(tot > 0, tot, 1.0), 1.0)
    out = w.copy()
    out[valid] = w[valid] * factor[c[valid]]
    return out


def ipf_fixed_point(w0, codes, cat_counts, targets, tol=1e-14, max_sweeps=200000):
    """Cyclic exact per-margin KL projections over observations until every
    share (among the valid observations of its margin) is within tol of its
    target; weights rescaled to sum n. Without missing codes: plain IPF."""
    w = np.asarray(w0, dtype=float).copy()
    n = w.size
    for _ in range(max_sweeps):
        for c, C, t in zip(codes, cat_counts, targets):
            w = _project_margin(w, c, C, np.asarray(t, dtype=float))
        w *= n / w.sum()
        if max_share_error(w, codes, cat_counts, targets) < tol:
            return w
    raise AssertionError("reference IPF did not converge")


def overflow_survey():
    """A survey that overflows a linear-space scaling: 40 binary margins keep
    the factor cap near 5e7, and one category holds weights a billion times
    smaller than the rest."""
    rng = np.random.default_rng(5)
    n, K = 400, 40
    codes = [rng.integers(0, 2, n).astype(np.int32) for _ in range(K)]
    cats = [2] * K
    w = rng.lognormal(0, 0.3, n)
    w[codes[0] == 0] *= 1e-9
    targets = [np.array([0.45, 0.55]) for _ in range(K)]
    return w, codes, cats, targets


def random_survey(n, cat_counts, seed, skew=1.0, correlated=0.0):
    """n observations with skewed weights, codes per margin (optionally
    correlated with the first margin) and targets that need real adjustment."""
    rng = np.random.default_rng(seed)
    w = rng.lognormal(0.0, 0.5 * skew, n)
    base = rng.random(n)
    codes = []
    for C in cat_counts:
        own = rng.random(n)
        u = correlated * base + (1 - correlated) * own
        ranks = np.argsort(np.argsort(u))
        # unequal category sizes
        c = np.minimum((np.sqrt(ranks / n) * C).astype(np.int32), C - 1)
        codes.append(c)
    targets = []
    for c, C in zip(codes, cat_counts):
        sample = np.bincount(c, minlength=C) / n
        t = sample * np.linspace(1.5, 0.75, C)
        targets.append(t / t.sum())
    return w, codes, list(cat_counts), targets


def many_margin_survey(n, K, seed, correlated, loadings=(0.8, 0.6), concentration=3.0, spread=0.6,
                       code_effect=0.2, tilt=(0.85, 1.15)):
    """Many cells: K margins of 3 to 12 categories, codes drawn
    independently (Dirichlet shares of the given concentration) or through
    one latent score (with the given loadings on it and on noise), lognormal
    weights (code_effect ties them to the first margin) and targets tilted
    away from the sample shares by factors across `tilt`, alternating in
    direction from margin to margin."""
    rng = np.random.default_rng(seed)
    cats = [3 + (5 * k) % 10 for k in range(K)]
    latent = rng.normal(size=n)
    codes = []
    for C in cats:
        if correlated:
            score = loadings[0] * latent + loadings[1] * rng.normal(size=n)
            c = np.searchsorted(np.quantile(score, np.sort(rng.uniform(0.05, 0.95, C - 1))), score)
        else:
            c = rng.choice(C, size=n, p=rng.dirichlet(np.full(C, concentration)))
        codes.append(c.astype(np.int32))
    w = np.exp(rng.normal(0.0, spread, n) + code_effect * codes[0])
    targets = []
    for k, C in enumerate(cats):
        t = np.bincount(codes[k], minlength=C) / n * np.linspace(*tilt, C)[:: (-1) ** k]
        targets.append(t / t.sum())
    return w, codes, cats, targets


def small_survey_with_missing(seed):
    """24 respondents, two margins of three categories, a fifth of the codes
    missing; the initial weights depend on the codes only, so every cell holds
    equal weights and a reference on the cells gives every respondent's
    weight."""
    rng = np.random.default_rng(seed)
    n = 24
    codes = [rng.integers(0, 3, n).astype(np.int32), rng.integers(0, 3, n).astype(np.int32)]
    codes = [np.where(rng.random(n) < 0.2, -1, c).astype(np.int32) for c in codes]
    w = 1.0 + 0.3 * codes[0] - 0.2 * codes[1]
    return w, codes, [3, 3], [np.array([0.45, 0.35, 0.2]), np.array([0.2, 0.3, 0.5])]


def valid_shares(w, codes, cat_counts):
    """Weighted share of every category among the observations with a valid
    code in its margin."""
    out = []
    for c, C in zip(codes, cat_counts):
        valid = c >= 0
        tot = np.bincount(c[valid], weights=w[valid], minlength=C)
        out.append(tot / tot.sum())
    return out


def max_valid_share_error(w, codes, cat_counts, targets):
    return max(np.max(np.abs(s - t)) for s, t in zip(valid_shares(w, codes, cat_counts), targets))


def kl_projection_cyclic(w0, codes, cat_counts, targets, tol=1e-14, max_sweeps=200000):
    """The weights nearest w0 in Kullback-Leibler divergence whose shares
    among the valid observations of every margin meet the targets, by cyclic
    exact projections onto one margin at a time: with T_j the category totals,
    kappa = prod_j (T_j / t_j)^t_j over t_j > 0, category j is multiplied by
    kappa t_j / T_j and the observations missing in the margin stay as they
    are. Weights rescaled to sum n."""
    w = np.asarray(w0, dtype=float).copy()
    n = w.size
    for _ in range(max_sweeps):
        for c, C, t in zip(codes, cat_counts, targets):
            t = np.asarray(t, dtype=float)
            valid = c >= 0
            T = np.bincount(c[valid], weights=w[valid], minlength=C)
            pos = t > 0
            log_kappa = np.sum(t[pos] * np.log(T[pos] / t[pos])) / t[pos].sum()
            factor = np.zeros(C)
            factor[pos] = np.exp(log_kappa) * t[pos] / T[pos]
            w[valid] = w[valid] * factor[c[valid]]
            w *= n / w.sum()
        if max_valid_share_error(w, codes, cat_counts, targets) < tol:
            return w
    raise AssertionError("cyclic projections did not converge")


def kl_projection_dual(w0, codes, cat_counts, targets, tol=1e-13, max_iter=200):
    """The same point through the dual: minimise sum_i d_i exp(-(A^T lam)_i),
    where the row of category j of margin k holds 1 for the observations in j
    and -t_kj for every observation with a valid code in k, by Newton steps
    with a pseudo-inverse (the rows of a margin sum to zero) and backtracking.
    Every target must be positive. Weights rescaled to sum n."""
    d = np.asarray(w0, dtype=float)
    n = d.size
    rows = []
    for c, C, t in zip(codes, cat_counts, targets):
        valid = (c >= 0).astype(float)
        for j in range(C):
            rows.append((c == j).astype(float) - t[j] * valid)
    A = np.array(rows)
    lam = np.zeros(A.shape[0])

    def value(l):
        return np.sum(d * np.exp(-(A.T @ l)))

    for _ in range(max_iter):
        x = d * np.exp(-(A.T @ lam))
        grad = -A @ x
        if np.max(np.abs(grad)) < tol * x.sum():
            return x * n / x.sum()
        H = (A * x) @ A.T
        step = -np.linalg.pinv(H, rcond=1e-12) @ grad
        f0, s = value(lam), 1.0
        while value(lam + s * step) > f0 + 1e-4 * s * (grad @ step) and s > 1e-12:
            s *= 0.5
        lam = lam + s * step
    raise AssertionError("dual Newton did not converge")


def cell_table(codes):
    """Cells (distinct code combinations), the cell of every observation and
    the code of every cell in every margin."""
    stacked = np.stack(codes, axis=1)
    cells, cell_of = np.unique(stacked, axis=0, return_inverse=True)
    return cells.T, cell_of.ravel()


def _clipped_scale(b, L, U, target):
    """The a >= 0 with sum clip(a b, L, U) = target (b > 0), exactly: the sum
    is piecewise linear in a with breakpoints L/b and U/b."""
    lo, hi = L / b, U / b
    points = np.unique(np.concatenate([[0.0], lo, hi[np.isfinite(hi)]]))
    sums = np.clip(points[:, None] * b, L, U).sum(axis=1)
    if target <= sums[0]:
        return 0.0
    if target >= sums[-1]:
        if np.all(np.isfinite(hi)):
            return points[-1]
        i = len(points) - 1
        mid = 2.0 * points[-1] + 1.0
    else:
        i = int(np.searchsorted(sums, target, side="right")) - 1
        mid = 0.5 * (points[i] + points[i + 1])
    # Inside the interval every cell is either free or at the same bound.
    free = (mid * b > L) & (mid * b < U)
    fixed = np.sum(np.clip(mid * b, L, U)[~free])
    return (target - fixed) / np.sum(b[free])


def clipped_scale_sorted(b, L, U, target):
    """_clipped_scale for many cells: the breakpoints L/b and U/b sorted once,
    the piecewise-linear total from cumulative sums of its level and slope."""
    a = np.concatenate([L / b, U / b])
    level_step = np.concatenate([-L, U])
    slope_step = np.concatenate([b, -b])
    keep = np.isfinite(a)
    order = np.argsort(a[keep], kind="stable")
    a, level_step, slope_step = a[keep][order], level_step[keep][order], slope_step[keep][order]
    level = L.sum() + np.concatenate([[0.0], np.cumsum(level_step)])
    slope = np.concatenate([[0.0], np.cumsum(slope_step)])
    total_at = level[:-1] + slope[:-1] * a  # the total at each breakpoint
    i = int(np.searchsorted(total_at, target, side="left"))
    if i == 0:
        return 0.0
    if i == a.size and not slope[i] > 0:
        return a[-1]
    return (target - level[i]) / slope[i]


def bounded_kl_cells(w0, codes, cat_counts, targets, min_weight, max_weight, tol=1e-13,
                     max_sweeps=100000, clipped_scale=_clipped_scale):
    """Bounded raking on the cell table: masses x_c = clip(X_c exp(sum_k
    lam_k[code_k(c)]), L_c, U_c), X_c the initial cell masses scaled to total
    n, L_c and U_c the bounds times the cell counts, with the lam that meet the
    targets n t_kj, by block coordinate ascent on the dual: each category in
    turn gets the lam that meets its own target (a monotone equation in one
    variable, solved by clipped_scale: clipped_scale_sorted for tables of
    1e5 cells). Returns the observation weights w0_i x_c / X_c, scaled to
    total n."""
    w0 = np.asarray(w0, dtype=float)
    n = w0.size
    cell_codes, cell_of = cell_table(codes)
    count = np.bincount(cell_of).astype(float)
    X = np.bincount(cell_of, weights=w0) * n / w0.sum()
    L, U = min_weight * count, max_weight * count
    members = [[np.flatnonzero(cell_codes[k] == j) for j in range(C)] for k, C in enumerate(cat_counts)]
    log_factor = np.zeros(X.size)
    for _ in range(max_sweeps):
        for k, C in enumerate(cat_counts):
            for j in range(C):
                sel = members[k][j]
                b = X[sel] * np.exp(log_factor[sel])
                a = clipped_scale(b, L[sel], U[sel], n * targets[k][j])
                log_factor[sel] += np.log(a) if a > 0 else -np.inf
        x = np.clip(X * np.exp(log_factor), L, U)
        err = max(np.max(np.abs(np.bincount(cell_codes[k], weights=x, minlength=C) / n - targets[k]))
                  for k, C in enumerate(cat_counts))
        if err < tol:
            return w0 * (n / w0.sum()) * (x / X)[cell_of]
    raise AssertionError("block coordinate ascent did not converge")


def bounded_kl_dual(w0, codes, cat_counts, targets, min_weight, max_weight, tol=1e-12, max_iter=500):
    """Bounded raking with missing codes on the cell table: the masses in
    [L_c, U_c] nearest the initial masses X_c (scaled to total n) in
    Kullback-Leibler divergence with total n and every margin's shares among
    its valid cells on target. The dual F(theta) = sum_c h_c((B^T theta)_c) -
    b^T theta, with x_c = clip(X_c exp(v), L_c, U_c) the maximiser of
    v x - x log(x / X_c) + x over the box and h_c its value, is minimised by
    semismooth Newton steps (Hessian over the cells strictly inside their
    boxes) with backtracking on F, or on the residual where F no longer
    resolves the decrease. Rows of B: 1 for the cells of category j of
    margin k and -t_kj for every cell valid in k, with right-hand side 0, and
    a row of ones with right-hand side n. Returns the observation weights."""
    w0 = np.asarray(w0, dtype=float)
    n = w0.size
    cell_codes, cell_of = cell_table(codes)
    count = np.bincount(cell_of).astype(float)
    X = np.bincount(cell_of, weights=w0) * n / w0.sum()
    L, U = min_weight * count, max_weight * count
    rows = [np.ones(X.size)]
    for k, C in enumerate(cat_counts):
        valid = (cell_codes[k] >= 0).astype(float)
        for j in range(C):
            rows.append((cell_codes[k] == j).astype(float) - targets[k][j] * valid)
    B = np.array(rows)
    b = np.zeros(B.shape[0])
    b[0] = n
    logX = np.log(X)

    def masses(theta):
        return np.clip(X * np.exp(B.T @ theta), L, U)

    def value(theta):
        v = B.T @ theta
        x = masses(theta)
        return np.sum(v * x - x * (np.log(x) - logX) + x) - b @ theta

    theta = np.zeros(B.shape[0])
    for _ in range(max_iter):
        x = masses(theta)
        grad = B @ x - b
        if np.max(np.abs(grad)) < tol * n:
            return w0 * (n / w0.sum()) * (x / X)[cell_of]
        free = (x > L) & (x < U)
        H = (B * (x * free)) @ B.T
        step = -np.linalg.pinv(H, rcond=1e-13) @ grad
        f0, s = value(theta), 1.0
        # Near the minimum the decrease of F falls below its rounding; a step
        # that halves the largest residual is then taken as it is.
        while (value(theta + s * step) > f0 + 1e-4 * s * (grad @ step) and s > 1e-14
               and not np.max(np.abs(B @ masses(theta + s * step) - b)) < 0.5 * np.max(np.abs(grad))):
            s *= 0.5
        theta = theta + s * step
    raise AssertionError("bounded dual Newton did not converge")


def handed_back(w, status):
    """The weights a call that changed nothing returns: refused input (status
    3) as given, otherwise in units of the mean weight (total n)."""
    w = np.asarray(w, dtype=float)
    return w.copy() if status == 3 else w * (len(w) / w.sum())
