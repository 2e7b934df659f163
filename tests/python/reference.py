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
