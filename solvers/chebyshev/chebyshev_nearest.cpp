// The nearest optimal point (chebyshev_nearest.h).
//
// Variables x (M) and the level t; constraints sum x = 1, sigma u_r(x) <= t for
// each row and sign, L_c <= x_c <= U_c. A working set W holds some rows at
// u_r = sigma_r t and some cells on a bound. On W, with the free cells' inverse
// chi-square curvature D_c = X_c and x0 the initial masses on the free cells
// and the bounds on the fixed ones, the stationary point of t / eps + chi-square
// is x = xa + dxb / eps with
//
//   xa = x0 - D (G^T lambda_a + nu_a 1),   dxb = -D (G^T lambda_b + nu_b 1),
//
//   [ G D G^T   G D 1   sigma ] [lambda]   [ G x0       ]   [ 0 ]
//   [ (G D 1)^T sum D   0     ] [nu    ] = [ sum x0 - 1 ] , [ 0 ]
//   [ sigma^T   0       0     ] [t     ]   [ 0          ]   [ 1 ]
//
// (a: chi-square; b: the level's stationarity, sum sigma_r lambda_r = 1).
// dxb = 0 means W pins the level: then t is constant on W's face and xa is
// the face's nearest point, whatever eps. Every test reads the b part first
// and the a part where b is 0, the limit eps -> 0.
#include "solvers/chebyshev/chebyshev_nearest.h"

#include <algorithm>
#include <cmath>

