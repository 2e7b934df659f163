// The tightest weight bounds the targets allow: the interior point on the
// cells' ratios (see tightest_bound.h).
#include "solvers/chebyshev/tightest_bound.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "base/cell_table.h"
#include "base/linalg.h"

namespace tlm {
namespace {

using vec = std::vector<double>;
// Infinity has three uses here: a fixed upper bound that does not exist, the ratio reported when
// the lower bound is 0, and the starting value of a running minimum.
constexpr double NO_BOUND = std::numeric_limits<double>::infinity();
constexpr double TOLERANCE = 1e-11;  // gap and residuals, relative to the bound
constexpr double LOOSE = 1e-9;       // accepted when the iterations stall there
constexpr int MAX_ITERATIONS = 150;
// The share is taken of the largest entry of the matrix before elimination, not of the pivots
// found so far, so the cutoff stays the same throughout one factorization.
constexpr double PIVOT_DROP = 1e-15;  // a pivot below this share of the largest is a dependent row

// The target rows A on the ratios xi: per margin k its categories but the last
// (C_k - 1 rows, the last one follows from the others), then the dense rows
// (one per numeric column, and the total unless the side is "both").
struct target_rows {
    // Rows are numbered margins first, then dense rows: R counts the margin rows and m = R +
    // dense.size(). With margins of 3 and 2 categories, one numeric column and the total, first is
    // {0, 2}, R is 3 and m is 5. The methods below rely on this layout, and so does the Newton
    // matrix built from them.
    int M = 0, K = 0, R = 0, m = 0;
    std::vector<int> C;                 // K: categories
    std::vector<int> first;             // K: first row of each margin
    std::vector<std::vector<int>> code;  // K x M: codes, missing = C_k
    std::vector<vec> share;             // K: target shares
    cell_table table;                   // the codes for the cross-tabulation
    vec a;                              // M: scale of each cell
    std::vector<vec> dense;             // dense rows, a_c times their coefficient
    vec b;                              // m: right-hand side

    // out = A xi.
    void apply(const vec& xi, vec& out) const {
        // Row i of margin k is the scaled sum over category i minus its target share of the
        // margin's observed total V. It is zero exactly when the category holds its share,
        // whatever the overall size. With shares 0.25 and 0.75 and sums 1 and 3, V is 4 and the
        // row gives 1 - 0.25 * 4 = 0.
        out.assign(static_cast<std::size_t>(m), 0.0);
        vec tot;
        for (int k = 0; k < K; ++k) {
            const int Ck = C[k];
            tot.assign(static_cast<std::size_t>(Ck) + 1, 0.0);
            const int* ck = code[k].data();
            // Missing cells land in the extra slot tot[Ck], which V leaves out, so a cell without
            // a code neither adds to a category nor enlarges the total the shares are taken of.
            // The slot also spares the loop a branch.
            for (int c = 0; c < M; ++c) tot[ck[c]] += a[c] * xi[c];
            double V = 0.0;
            for (int i = 0; i < Ck; ++i) V += tot[i];
            for (int i = 0; i + 1 < Ck; ++i) out[first[k] + i] = tot[i] - share[k][i] * V;
        }
        for (std::size_t d = 0; d < dense.size(); ++d) {
            double s = 0.0;
            for (int c = 0; c < M; ++c) s += dense[d][c] * xi[c];
            out[R + d] = s;
        }
    }

    // out = A^T y.
    void apply_transposed(const vec& y, vec& out) const {
        // The result must be the exact adjoint of apply, since the dual residual and the Newton
        // step combine the two. A change to how a row is defined has to be made in apply, here and
        // in normal together.
        out.assign(static_cast<std::size_t>(M), 0.0);
        vec g;
        for (int k = 0; k < K; ++k) {
            const int Ck = C[k];
            g.assign(static_cast<std::size_t>(Ck) + 1, 0.0);
            double sy = 0.0;
            for (int i = 0; i + 1 < Ck; ++i) {
                g[i] = y[first[k] + i];
                sy += share[k][i] * g[i];
            }
            // Every category pays the share-weighted sum sy, including the last one, whose own row
            // is absent and whose entry becomes -sy. The slot g[Ck] is outside the loop and stays
            // 0, so missing cells receive nothing from this margin.
            for (int i = 0; i < Ck; ++i) g[i] -= sy;
            const int* ck = code[k].data();
            for (int c = 0; c < M; ++c) out[c] += a[c] * g[ck[c]];
        }
        for (std::size_t d = 0; d < dense.size(); ++d) {
            const double yd = y[R + d];
            for (int c = 0; c < M; ++c) out[c] += dense[d][c] * yd;
        }
    }

