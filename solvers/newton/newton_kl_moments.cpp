// The dual objective and the moments of the coefficient indicators under the
// tilted weights, with exponentials shifted by the largest predictor.
#include <algorithm>
#include <cmath>

#include "solvers/newton/newton_kl_state.h"

namespace tlm {
namespace {

// Linear predictor of every row; returns its maximum.
double predictors(const kl_rows& rows, const double* lambda, std::vector<double>& eta) {
    eta.resize(static_cast<std::size_t>(rows.count));
    double M = -INF;
    for (int r = 0; r < rows.count; ++r) {
        const int* cols = rows.cols.data() + static_cast<std::size_t>(r) * rows.stride;
        double e = 0.0;
        for (int a = 0; a < rows.n_active[static_cast<std::size_t>(r)]; ++a) e += lambda[cols[a]];
        eta[static_cast<std::size_t>(r)] = e;
        M = std::max(M, e);
    }
    return M;
}

double target_term(const kl_layout& layout, const double* lambda) {
    double tl = 0.0;
    for (int s = 0; s < layout.p; ++s) tl += layout.t[static_cast<std::size_t>(s)] * lambda[s];
    return tl;
}

}  // namespace

kl_dual evaluate_kl_dual(const kl_rows& rows, const kl_layout& layout, const double* lambda,
                         std::vector<double>& eta) {
    kl_dual d;
    d.M = predictors(rows, lambda, eta);
    double Z = 0.0;
    for (int r = 0; r < rows.count; ++r)
        Z += rows.mass[static_cast<std::size_t>(r)] * std::exp(eta[static_cast<std::size_t>(r)] - d.M);
    d.Z = Z;
    d.F = d.M + std::log(Z) - target_term(layout, lambda);
    return d;
}

void compute_kl_moments(const kl_rows& rows, const kl_layout& layout, const double* lambda,
                        std::vector<double>& eta, kl_moments& out) {
    const int p = layout.p;
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    out.g.assign(static_cast<std::size_t>(p), 0.0);
    out.H.assign(pp, 0.0);
    double* g = out.g.data();
    double* S = out.H.data();  // second moments first, lower triangle

    const double M = predictors(rows, lambda, eta);
    double Z = 0.0;
    for (int r = 0; r < rows.count; ++r) {
        const double e = rows.mass[static_cast<std::size_t>(r)] * std::exp(eta[static_cast<std::size_t>(r)] - M);
        Z += e;
        const int* cols = rows.cols.data() + static_cast<std::size_t>(r) * rows.stride;
        const int active = rows.n_active[static_cast<std::size_t>(r)];
        for (int a = 0; a < active; ++a) {
            const int s = cols[a];
            g[s] += e;
            double* row_s = S + static_cast<std::size_t>(s) * p;
            for (int b = 0; b < a; ++b) row_s[cols[b]] += e;
        }
    }
    out.dual.M = M;
    out.dual.Z = Z;
    out.dual.F = M + std::log(Z) - target_term(layout, lambda);

    // The columns of a row increase with the margin, so every second moment
    // sits in the lower triangle; mirror it while forming the covariance.
    const double inv_Z = 1.0 / Z;
    for (int s = 0; s < p; ++s) g[s] *= inv_Z;
    double trace = 0.0;
    for (int s = 0; s < p; ++s) {
        const double gs = g[s];
        for (int t = 0; t < s; ++t) {
            const double h = S[static_cast<std::size_t>(s) * p + t] * inv_Z - gs * g[t];
            S[static_cast<std::size_t>(s) * p + t] = h;
            S[static_cast<std::size_t>(t) * p + s] = h;
        }
        const double hss = gs * (1.0 - gs);
        S[static_cast<std::size_t>(s) * p + s] = hss;
        trace += hss;
    }
    out.h_mean = p > 0 ? trace / p : 0.0;
}

}  // namespace tlm