namespace tlm {
namespace {

// Rounds allowed: 4 per row and 50 more. A run that needs more (the level
// still falling cell by cell from a start far from the optimal partition)
// keeps the interior point's optimal point.
constexpr int ROUNDS_PER_ROW = 4;
constexpr int MORE_ROUNDS = 50;
constexpr double VIOLATION = 1e-13;    // row or box excess below which a block is rounding
constexpr double WRONG_SIGN = 1e-12;   // a multiplier below -this leaves W
constexpr double LEVEL_SLACK = 1e-9;   // relative excess over the certified level allowed
constexpr double START_TIGHT = 1e-6;   // rows and cells this close to the level or a bound start in W
constexpr double LEXICAL = 1e-9;       // relative size below which the second solution counts as 0

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Solves A z = b for each right-hand side b (n x n, row-major, overwritten)
// by Gaussian elimination with complete pivoting. Pivots below 1e-14 of the
// largest entry end the elimination: the remaining unknowns are 0 (a
// consistent singular system keeps a solution; its x part is unique).
// Returns false on non-finite values.
bool solve_complete_pivoting(std::vector<double>& A, int n, std::vector<std::vector<double>>& bs) {
    std::vector<int> col(sz(n));
    for (int i = 0; i < n; ++i) col[sz(i)] = i;
    double amax = 0.0;
    for (double v : A) {
        if (!std::isfinite(v)) return false;
        amax = std::max(amax, std::fabs(v));
    }
    int rank = 0;
    for (int k = 0; k < n; ++k) {
        int pr = k, pc = k;
        double best = 0.0;
        for (int i = k; i < n; ++i)
            for (int j = k; j < n; ++j) {
                const double v = std::fabs(A[sz(i) * sz(n) + sz(j)]);
                if (v > best) {
                    best = v;
                    pr = i;
                    pc = j;
                }
            }
        if (!(best > 1e-14 * amax)) break;
        if (pr != k) {
            for (int j = 0; j < n; ++j) std::swap(A[sz(k) * sz(n) + sz(j)], A[sz(pr) * sz(n) + sz(j)]);
            for (auto& b : bs) std::swap(b[sz(k)], b[sz(pr)]);
        }
        if (pc != k) {
            for (int i = 0; i < n; ++i) std::swap(A[sz(i) * sz(n) + sz(k)], A[sz(i) * sz(n) + sz(pc)]);
            std::swap(col[sz(k)], col[sz(pc)]);
        }
        const double piv = A[sz(k) * sz(n) + sz(k)];
        for (int i = k + 1; i < n; ++i) {
            const double f = A[sz(i) * sz(n) + sz(k)] / piv;
            if (f == 0.0) continue;
            for (int j = k; j < n; ++j) A[sz(i) * sz(n) + sz(j)] -= f * A[sz(k) * sz(n) + sz(j)];
            for (auto& b : bs) b[sz(i)] -= f * b[sz(k)];
        }
        rank = k + 1;
    }
    for (auto& b : bs) {
        std::vector<double> y(sz(n), 0.0);
        for (int k = rank - 1; k >= 0; --k) {
            double v = b[sz(k)];
            for (int j = k + 1; j < rank; ++j) v -= A[sz(k) * sz(n) + sz(j)] * y[sz(j)];
            y[sz(k)] = v / A[sz(k) * sz(n) + sz(k)];
        }
        for (int k = 0; k < n; ++k) b[sz(col[sz(k)])] = y[sz(k)];
        for (double v : b)
            if (!std::isfinite(v)) return false;
    }
    return true;
}

}  // namespace

nearest_outcome nearest_optimal_point(const cheb_model& m, const std::vector<double>& start,
                                      double level_limit) {
    nearest_outcome out;
    const int M = m.M, R = m.R;
    if (m.any_missing || m.band() || M == 0 || R == 0 || !(level_limit > 0) ||
        start.size() != sz(M))
        return out;
    // The initial masses at total 1: chi-square to them is the same at any
    // scale of the weights.
    double X_total = 0.0;
    for (double v : m.X_init) X_total += v;
    if (!(X_total > 0) || !std::isfinite(X_total)) return out;
    std::vector<double> X(sz(M));
    for (int c = 0; c < M; ++c) X[sz(c)] = m.X_init[sz(c)] / X_total;

    // First working set: the rows at the level and the cells on a bound at
    // the optimal point the iterations reached.
    std::vector<int> row(sz(R), 0), cell(sz(M), 0);  // 0 free; +1 / -1: at +t / -t, at U / at L
    std::vector<double> u(sz(R));
    apply_rows(m, start.data(), u.data());
    double start_level = 0.0;
    for (double v : u) start_level = std::max(start_level, std::fabs(v));
    for (int r = 0; r < R; ++r)
        if (std::fabs(u[sz(r)]) >= start_level * (1.0 - START_TIGHT))
            row[sz(r)] = u[sz(r)] > 0 ? 1 : -1;
    for (int c = 0; c < M; ++c) {
        const double tol = START_TIGHT * (std::fabs(start[sz(c)]) + 1.0 / M);
        if (m.lower[sz(c)] && start[sz(c)] <= m.L[sz(c)] + tol)
            cell[sz(c)] = -1;
        else if (m.upper[sz(c)] && start[sz(c)] >= m.U[sz(c)] - tol)
            cell[sz(c)] = 1;
    }

    std::vector<double> D(sz(M)), x0(sz(M)), xa(sz(M)), dxb(sz(M)), zeros(sz(R), 0.0), P,
        GD1(sz(R)), Gx0(sz(R)), la(sz(R)), lb(sz(R)), Gla(sz(M)), Glb(sz(M)), ua(sz(R)),
        ub(sz(R)), A;
    std::vector<std::vector<double>> rhs(2);
    std::vector<int> active;
    double level = 0.0, scale_b = 1.0;
    std::vector<double> xc = start;  // the current point while the level still falls
    double tc = start_level;
    bool settled = false, pinned = false;
    const int max_rounds = ROUNDS_PER_ROW * R + MORE_ROUNDS;
    for (int round = 1; round <= max_rounds && !settled; ++round) {
        out.rounds = round;
        double sum_D = 0.0, sum_x0 = 0.0;
        for (int c = 0; c < M; ++c) {
            const bool free = cell[sz(c)] == 0;
            D[sz(c)] = free ? X[sz(c)] : 0.0;
            x0[sz(c)] = free ? X[sz(c)] : cell[sz(c)] > 0 ? m.U[sz(c)] : m.L[sz(c)];
            sum_D += D[sz(c)];
            sum_x0 += x0[sz(c)];
        }
        assemble_row_matrix(m, D.data(), zeros.data(), P);
        apply_rows(m, D.data(), GD1.data());
        apply_rows(m, x0.data(), Gx0.data());
        active.clear();
        for (int r = 0; r < R; ++r)
            if (row[sz(r)] != 0) active.push_back(r);
        const int a = static_cast<int>(active.size()), n = a + 2;
        if (a == 0) return out;
        A.assign(sz(n) * sz(n), 0.0);
        rhs[0].assign(sz(n), 0.0);
        rhs[1].assign(sz(n), 0.0);
        for (int i = 0; i < a; ++i) {
            const int ri = active[sz(i)];
            for (int j = 0; j < a; ++j)
                A[sz(i) * sz(n) + sz(j)] = P[sz(ri) * sz(R) + sz(active[sz(j)])];
            A[sz(i) * sz(n) + sz(a)] = GD1[sz(ri)];
            A[sz(a) * sz(n) + sz(i)] = GD1[sz(ri)];
            A[sz(i) * sz(n) + sz(a + 1)] = row[sz(ri)];
            A[sz(a + 1) * sz(n) + sz(i)] = row[sz(ri)];
            rhs[0][sz(i)] = Gx0[sz(ri)];
        }
        A[sz(a) * sz(n) + sz(a)] = sum_D;
        rhs[0][sz(a)] = sum_x0 - 1.0;
        rhs[1][sz(a + 1)] = 1.0;
        const std::vector<double> A_copy = A;
        const std::vector<std::vector<double>> rhs_copy = rhs;
        if (!solve_complete_pivoting(A, n, rhs)) return out;
        // A working set whose equations contradict each other (more rows at
        // the level than the cells can hold) has no point.
        for (int q = 0; q < 2; ++q) {
            double res = 0.0, size = 0.0;
            for (int i = 0; i < n; ++i) {
                double v = -rhs_copy[sz(q)][sz(i)];
                for (int j = 0; j < n; ++j) v += A_copy[sz(i) * sz(n) + sz(j)] * rhs[sz(q)][sz(j)];
                res = std::max(res, std::fabs(v));
                size = std::max(size, std::fabs(rhs_copy[sz(q)][sz(i)]));
            }
            if (!(res <= 1e-10 * std::max(size, 1.0))) return out;
        }
        // The level's multipliers must sum to 1 along the second solution:
        // otherwise no row of the set holds the level down.
        double lsum = 0.0;
        std::fill(la.begin(), la.end(), 0.0);
        std::fill(lb.begin(), lb.end(), 0.0);
        scale_b = 1.0;
        for (int i = 0; i < a; ++i) {
            const int ri = active[sz(i)];
            la[sz(ri)] = rhs[0][sz(i)];
            lb[sz(ri)] = rhs[1][sz(i)];
            lsum += row[sz(ri)] * lb[sz(ri)];
            scale_b = std::max(scale_b, std::fabs(lb[sz(ri)]));
        }
        if (!(std::fabs(lsum - 1.0) <= 1e-9 * scale_b)) return out;
        const double nua = rhs[0][sz(a)], nub = rhs[1][sz(a)];
        level = rhs[0][sz(a + 1)];
        const double tb = rhs[1][sz(a + 1)];
        apply_rows_transposed(m, la.data(), Gla.data());
        apply_rows_transposed(m, lb.data(), Glb.data());
        for (int c = 0; c < M; ++c) {
            xa[sz(c)] = x0[sz(c)] - D[sz(c)] * (Gla[sz(c)] + nua);
            dxb[sz(c)] = -D[sz(c)] * (Glb[sz(c)] + nub);
        }
        apply_rows(m, xa.data(), ua.data());
        apply_rows(m, dxb.data(), ub.data());

        // Each test first on the second solution (the limit of a vanishing
        // weight on chi-square), then on the first where the second is 0.
        const double tol_b = LEXICAL * scale_b;
        pinned = std::fabs(tb) <= tol_b;
        for (int c = 0; c < M; ++c)
            if (cell[sz(c)] == 0 && std::fabs(dxb[sz(c)]) > tol_b * X[sz(c)]) pinned = false;
        if (!pinned) {
            // The level can still fall along the second solution: move the
            // current point there as far as the first constraint outside W,
            // which joins W (one step of the simplex method on the level).
            std::vector<double> uc(sz(R));
            apply_rows(m, xc.data(), uc.data());
            double step = INF;
            int block_row = -1, block_sign = 0, block_cell = -1, block_side = 0;
            for (int r = 0; r < R; ++r) {
                if (row[sz(r)] != 0) continue;
                for (int sg = -1; sg <= 1; sg += 2) {
                    const double rate = sg * ub[sz(r)] - tb;
                    if (!(rate > tol_b)) continue;
                    const double st = std::max(0.0, tc - sg * uc[sz(r)]) / rate;
                    if (st < step) {
                        step = st;
                        block_row = r;
                        block_sign = sg;
                        block_cell = -1;
                    }
                }
            }
            for (int c = 0; c < M; ++c) {
                if (cell[sz(c)] != 0) continue;
                const double d = dxb[sz(c)];
                if (!(std::fabs(d) > tol_b * X[sz(c)])) continue;
                if (d < 0 && m.lower[sz(c)]) {
                    const double st = std::max(0.0, xc[sz(c)] - m.L[sz(c)]) / -d;
                    if (st < step) {
                        step = st;
                        block_cell = c;
                        block_side = -1;
                        block_row = -1;
                    }
                } else if (d > 0 && m.upper[sz(c)]) {
                    const double st = std::max(0.0, m.U[sz(c)] - xc[sz(c)]) / d;
                    if (st < step) {
                        step = st;
                        block_cell = c;
                        block_side = 1;
                        block_row = -1;
                    }
                }
            }
            if (!std::isfinite(step)) return out;
            for (int c = 0; c < M; ++c) xc[sz(c)] += step * dxb[sz(c)];
            tc += step * tb;
            if (block_row >= 0) row[sz(block_row)] = block_sign;
            if (block_cell >= 0) {
                cell[sz(block_cell)] = block_side;
                xc[sz(block_cell)] = block_side > 0 ? m.U[sz(block_cell)] : m.L[sz(block_cell)];
            }
            settled = false;
            continue;
        }
        // Pinned. The cells first, all at once: a free cell the face point
        // puts beyond a bound goes onto it, a cell whose multiplier pushes it
        // off its bound comes free (the level's part of the multiplier first).
        bool cells_moved = false;
        for (int c = 0; c < M; ++c) {
            const double w = X[sz(c)];
            if (cell[sz(c)] != 0) {
                const double ga = (x0[sz(c)] - w) / w + Gla[sz(c)] + nua;
                const double gb = Glb[sz(c)] + nub;
                const double b = cell[sz(c)] * gb, a_value = cell[sz(c)] * ga;
                if (b > tol_b || (!(b < -tol_b) && a_value > WRONG_SIGN)) {
                    cell[sz(c)] = 0;
                    cells_moved = true;
                }
                continue;
            }
            const double tol = VIOLATION * (w + 1.0 / M);
            if (m.lower[sz(c)] && xa[sz(c)] < m.L[sz(c)] - tol) {
                cell[sz(c)] = -1;
                cells_moved = true;
            } else if (m.upper[sz(c)] && xa[sz(c)] > m.U[sz(c)] + tol) {
                cell[sz(c)] = 1;
                cells_moved = true;
            }
        }
        if (cells_moved) {
            settled = false;
            continue;
        }
        // Then the rows, one at a time: move from the current point towards
        // the face point as far as the first row outside W, which joins W.
        {
            std::vector<double> uc(sz(R));
            apply_rows(m, xc.data(), uc.data());
            double step = 1.0;
            int block_row = -1, block_sign = 0;
            const double dt = level - tc;
            for (int r = 0; r < R; ++r) {
                if (row[sz(r)] != 0) continue;
                for (int sg = -1; sg <= 1; sg += 2) {
                    if (sg * ua[sz(r)] - level <= VIOLATION) continue;  // met at the face point
                    const double rate = sg * (ua[sz(r)] - uc[sz(r)]) - dt;
                    const double slack = std::max(0.0, tc - sg * uc[sz(r)]);
                    if (!(rate > 0) || !(slack < step * rate)) continue;
                    step = slack / rate;
                    block_row = r;
                    block_sign = sg;
                }
            }
            if (block_row >= 0) {
                for (int c = 0; c < M; ++c) xc[sz(c)] += step * (xa[sz(c)] - xc[sz(c)]);
                tc += step * dt;
                row[sz(block_row)] = block_sign;
                settled = false;
                continue;
            }
        }
        xc = xa;
        tc = level;
        // At the face point: the row whose multiplier has the most wrong sign
        // leaves W (by the level's part first, then chi-square's).
        int drop_row = -1;
        double worst_b = tol_b, worst_a = WRONG_SIGN;
        auto consider = [&](double b, double a_value, int r) {
            if (b > worst_b || (!(b < -tol_b) && !(worst_b > tol_b) && a_value > worst_a)) {
                if (b > tol_b)
                    worst_b = b;
                else
                    worst_a = a_value;
                drop_row = r;
            }
        };
        for (int r = 0; r < R; ++r) {
            const int sr = row[sz(r)];
            if (sr != 0) consider(-sr * lb[sz(r)], -sr * la[sz(r)], r);
        }
        if (drop_row >= 0) row[sz(drop_row)] = 0;
        settled = drop_row < 0;
    }
    out.level = level;
    if (!settled || !pinned) return out;

    // Certified: inside the boxes and at the optimal level, to rounding.
    std::vector<double> x = xa;
    double W = 0.0, worst = 0.0;
    for (int c = 0; c < M; ++c) {
        const double tol = 1e-12 * (std::fabs(x[sz(c)]) + 1.0 / M);
        if ((m.lower[sz(c)] && x[sz(c)] < m.L[sz(c)] - tol) ||
            (m.upper[sz(c)] && x[sz(c)] > m.U[sz(c)] + tol))
            return out;
        x[sz(c)] = std::min(m.U[sz(c)], std::max(m.L[sz(c)], x[sz(c)]));
        W += x[sz(c)];
    }
    if (!(std::fabs(W - 1.0) <= 1e-12)) return out;
    apply_rows(m, x.data(), u.data());
    for (double v : u) worst = std::max(worst, std::fabs(v));
    out.level = worst;
    if (!(worst <= level_limit * (1.0 + LEVEL_SLACK))) return out;
    out.x = std::move(x);
    out.found = true;
    return out;
}

}  // namespace tlm
