// Dual bounds of the minimax programme: any row multipliers lambda give
// sum_r lambda_r u_r(x) <= max_r |u_r(x)| sum |lambda| for every x, so the
// smallest value of the left side over the boxes bounds the optimum; with a
// level tau per valid mass, sum_r lambda_r u_r - tau sum_r |lambda_r| V_k(r)
// >= 0 everywhere means some row has |u_r| >= tau V_k at every x.
#include "solvers/chebyshev/chebyshev_bound.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tlm {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Multiplier mass of the margins each cell is valid in.
std::vector<double> valid_mass(const cheb_model& m, const std::vector<double>& lambda) {
    std::vector<double> per_margin(sz(m.K), 0.0);
    for (int r = 0; r < m.R; ++r) per_margin[sz(m.row_margin[sz(r)])] += std::fabs(lambda[sz(r)]);
    std::vector<double> b(sz(m.M), 0.0);
    for (int k = 0; k < m.K; ++k) {
        const int C = m.counts[sz(k)];
        const double a = per_margin[sz(k)];
        with_margin_codes(m.cells, k, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i)
                if (codes[i] < C) b[sz(i)] += a;
        });
    }
    return b;
}

}  // namespace

double box_minimum(const cheb_model& m, const std::vector<double>& c) {
    double value = 0.0, rest = 1.0;
    for (int i = 0; i < m.M; ++i) {
        value += m.L[sz(i)] * c[sz(i)];
        rest -= m.L[sz(i)];
    }
    std::vector<int> order(sz(m.M));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return c[sz(a)] < c[sz(b)]; });
    for (int i : order) {
        if (!(rest > 0)) break;
        const double take = std::min(m.U[sz(i)] - m.L[sz(i)], rest);
        value += take * c[sz(i)];
        rest -= take;
    }
    return value;
}

double level_bound(const cheb_model& m, const std::vector<double>& lambda) {
    double norm = 0.0;
    for (double v : lambda) norm += std::fabs(v);
    if (!(norm > 0) || !std::isfinite(norm)) return -INF;
    std::vector<double> g(sz(m.M));
    apply_rows_transposed(m, lambda.data(), g.data());
    const double v = box_minimum(m, g) / norm;
    return std::isfinite(v) ? v : -INF;
}

double share_bound(const cheb_model& m, const std::vector<double>& lambda, double upper) {
    if (!m.any_missing) return std::min(level_bound(m, lambda), upper);
    // Negative lower boxes let a valid mass exceed the total: no bound then.
    for (int i = 0; i < m.M; ++i)
        if (m.L[sz(i)] < 0) return -INF;
    double norm = 0.0;
    for (double v : lambda) norm += std::fabs(v);
    if (!(norm > 0) || !std::isfinite(norm) || !(upper > 0)) return -INF;
    std::vector<double> g(sz(m.M)), c(sz(m.M));
    apply_rows_transposed(m, lambda.data(), g.data());
    const std::vector<double> b = valid_mass(m, lambda);
    // h(tau) = min over the boxes of (g - tau b)^T x is concave and, the
    // masses being non-negative, decreasing: bisect for its last zero.
    auto h = [&](double tau) {
        for (int i = 0; i < m.M; ++i) c[sz(i)] = g[sz(i)] - tau * b[sz(i)];
        return box_minimum(m, c);
    };
    if (!(h(0.0) > 0)) return std::min(level_bound(m, lambda), upper);
    if (h(upper) >= 0) return upper;
    double lo = 0.0, hi = upper;
    for (int step = 0; step < 60 && hi - lo > 1e-13 * hi; ++step) {
        const double mid = 0.5 * (lo + hi);
        (h(mid) >= 0 ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace tlm