    // P = A diag(e) A^T (m x m, row-major, both triangles).
    void normal(const vec& e, vec& P) const {
        const std::size_t mm = static_cast<std::size_t>(m);
        P.assign(mm * mm, 0.0);
        auto at = [&](int r, int s) -> double& { return P[static_cast<std::size_t>(r) * mm + s]; };
        vec w(static_cast<std::size_t>(M));
        // Margin rows carry one factor a per cell, so their products need a squared. Dense rows
        // already contain a in their coefficients, which is why the sums further down use e * a *
        // F against a margin and e * F * F between dense rows.
        for (int c = 0; c < M; ++c) w[c] = e[c] * a[c] * a[c];
        if (R > 0) {
            const code_pair_sums sums = sum_code_pairs(table, w.data(), K, C.data());
            for (int k = 0; k < K; ++k) {
                const int Ck = C[k];
                const vec& sk = share[k];
                double V = 0.0;
                for (int i = 0; i < Ck; ++i) V += sums.total(k, i);
                // Each entry is the weighted sum over observed cells of (1_i - s_i)(1_j - s_j),
                // expanded so that only category totals are needed. With shares 0.5 and 0.5 and
                // totals 3 and 1, the single entry is 3 - 1.5 - 1.5 + 4 * 0.25 = 1, the same as 3
                // * 0.25 + 1 * 0.25 summed directly.
                for (int i = 0; i + 1 < Ck; ++i)
                    for (int j = 0; j + 1 < Ck; ++j)
                        at(first[k] + i, first[k] + j) = (i == j ? sums.total(k, i) : 0.0) -
                                                         sums.total(k, i) * sk[j] -
                                                         sk[i] * sums.total(k, j) + V * sk[i] * sk[j];
                for (int l = 0; l < k; ++l) {
                    const int Cl = C[l];
                    const vec& sl = share[l];
                    // These marginal sums come from the pair table, not from sums.total: a product
                    // of two rows is nonzero only in cells observed in both margins, and the
                    // one-margin totals would also count cells missing in the other.
                    vec nk(static_cast<std::size_t>(Ck), 0.0), nl(static_cast<std::size_t>(Cl), 0.0);
                    double Vkl = 0.0;
                    for (int i = 0; i < Ck; ++i)
                        for (int j = 0; j < Cl; ++j) {
                            const double v = sums.pair(k, l, i, j);
                            nk[i] += v;
                            nl[j] += v;
                            Vkl += v;
                        }
                    for (int i = 0; i + 1 < Ck; ++i)
                        for (int j = 0; j + 1 < Cl; ++j) {
                            const double v = sums.pair(k, l, i, j) - nk[i] * sl[j] - sk[i] * nl[j] +
                                             Vkl * sk[i] * sl[j];
                            at(first[k] + i, first[l] + j) = v;
                            at(first[l] + j, first[k] + i) = v;
                        }
                }
            }
        }
        vec h;
        for (std::size_t d = 0; d < dense.size(); ++d) {
            const int rd = R + static_cast<int>(d);
            const vec& F = dense[d];
            for (int k = 0; k < K; ++k) {
                const int Ck = C[k];
                h.assign(static_cast<std::size_t>(Ck) + 1, 0.0);
                const int* ck = code[k].data();
                for (int c = 0; c < M; ++c) h[ck[c]] += e[c] * a[c] * F[c];
                double V = 0.0;
                for (int i = 0; i < Ck; ++i) V += h[i];
                for (int i = 0; i + 1 < Ck; ++i) {
                    const double v = h[i] - share[k][i] * V;
                    at(first[k] + i, rd) = v;
                    at(rd, first[k] + i) = v;
                }
            }
            // Only dense rows up to d are visited and each value is written to both triangles, so
            // each pair is summed once. The diagonal, f equal to d, is written twice with the same
            // value.
            for (std::size_t f = 0; f <= d; ++f) {
                double s = 0.0;
                for (int c = 0; c < M; ++c) s += e[c] * F[c] * dense[f][c];
                at(rd, R + static_cast<int>(f)) = s;
                at(R + static_cast<int>(f), rd) = s;
            }
        }
    }
};

// The bordered Newton matrix [A E A^T, c; c^T, d] is symmetric but
// indefinite (d < 0), and A E A^T alone turns singular at the optimum (the
// bound is basic there), so the whole matrix is factored, by Gaussian
// elimination with complete pivoting. Target rows that depend on others
// (nested margins, an empty category) leave pivots below PIVOT_DROP of the
// largest: elimination stops there, those equations (combinations of the
// ones before, the system being consistent) are left out and their unknowns
// set to 0.
struct bordered_lu {
    // Positions below rank hold the usable equations. After factor, row[i] and column[i] tell
    // which original equation and unknown sit at position i, and solve needs both to undo the
    // exchanges.
    int n = 0, rank = 0;
    vec LU;                         // n x n, row-major
    std::vector<int> row, column;   // original row and column at each position

