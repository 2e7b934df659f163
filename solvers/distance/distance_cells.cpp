// greg from cells with numeric auxiliaries: the unbounded linear calibration
// in closed form from aggregates alone. With z_i = (category indicators,
// valid flags, x_i, 1) and the constraint rows a_i = B z_i of the
// respondents' solver, the weights w_i = d_i (1 + a_i' lambda) meet
// sum_i w_i a_i = b when
//     (B G B') lambda = b - B s,   G = sum_i d_i z_i z_i',   s = sum_i d_i z_i,
// and G and s need, per cell, only its mass, the sums of d x and of d x x'.
// A respondent's weight is then d_i (alpha_c + x_i' beta): alpha_c from its
// cell's codes, beta shared.
#include <cmath>
#include <vector>

#include "base/cancel.h"
#include "base/cell_table.h"
#include "base/linalg.h"
#include "base/logging.h"
#include "solvers/distance/distance.h"
#include "solvers/distance/distance_rows.h"

namespace tlm {
namespace {

// The z entries of cell c's category part and its 1: indices into z.
int cell_slots(const calib_problem& p, const constraint_layout& R, int c, int* index) {
    int count = 0;
    for (int k = 0; k < R.K; ++k) {
        const int code = p.group_ids[k][c];
        if (code < 0 || code >= p.cat_counts[k]) continue;
        if (code >= 1) index[count++] = R.first[k] + code - 1;
        index[count++] = R.n_slots + k;
    }
    index[count++] = R.q - 1;
    return count;
}

// y = B v (v in z, y in rows).
std::vector<double> times_B(const constraint_layout& R, const std::vector<double>& v) {
    std::vector<double> y(static_cast<std::size_t>(R.P));
    for (int r = 0; r < R.P; ++r) {
        double t = R.coef1[r] * v[R.col1[r]];
        if (R.col2[r] >= 0) t += R.coef2[r] * v[R.col2[r]];
        y[r] = t;
    }
    return y;
}

// lambda with H lambda = rhs by the eigen-decomposition of H (directions of
// eigenvalue below a relative 1e-13 left out), refined twice on the residual.
std::vector<double> solve_symmetric(const std::vector<double>& H, int P,
                                    const std::vector<double>& rhs) {
    std::vector<double> V = H, ev(static_cast<std::size_t>(P));
    eigen_workspace ws = make_eigen_workspace(P);
    std::vector<double> lambda(static_cast<std::size_t>(P), 0.0);
    if (symmetric_eigen(V.data(), P, ev.data(), ws) != 0) return lambda;
    const double top = std::fabs(ev[P - 1]) > std::fabs(ev[0]) ? std::fabs(ev[P - 1]) : std::fabs(ev[0]);
    const double cut = top * 1e-13;
    auto apply_inverse = [&](const std::vector<double>& r) {
        std::vector<double> x(static_cast<std::size_t>(P), 0.0);
        for (int e = 0; e < P; ++e) {
            if (!(std::fabs(ev[e]) > cut)) continue;
            const double* v = V.data() + static_cast<std::size_t>(e) * P;
            double dot = 0.0;
            for (int a = 0; a < P; ++a) dot += v[a] * r[a];
            dot /= ev[e];
            for (int a = 0; a < P; ++a) x[a] += dot * v[a];
        }
        return x;
    };
    lambda = apply_inverse(rhs);
    for (int round = 0; round < 2; ++round) {
        std::vector<double> resid = rhs;
        for (int a = 0; a < P; ++a)
            for (int b = 0; b < P; ++b)
                resid[a] -= H[static_cast<std::size_t>(a) * P + b] * lambda[b];
        const std::vector<double> dx = apply_inverse(resid);
        for (int a = 0; a < P; ++a) lambda[a] += dx[a];
    }
    return lambda;
}

}  // namespace

solver_outcome distance_cells_linear_solve(const calib_problem& p) {
    solver_outcome out;
    out.convergence_metric = metric::max_err;
    out.convergence_rule = rule::threshold;
    const cell_numeric_totals& num = *p.cell_numeric;
    const int M = row_count(p), J = num.J;
    const double* m = initial_weights_of(p);
    double S = 0.0;
    for (int c = 0; c < M; ++c) S += m[c];

    // Each numeric row in units of its column's spread under d, so that every
    // row of the system has the size of a share.
    std::vector<double> scale(static_cast<std::size_t>(J), 1.0), sx(static_cast<std::size_t>(J), 0.0);
    std::vector<double> sxx(static_cast<std::size_t>(J) * J, 0.0);
    for (int j = 0; j < J; ++j)
        for (int c = 0; c < M; ++c) sx[j] += num.sums[j][c];
    for (int j = 0; j < J; ++j)
        for (int l = 0; l < J; ++l) {
            double t = 0.0;
            for (int c = 0; c < M; ++c) t += num.products[j * J + l][c];
            sxx[static_cast<std::size_t>(j) * J + l] = t;
        }
    for (int j = 0; j < J; ++j) {
        const double mj = num.means[j];
        const double var = (sxx[static_cast<std::size_t>(j) * J + j] - 2 * mj * sx[j] + mj * mj * S) / S;
        double s = var > 0 ? std::sqrt(var) : std::sqrt(std::fabs(sxx[static_cast<std::size_t>(j) * J + j]) / S);
        if (!(s > 0) || !std::isfinite(s)) s = 1.0;
        scale[j] = s;
    }
    const constraint_layout R = make_constraint_layout(p, num.J, num.means, scale);
    if (R.P > MAX_DENSE_ORDER) {
        out.status = CALIB_INVALID;
        copy_message(out.message, "greg: more calibration equations than the 2048 allowed");
        return out;
    }

    // G and s in z, from the cells.
    const int q = R.q, x0 = R.n_slots + R.K;
    const std::size_t uq = static_cast<std::size_t>(q);
    std::vector<double> G(uq * uq, 0.0), s(uq, 0.0);
    std::vector<int> index(static_cast<std::size_t>(2 * R.K + 1));
    for (int c = 0; c < M; ++c) {
        if ((c & 0xFFFF) == 0xFFFF) check_cancel(p);
        const int count = cell_slots(p, R, c, index.data());
        const double mc = m[c];
        for (int a = 0; a < count; ++a) {
            const std::size_t ia = static_cast<std::size_t>(index[a]);
            s[ia] += mc;
            for (int b = 0; b < count; ++b) G[ia * uq + static_cast<std::size_t>(index[b])] += mc;
            for (int j = 0; j < J; ++j) {
                const double v = num.sums[j][c];
                G[ia * uq + static_cast<std::size_t>(x0 + j)] += v;
                G[static_cast<std::size_t>(x0 + j) * uq + ia] += v;
            }
        }
    }
    for (int j = 0; j < J; ++j) {
        s[static_cast<std::size_t>(x0 + j)] = sx[j];
        for (int l = 0; l < J; ++l)
            G[static_cast<std::size_t>(x0 + j) * uq + static_cast<std::size_t>(x0 + l)] =
                sxx[static_cast<std::size_t>(j) * J + l];
    }

    // H = B G B', rhs = b - B s (b: zeros and the total S).
    const int P = R.P;
    std::vector<double> T(uq * static_cast<std::size_t>(P), 0.0);  // G B', q x P
    for (int a = 0; a < q; ++a)
        for (int r = 0; r < P; ++r) {
            double v = R.coef1[r] * G[static_cast<std::size_t>(a) * uq + R.col1[r]];
            if (R.col2[r] >= 0) v += R.coef2[r] * G[static_cast<std::size_t>(a) * uq + R.col2[r]];
            T[static_cast<std::size_t>(a) * P + r] = v;
        }
    std::vector<double> H(static_cast<std::size_t>(P) * P, 0.0);
    for (int r = 0; r < P; ++r)
        for (int c2 = 0; c2 < P; ++c2) {
            double v = R.coef1[r] * T[static_cast<std::size_t>(R.col1[r]) * P + c2];
            if (R.col2[r] >= 0) v += R.coef2[r] * T[static_cast<std::size_t>(R.col2[r]) * P + c2];
            H[static_cast<std::size_t>(r) * P + c2] = v;
        }
    std::vector<double> rhs = times_B(R, s);
    for (int r = 0; r < P; ++r) rhs[r] = -rhs[r];
    rhs[P - 1] += S;
    const std::vector<double> lambda = solve_symmetric(H, P, rhs);

    // eta = B' lambda; alpha_c = 1 + eta over the cell's slots, beta = eta's x part.
    std::vector<double> eta(uq, 0.0);
    for (int r = 0; r < P; ++r) {
        eta[R.col1[r]] += R.coef1[r] * lambda[r];
        if (R.col2[r] >= 0) eta[R.col2[r]] += R.coef2[r] * lambda[r];
    }
    double* coef = p.cell_coefficients;
    for (int j = 0; j < J; ++j) coef[M + j] = eta[static_cast<std::size_t>(x0 + j)];
    for (int c = 0; c < M; ++c) {
        const int count = cell_slots(p, R, c, index.data());
        double a = 1.0;
        for (int e = 0; e < count; ++e) a += eta[static_cast<std::size_t>(index[e])];
        coef[c] = a;
    }
    // The cells' returned masses.
    std::vector<double> w(static_cast<std::size_t>(M));
    for (int c = 0; c < M; ++c) {
        double v = coef[c] * m[c];
        for (int j = 0; j < J; ++j) v += coef[M + j] * num.sums[j][c];
        w[c] = v;
    }
    for (int c = 0; c < M; ++c) p.weights[c] = w[c];
    if (p.weights_written) *p.weights_written = true;
    out.status = CALIB_CONVERGED;
    out.iterations = 1;
    out.convergence_iter = 1;
    return out;
}

}  // namespace tlm
