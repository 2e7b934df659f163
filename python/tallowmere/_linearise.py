"""The calibration's part in the variance of an estimate: the linearised
values of an estimate, divided by the calibrated weights' g (and their
regression weights), made residuals of the regression on the calibration's
auxiliaries weighted by the initial weights, and multiplied back.

The auxiliaries are the ones the weights were calibrated on: the total (an
intercept), for every margin the indicators of its categories (each minus
its target share on the respondents with a valid code, so that a margin
with missing codes counts as it is calibrated; a margin's first category is
left out as the total implies it), and the numeric columns. With cluster=
every unit carries its cluster's mean row of them and its cluster's mean
initial weight, as the calibration took them (R survey's aggregate.stage).

The residuals are a projection, so any solution of the normal equations
gives them; the Gram matrix is equilibrated and solved by a pseudo-inverse,
which leaves out the directions the auxiliaries repeat (a joint margin and a
margin of one of its columns, a category no respondent has)."""

from __future__ import annotations

import numpy as np

# Eigenvalues of the equilibrated Gram matrix below this share of its largest
# are directions the auxiliaries repeat.
RANK_TOLERANCE = 1e-12


class Block:
    """A margin's auxiliaries through its codes: row c of `M` (the last row
    for a missing code) holds the margin's columns for code c."""

    def __init__(self, codes: np.ndarray, shares: np.ndarray):
        L = len(shares)
        self.L = L
        self.codes = np.where(np.asarray(codes) >= 0, codes, L).astype(np.intp)
        M = np.zeros((L + 1, max(L - 1, 0)))
        for j in range(1, L):
            M[j, j - 1] = 1.0
            M[:L, j - 1] -= float(shares[j])
        self.M = M

    def sums(self, v: np.ndarray) -> np.ndarray:
        """Sums of v over the codes (the last for a missing code)."""
        return np.bincount(self.codes, weights=v, minlength=self.L + 1)