    // Takes over the storage of S and overwrites it: multipliers go below the diagonal, where the
    // unit diagonal of L is implied, and U goes on and above it. The object can be factored again
    // at every iteration, since all its fields are reset here.
    void factor(vec&& S, int order) {
        n = order;
        LU = std::move(S);
        const std::size_t nn = static_cast<std::size_t>(n);
        row.resize(nn);
        column.resize(nn);
        for (int i = 0; i < n; ++i) row[i] = column[i] = i;
        double top = 0.0;
        for (double v : LU) top = std::max(top, std::fabs(v));
        // The tiny constant keeps the threshold above zero for an all-zero matrix, which then ends
        // with rank 0 and a zero solution instead of a division by zero.
        const double tiny = 1e-300 + PIVOT_DROP * top;
        rank = n;
        for (int j = 0; j < n; ++j) {
            int p = j, q = j;
            double best = 0.0;
            for (int i = j; i < n; ++i)
                for (int k = j; k < n; ++k)
                    if (std::fabs(LU[i * nn + k]) > best) {
                        best = std::fabs(LU[i * nn + k]);
                        p = i;
                        q = k;
                    }
            // With complete pivoting, best is the largest entry left in the whole remaining block.
            // Once it is below the threshold the block is numerically zero and no later pivot
            // could do better, so stopping here loses no independent equation.
            if (!(best > tiny)) {
                rank = j;
                return;
            }
            // Whole rows are exchanged, including the multipliers already stored to the left, so L
            // stays matched to the row order that solve applies to b. Columns are likewise
            // exchanged over all rows, to keep the finished part of U in step.
            if (p != j) {
                for (int k = 0; k < n; ++k) std::swap(LU[j * nn + k], LU[p * nn + k]);
                std::swap(row[j], row[p]);
            }
            if (q != j) {
                for (int i = 0; i < n; ++i) std::swap(LU[i * nn + j], LU[i * nn + q]);
                std::swap(column[j], column[q]);
            }
            const double pivot = LU[j * nn + j];
            for (int i = j + 1; i < n; ++i) {
                const double f = LU[i * nn + j] / pivot;
                LU[i * nn + j] = f;
                if (f == 0.0) continue;
                for (int k = j + 1; k < n; ++k) LU[i * nn + k] -= f * LU[j * nn + k];
            }
        }
    }