class Auxiliaries:
    """The calibration's auxiliaries of a Result and the residual regression."""

    def __init__(self, blocks: "list[Block]", numeric: "list[np.ndarray]", d: np.ndarray,
                 cluster: "np.ndarray | None"):
        self.blocks = [b for b in blocks if b.M.shape[1]]
        self.numeric = numeric
        self.n = d.size
        self.cluster = cluster
        sizes = [1] + [b.M.shape[1] for b in self.blocks] + [1] * len(numeric)
        self.offsets = np.concatenate([[0], np.cumsum(sizes)])
        self.p = int(self.offsets[-1])
        if cluster is None:
            self.dreg = d
            A = self._unit_gram(d)
        else:
            C = int(cluster.max()) + 1
            units = np.bincount(cluster, minlength=C).astype(np.float64)
            mean_d = np.bincount(cluster, weights=d, minlength=C) / units
            self.dreg = mean_d[cluster]
            self.rows = self._cluster_rows(cluster, C, units)  # C x p
            A = self.rows.T @ (self.rows * (units * mean_d)[:, None])
        self._solver = _pseudo_inverse(A)

    # --- rows of the units

    def _unit_gram(self, d: np.ndarray) -> np.ndarray:
        p, off = self.p, self.offsets
        A = np.zeros((p, p))
        A[0, :] = self._unit_cross(d)
        for k, b in enumerate(self.blocks):
            lo, hi = off[1 + k], off[2 + k]
            for l in range(k, len(self.blocks)):
                c = self.blocks[l]
                joint = np.bincount(b.codes * (c.L + 1) + c.codes, weights=d,
                                    minlength=(b.L + 1) * (c.L + 1)).reshape(b.L + 1, c.L + 1)
                A[lo:hi, off[1 + l]:off[2 + l]] = b.M.T @ joint @ c.M
            for j, x in enumerate(self.numeric):
                A[lo:hi, off[1 + len(self.blocks) + j]] = b.M.T @ b.sums(d * x)
        first = off[1 + len(self.blocks)]
        for j, x in enumerate(self.numeric):
            for i in range(j, len(self.numeric)):
                A[first + j, first + i] = float(np.dot(d * x, self.numeric[i]))
        upper = np.triu(A)
        return upper + np.triu(A, 1).T

    def _unit_cross(self, v: np.ndarray) -> np.ndarray:
        """X' v."""
        out = np.empty(self.p)
        out[0] = v.sum()
        off = self.offsets
        for k, b in enumerate(self.blocks):
            out[off[1 + k]:off[2 + k]] = b.M.T @ b.sums(v)
        first = off[1 + len(self.blocks)]
        for j, x in enumerate(self.numeric):
            out[first + j] = float(np.dot(v, x))
        return out

    def _unit_fitted(self, beta: np.ndarray) -> np.ndarray:
        off = self.offsets
        f = np.full(self.n, beta[0])
        for k, b in enumerate(self.blocks):
            f += (b.M @ beta[off[1 + k]:off[2 + k]])[b.codes]
        first = off[1 + len(self.blocks)]
        for j, x in enumerate(self.numeric):
            f += beta[first + j] * x
        return f

    # --- rows of the clusters

    def _cluster_rows(self, cluster: np.ndarray, C: int, units: np.ndarray) -> np.ndarray:
        rows = np.empty((C, self.p))
        rows[:, 0] = 1.0
        off = self.offsets
        for k, b in enumerate(self.blocks):
            counts = np.bincount(cluster * (b.L + 1) + b.codes, minlength=C * (b.L + 1)).reshape(C, b.L + 1)
            rows[:, off[1 + k]:off[2 + k]] = (counts / units[:, None]) @ b.M
        first = off[1 + len(self.blocks)]
        for j, x in enumerate(self.numeric):
            rows[:, first + j] = np.bincount(cluster, weights=x, minlength=C) / units
        return rows

    # --- the residuals

    def residuals(self, x: np.ndarray, g: np.ndarray) -> np.ndarray:
        """For linearised values x (n, or n x m) of estimates under weights
        d g: x / (g d), its residual from the d-weighted regression on the
        auxiliaries, times g d (d the regression weights: the initial
        weights, or their cluster means)."""
        x = np.asarray(x, dtype=np.float64)
        flat = x.ndim == 1
        x2 = x.reshape(x.shape[0], -1)
        scale = g * self.dreg
        keep = scale != 0
        inv = np.divide(1.0, scale, out=np.zeros_like(scale), where=keep)
        out = np.empty_like(x2)
        for j in range(x2.shape[1]):
            u = x2[:, j] * inv
            v = self.dreg * u
            if self.cluster is None:
                beta = self._solver(self._unit_cross(v))
                fitted = self._unit_fitted(beta)
            else:
                beta = self._solver(self.rows.T @ np.bincount(self.cluster, weights=v,
                                                              minlength=self.rows.shape[0]))
                fitted = (self.rows @ beta)[self.cluster]
            out[:, j] = np.where(keep, (u - fitted) * scale, 0.0)
        return out[:, 0] if flat else out


def _pseudo_inverse(A: np.ndarray):
    """b -> a solution of A beta = b, A symmetric positive semi-definite."""
    diag = np.diag(A).copy()
    s = np.divide(1.0, np.sqrt(diag), out=np.zeros_like(diag), where=diag > 0)
    B = A * s[:, None] * s[None, :]
    lam, V = np.linalg.eigh(B)
    top = float(lam.max()) if lam.size else 0.0
    keep = lam > RANK_TOLERANCE * top
    W = V[:, keep] / lam[keep]
    Vk = V[:, keep]

    def solve(b: np.ndarray) -> np.ndarray:
        return s * (W @ (Vk.T @ (s * b)))

    return solve


def auxiliaries_of(margins, encoded, numeric, d: np.ndarray, cluster: "np.ndarray | None") -> Auxiliaries:
    """The auxiliaries a Result's weights were calibrated on."""
    blocks = [Block(e.codes, np.asarray(shares, dtype=np.float64))
              for shares, e in zip(margins.shares, encoded)]
    columns = list(numeric.columns) if numeric is not None else []
    return Auxiliaries(blocks, columns, np.asarray(d, dtype=np.float64), cluster)