    // x = S^{-1} b on the independent rows.
    void solve(const vec& b, vec& x) const {
        // Forward substitution reads b in pivot order, back substitution runs within the leading
        // rank block, and the entries of z beyond rank stay 0. The final loop moves each value to
        // its original unknown, so callers never see the permutation. It can be called repeatedly
        // on one factorization.
        const std::size_t nn = static_cast<std::size_t>(n);
        vec z(nn, 0.0);
        for (int i = 0; i < rank; ++i) {
            double s = b[row[i]];
            for (int k = 0; k < i; ++k) s -= LU[i * nn + k] * z[k];
            z[i] = s;
        }
        for (int i = rank - 1; i >= 0; --i) {
            double s = z[i];
            for (int k = i + 1; k < rank; ++k) s -= LU[i * nn + k] * z[k];
            z[i] = s / LU[i * nn + i];
        }
        x.assign(nn, 0.0);
        for (int i = 0; i < n; ++i) x[column[i]] = z[i];
    }
};

// The length comes from u, so v must be at least as long. Empty vectors give 0, which lets the
// upper-bound terms vanish when there is no upper bound.
double dot(const vec& u, const vec& v) {
    double s = 0.0;
    for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
    return s;
}

// Returns 0 for an empty vector, so a programme without an upper bound or without target rows
// simply has no residual from that part.
double max_abs(const vec& u) {
    double s = 0.0;
    for (double v : u) s = std::max(s, std::fabs(v));
    return s;
}

// Largest step in (0, 1] keeping s + step ds > 0.
double step_to_boundary(const vec& s, const vec& ds) {
    // At the returned step the first limiting entry reaches exactly 0: s = 2 with ds = -4 gives
    // 0.5. The caller shortens the final step to stay strictly inside. Entries that do not
    // decrease set no limit, and an empty vector allows the full step 1.
    double step = 1.0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ds[i] < 0.0) step = std::min(step, -s[i] / ds[i]);
    return step;
}

// Copies the scales, shares and codes into the row structure and fixes the row order. Without the
// total row every right-hand side is 0, so any positive multiple of a solution also meets the
// rows; the two-sided case depends on this freedom.
target_rows make_rows(const tightest_cells& in, bool with_total) {
    target_rows r;
    r.M = in.M;
    r.K = in.K;
    r.a.assign(in.scale, in.scale + in.M);
    std::vector<std::vector<int>> table_codes;
    for (int k = 0; k < in.K; ++k) {
        const int Ck = in.cat_counts[k];
        r.C.push_back(Ck);
        r.first.push_back(r.R);
        r.R += std::max(Ck - 1, 0);
        r.share.emplace_back(in.shares[k], in.shares[k] + Ck);
        std::vector<int> ck(static_cast<std::size_t>(in.M));
        for (int c = 0; c < in.M; ++c) {
            const int j = in.codes[k][c];
            // Negative and too large codes all become Ck, the missing slot. The methods index
            // arrays of length Ck + 1 with these codes unchecked, so this mapping is what keeps
            // them in range.
            ck[c] = (j < 0 || j >= Ck) ? Ck : j;
        }
        r.code.push_back(ck);
        table_codes.push_back(std::move(ck));
    }
    r.table.n_cells = in.M;
    r.table.cell_codes = make_cell_codes(table_codes);
    for (int j = 0; j < in.J; ++j) {
        // Centring on the target mean turns the target into a zero right-hand side, so dividing by
        // the largest deviation changes no solution and only balances the row against the others.
        // With mean 10 and values 8 and 14 the coefficients before the scale are -0.5 and 1. A
        // constant column at its mean gives a zero row, which the factorization drops.
        double spread = 0.0;
        for (int c = 0; c < in.M; ++c) spread = std::max(spread, std::fabs(in.values[j][c] - in.means[j]));
        const double s = spread > 0.0 ? 1.0 / spread : 1.0;
        vec F(static_cast<std::size_t>(in.M));
        for (int c = 0; c < in.M; ++c) F[c] = r.a[c] * (in.values[j][c] - in.means[j]) * s;
        r.dense.push_back(std::move(F));
    }
    if (with_total) r.dense.push_back(r.a);
    r.m = r.R + static_cast<int>(r.dense.size());
    r.b.assign(static_cast<std::size_t>(r.m), 0.0);
    // The total is the last row and the only one with a nonzero right-hand side, which fixes the
    // scaled ratios to sum to 1.
    if (with_total) r.b[r.m - 1] = 1.0;
    return r;
}

// The programme with the bound tau a variable: tau is U (tau_upper, the lower
// bound fixed at L) or L (the upper bound fixed at U, +inf: none).
struct bound_run {
    // These values describe one and the same iterate, the last one whose residuals were measured.
    // Status starts as not converged and changes only when a test in the run decides otherwise.
    double tau = 0.0;
    vec xi;
    int status = TIGHTEST_NOT_CONVERGED;
    double gap = 0.0, residual = 0.0;
    int iterations = 0;
};

// Primal-dual predictor-corrector method. Slacks su = U - xi and sl = xi - L have multipliers zu
// and zl, and y belongs to the target rows. The iterates may miss the equations at first, while
// slacks and multipliers must stay strictly positive because they are divisors throughout.
bound_run run_interior_point(const target_rows& A, bool tau_upper, double L_fixed, double U_fixed) {
    const int M = A.M, m = A.m;
    const bool has_upper = tau_upper || std::isfinite(U_fixed);
    bound_run out;
    vec xi(M), su(has_upper ? M : 0, 1.0), sl(M, 1.0), zu(has_upper ? M : 0, 1.0 / M),
        zl(M, 1.0 / M), y(m, 0.0);
    double tau;
    // With xi = L + 1 and tau = L + 2 both slacks equal their starting value 1, and multipliers of
    // 1/M make the dual equations hold too, so only the target rows are missed at the start. In
    // the other branch the slack equations start with residuals, which the Newton steps reduce.
    if (tau_upper) {
        std::fill(xi.begin(), xi.end(), L_fixed + 1.0);
        tau = L_fixed + 2.0;
    } else {
        std::fill(xi.begin(), xi.end(), 1.0);
        tau = 0.5;
    }
    // The method minimises sigma_obj * tau, so +1 pushes an upper bound down and -1 pushes a lower
    // bound up.
    const double sigma_obj = tau_upper ? 1.0 : -1.0;
    // A lower bound L as the variable is kept >= 0 (its slack is L itself,
    // with multiplier ztau): with ratios >= L >= 0 of total 1 the programme is
    // bounded, whatever the upper bound.
    const bool lower_tau = !tau_upper;
    // With tau at 0.5 the product tau * ztau is 1/M, equal to each cell's starting slack times
    // multiplier, so all complementarity pairs begin balanced.
    double ztau = lower_tau ? 2.0 / M : 0.0;
    const int Nc = M + (has_upper ? M : 0) + (lower_tau ? 1 : 0);
    vec rp, ru(su.size()), rl(M), rd, Ax, P, e(M), Wu(su.size()), Wl(M), q(M), tmp, c1;
    bordered_lu lu;
    vec dxi(M), dsu(su.size()), dsl(M), dzu(su.size()), dzl(M), dy;
    double dtau = 0.0;
    double best_primal = NO_BOUND;
    for (int it = 0; it < MAX_ITERATIONS; ++it) {
        out.iterations = it;
        const double U = tau_upper ? tau : U_fixed;
        const double L = tau_upper ? L_fixed : tau;
        A.apply(xi, Ax);
        rp.assign(static_cast<std::size_t>(m), 0.0);
        for (int r = 0; r < m; ++r) rp[r] = A.b[r] - Ax[r];
        for (std::size_t c = 0; c < su.size(); ++c) ru[c] = U - xi[c] - su[c];
        for (int c = 0; c < M; ++c) rl[c] = xi[c] - L - sl[c];
        A.apply_transposed(y, rd);
        for (int c = 0; c < M; ++c) rd[c] += zl[c] - (has_upper ? zu[c] : 0.0);
        double sum_zu = 0.0, sum_zl = 0.0;
        for (double z : zu) sum_zu += z;
        for (double z : zl) sum_zl += z;
        // Stationarity in tau: the multipliers of the moving side must sum to 1 for an upper
        // bound, and to 1 + ztau for a lower one. With rd, this forms the dual residual.
        const double r_tau = tau_upper ? sigma_obj - sum_zu : sigma_obj + sum_zl - ztau;
        const double complementarity = dot(su, zu) + dot(sl, zl) + tau * ztau;
        const double mu = complementarity / Nc;

        // Bound residuals and the gap are measured relative to tau once it exceeds 1, so large
        // bounds are not held to an absolute accuracy. The target rows rp stay absolute.
        const double scale = std::max(1.0, std::fabs(tau));
        const double primal = std::max(max_abs(rp), std::max(max_abs(ru), max_abs(rl)) / scale);
        double dual = std::fabs(r_tau);
        for (double r : rd) dual += std::fabs(r);
        const double gap = complementarity / scale;
        out.tau = tau;
        out.xi = xi;
        out.gap = gap;
        out.residual = primal;
        best_primal = std::min(best_primal, primal);
        if (primal <= TOLERANCE && dual <= TOLERANCE && gap <= TOLERANCE) {
            out.status = TIGHTEST_FOUND;
            return out;
        }
        // Complementarity gone while the target rows still miss: no point
        // meets them (within the fixed bound).
        if (gap < 1e-14 && primal > 1e-7) {
            out.status = TIGHTEST_INFEASIBLE;
            return out;
        }

        // Eliminating the slack and multiplier steps leaves a diagonal Wl + Wu per cell, whose
        // inverse is e. A cell near a bound has a tiny slack, a huge ratio and so an e near 0,
        // which nearly freezes its xi. q is the ratio of the side that moves with tau.
        for (std::size_t c = 0; c < su.size(); ++c) Wu[c] = zu[c] / su[c];
        for (int c = 0; c < M; ++c) {
            Wl[c] = zl[c] / sl[c];
            e[c] = 1.0 / (Wl[c] + (has_upper ? Wu[c] : 0.0));
            q[c] = tau_upper ? Wu[c] : Wl[c];
        }
        A.normal(e, P);
        for (int c = 0; c < M; ++c) tmp.resize(M), tmp[c] = e[c] * q[c];
        A.apply(tmp, c1);
        // q'Eq - 1'q is minus the sum of Wu Wl / (Wu + Wl): summed so, it
        // keeps its digits when the cells at the bound make both terms huge.
        double coupling = 0.0;
        // For Wu = 3 and Wl = 1, the direct form gives 9 / 4 - 3 = -0.75 and the product form 3 *
        // 1 / 4 = 0.75, subtracted in the corner entry. Without an upper bound the term is exactly
        // 0 and only ztau / tau remains.
        if (has_upper)
            for (int c = 0; c < M; ++c) coupling += Wu[c] * Wl[c] * e[c];
        {
            const std::size_t n1 = static_cast<std::size_t>(m) + 1;
            vec S(n1 * n1, 0.0);
            for (int r = 0; r < m; ++r) {
                for (int s2 = 0; s2 < m; ++s2) S[r * n1 + s2] = P[static_cast<std::size_t>(r) * m + s2];
                S[r * n1 + m] = c1[r];
                S[static_cast<std::size_t>(m) * n1 + r] = c1[r];
            }
            S[static_cast<std::size_t>(m) * n1 + m] = -coupling - (lower_tau ? ztau / tau : 0.0);
            // One factorization per iteration serves both calls of direction below, which differ
            // only in their right-hand sides.
            lu.factor(std::move(S), m + 1);
        }

        // The Newton direction for complementarity right-hand sides rcu, rcl
        // (and rct, the bound's own when it is L).
        double dztau = 0.0;
        vec h(M), Eh(M), y0, rhs, ATdy;
        // Solves for dy and dtau first, then recovers the cell, slack and multiplier steps by back
        // substitution. Results go to the shared step vectors, so a second call overwrites the
        // first; anything needed from the predictor must be read before that.
        auto direction = [&](const vec& rcu, const vec& rcl, double rct) {
            double rho = lower_tau ? r_tau - rct / tau : r_tau;
            for (int c = 0; c < M; ++c) {
                double hc = rd[c] + rcl[c] / sl[c] - Wl[c] * rl[c];
                if (has_upper) hc += -rcu[c] / su[c] + Wu[c] * ru[c];
                h[c] = hc;
                Eh[c] = e[c] * hc;
            }
            if (tau_upper)
                for (int c = 0; c < M; ++c) rho -= rcu[c] / su[c] - Wu[c] * ru[c];
            else
                for (int c = 0; c < M; ++c) rho += rcl[c] / sl[c] - Wl[c] * rl[c];
            A.apply(Eh, rhs);
            for (int r = 0; r < m; ++r) rhs[r] = rp[r] - rhs[r];
            rhs.resize(static_cast<std::size_t>(m) + 1);
            rhs[m] = rho - dot(q, Eh);
            lu.solve(rhs, y0);
            dtau = y0[m];
            dztau = lower_tau ? (rct - ztau * dtau) / tau : 0.0;
            dy.assign(y0.begin(), y0.begin() + m);
            A.apply_transposed(dy, ATdy);
            const double dU = tau_upper ? dtau : 0.0, dL = tau_upper ? 0.0 : dtau;
            for (int c = 0; c < M; ++c) {
                // The slack steps include the current residuals rl and ru, so a full primal step
                // would satisfy the slack equations exactly even if the iterate did not. The order
                // matters: dsl and dsu need dxi, and the multiplier steps need dsl and dsu.
                dxi[c] = e[c] * (h[c] + ATdy[c] + q[c] * dtau);
                dsl[c] = rl[c] + dxi[c] - dL;
                dzl[c] = (rcl[c] - zl[c] * dsl[c]) / sl[c];
            }
            for (std::size_t c = 0; c < su.size(); ++c) {
                dsu[c] = ru[c] + dU - dxi[c];
                dzu[c] = (rcu[c] - zu[c] * dsu[c]) / su[c];
            }
        };

        vec rcu(su.size()), rcl(M);
        // The predictor aims straight at zero complementarity, with no centring. Its outcome is
        // used only to measure how far it could go and to estimate the second-order error.
        for (std::size_t c = 0; c < su.size(); ++c) rcu[c] = -su[c] * zu[c];
        for (int c = 0; c < M; ++c) rcl[c] = -sl[c] * zl[c];
        direction(rcu, rcl, -tau * ztau);
        auto primal_step = [&]() {
            double step = std::min(step_to_boundary(su, dsu), step_to_boundary(sl, dsl));
            if (lower_tau && dtau < 0.0) step = std::min(step, -tau / dtau);
            return step;
        };
        auto dual_step = [&]() {
            double step = std::min(step_to_boundary(zu, dzu), step_to_boundary(zl, dzl));
            if (lower_tau && dztau < 0.0) step = std::min(step, -ztau / dztau);
            return step;
        };
        // Primal and dual quantities get separate step lengths, so a limit on one side does not
        // hold back the other.
        double ap = primal_step();
        double ad = dual_step();
        double mu_aff = 0.0;
        for (std::size_t c = 0; c < su.size(); ++c)
            mu_aff += (su[c] + ap * dsu[c]) * (zu[c] + ad * dzu[c]);
        for (int c = 0; c < M; ++c) mu_aff += (sl[c] + ap * dsl[c]) * (zl[c] + ad * dzl[c]);
        if (lower_tau) mu_aff += (tau + ap * dtau) * (ztau + ad * dztau);
        mu_aff /= Nc;
        // The better the predictor would reduce mu, the less centring is applied: a fall to a
        // tenth gives 0.001, while almost no progress gives nearly 1. The clamp keeps a slightly
        // negative estimate from turning into a negative target.
        const double centring = std::pow(std::max(0.0, mu_aff) / mu, 3.0);
        // The products dsu * dzu, dsl * dzl and dtau * dztau come from the predictor and correct
        // for the terms its linearisation ignored. All three right-hand sides must be complete
        // before direction runs again and replaces those steps.
        for (std::size_t c = 0; c < su.size(); ++c)
            rcu[c] = centring * mu - su[c] * zu[c] - dsu[c] * dzu[c];
        for (int c = 0; c < M; ++c) rcl[c] = centring * mu - sl[c] * zl[c] - dsl[c] * dzl[c];
        const double rct = centring * mu - tau * ztau - dtau * dztau;
        direction(rcu, rcl, rct);
        // Taking 0.995 of the distance to the boundary leaves every limiting slack or multiplier
        // at least 0.5 percent of its value, so none reaches 0 and the divisions of the next
        // iteration stay defined.
        ap = std::min(1.0, 0.995 * primal_step());
        ad = std::min(1.0, 0.995 * dual_step());
        // Leaving before the updates keeps the iterate unchanged, so the checks after the loop
        // judge the point already stored in out.
        if (!std::isfinite(ap) || !std::isfinite(ad) || !std::isfinite(dtau)) break;
        for (int c = 0; c < M; ++c) {
            xi[c] += ap * dxi[c];
            sl[c] += ap * dsl[c];
            zl[c] += ad * dzl[c];
        }
        for (std::size_t c = 0; c < su.size(); ++c) {
            su[c] += ap * dsu[c];
            zu[c] += ad * dzu[c];
        }
        tau += ap * dtau;
        ztau += ad * dztau;
        for (int r = 0; r < m; ++r) y[r] += ad * dy[r];
    }
    // Reached when the iterations run out or a step is not finite. If the targets were never met
    // to within 1e-7 at any iterate, the run is taken as infeasible; otherwise the status stays
    // not converged.
    if (out.residual <= LOOSE && out.gap <= LOOSE)
        out.status = TIGHTEST_FOUND;
    else if (best_primal > 1e-7)
        out.status = TIGHTEST_INFEASIBLE;
    return out;
}

// Sums over all cells, including those with missing codes, in the same way as the total row, so
// dividing by it gives ratios that would satisfy that row.
double total_of(const target_rows& A, const vec& xi) {
    double s = 0.0;
    for (int c = 0; c < A.M; ++c) s += A.a[c] * xi[c];
    return s;
}

}  // namespace

tightest_outcome tightest_bound(const tightest_cells& cells, int side, double fixed_lower,
                                double fixed_upper) {
    tightest_outcome out;
    if (cells.M < 1 || cells.K < 0 || cells.J < 0 ||
        (side != TIGHTEST_UPPER && side != TIGHTEST_LOWER && side != TIGHTEST_BOTH)) {
        out.message = "tightest_bound: no cells, or an unknown side";
        return out;
    }
    // The comparisons are negated so that a NaN bound is rejected too. An infinite fixed upper
    // bound passes its own check and means that there is none.
    if (side == TIGHTEST_UPPER && !(fixed_lower >= 0.0 && std::isfinite(fixed_lower))) {
        out.message = "tightest_bound: the fixed lower bound must be finite and >= 0";
        return out;
    }
    if (side == TIGHTEST_LOWER && !(fixed_upper > 0.0)) {
        out.message = "tightest_bound: the fixed upper bound must be > 0";
        return out;
    }
    for (int c = 0; c < cells.M; ++c)
        if (!(cells.scale[c] > 0.0) || !std::isfinite(cells.scale[c])) {
            out.message = "tightest_bound: every cell's scale must be positive and finite";
            return out;
        }
    const target_rows A = make_rows(cells, side != TIGHTEST_BOTH);
    if (side == TIGHTEST_UPPER) {
        const bound_run r = run_interior_point(A, true, fixed_lower, NO_BOUND);
        out.status = r.status;
        out.lower = fixed_lower;
        out.upper = r.tau;
        out.ratio = fixed_lower > 0.0 ? r.tau / fixed_lower : NO_BOUND;
        out.gap = r.gap;
        out.residual = r.residual;
        out.iterations = r.iterations;
    } else if (side == TIGHTEST_LOWER) {
        const bound_run r = run_interior_point(A, false, 0.0, fixed_upper);
        out.status = r.status;
        out.lower = r.tau;
        out.upper = fixed_upper;
        out.gap = r.gap;
        out.residual = r.residual;
        out.iterations = r.iterations;
        // The iterates keep tau strictly positive, so a bound of 0 shows only as a value of the
        // order of the gap. With a gap of 1e-11 anything up to 1e-10 counts as zero.
        if (r.status == TIGHTEST_FOUND && r.tau <= std::max(1e-12, 10.0 * r.gap)) {
            // No positive lower bound: the targets empty some cell. Weights
            // exist at all (within U0) when the upper side's bound with no
            // lower bound is within U0.
            const bound_run u = run_interior_point(A, true, 0.0, NO_BOUND);
            out.lower = 0.0;
            out.iterations += u.iterations;
            // The relative margin absorbs solver error when the smallest possible upper bound
            // equals the fixed one. With an infinite fixed bound the comparison never fails and
            // only the status of the second run matters.
            if (u.status != TIGHTEST_FOUND || u.tau > fixed_upper * (1.0 + 1e-9)) out.status = TIGHTEST_INFEASIBLE;
        }
        out.ratio = out.lower > 0.0 ? fixed_upper / out.lower : NO_BOUND;
    } else {
        // Without a total row the ratios can be scaled freely, so fixing the lower bound at 1
        // makes the smallest upper bound the smallest ratio of the two. Dividing by the total t
        // then restores a total of 1: tau = 3 and t = 4 give bounds 0.25 and 0.75.
        const bound_run r = run_interior_point(A, true, 1.0, NO_BOUND);
        out.status = r.status;
        out.gap = r.gap;
        out.residual = r.residual;
        out.iterations = r.iterations;
        out.ratio = r.tau;
        const double t = r.status == TIGHTEST_FOUND ? total_of(A, r.xi) : 0.0;
        if (t > 0.0) {
            out.lower = 1.0 / t;
            out.upper = r.tau / t;
        }
    }
    // The bounds and gap may be filled in even when no solution was found, so callers should read
    // the status before using them.
    if (out.status == TIGHTEST_FOUND)
        out.message = "tightest bound found";
    else if (out.status == TIGHTEST_INFEASIBLE)
        out.message = side == TIGHTEST_UPPER
                          ? "no weights meet the targets at any upper bound"
                          : side == TIGHTEST_LOWER
                                ? "no weights within the upper bound meet the targets"
                                : "no weights with a positive lower bound meet the targets";
    else
        out.message = "the interior point stopped short of the tolerance";
    return out;
}

}  // namespace tlm
