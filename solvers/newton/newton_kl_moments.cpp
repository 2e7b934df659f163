// The dual objective and the moments of the coefficient indicators under the
// tilted weights, with exponentials shifted by the largest predictor. The
// sums over the rows run in blocks on the rows' threads and come out the same
// bits at every thread count (base/block_groups.h).
#include <algorithm>
#include <cmath>

#include "base/block_groups.h"
#include "base/parallel_blocks.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {
namespace {

// Linear predictor of every row; returns its maximum (the largest of the
// blocks' maxima, which is the same whatever their order).
double predictors(const kl_rows& rows, const double* lambda, std::vector<double>& eta) {
    eta.resize(static_cast<std::size_t>(rows.count));
    std::vector<double> block_max(static_cast<std::size_t>(block_count(rows.count)), -INF);
    for_each_block(rows.count, rows.threads, [&](std::int64_t b, std::int64_t first,
                                                 std::int64_t last) {
        double M = -INF;
        for (std::int64_t r = first; r < last; ++r) {
            double e = 0.0;
            for (int a = rows.start[static_cast<std::size_t>(r)];
                 a < rows.start[static_cast<std::size_t>(r) + 1]; ++a)
                e += rows.vals[static_cast<std::size_t>(a)] *
                     lambda[rows.cols[static_cast<std::size_t>(a)]];
            eta[static_cast<std::size_t>(r)] = e;
            M = std::max(M, e);
        }
        block_max[static_cast<std::size_t>(b)] = M;
    });
    double M = -INF;
    for (double m : block_max) M = std::max(M, m);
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
    const double M = d.M;
    double Z = 0.0;
    sum_over_blocks(rows.count, rows.threads, 1, &Z,
                    [&](std::int64_t first, std::int64_t last, double* sum) {
                        double z = 0.0;
                        for (std::int64_t r = first; r < last; ++r)
                            z += rows.mass[static_cast<std::size_t>(r)] *
                                 std::exp(eta[static_cast<std::size_t>(r)] - M);
                        *sum = z;
                    });
    d.Z = Z;
    d.F = d.M + std::log(Z) - target_term(layout, lambda);
    return d;
}

void compute_kl_moments(const kl_rows& rows, const kl_layout& layout, const double* lambda,
                        std::vector<double>& eta, kl_moments& out) {
    const int p = layout.p;
    const int K = static_cast<int>(layout.offset.size());
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    const double M = predictors(rows, lambda, eta);

    // One partial: Z, g (p), the second moments (p x p, lower triangle) and
    // the tilted mass missing in each margin (K).
    const partial_layout layout_of_sums{1, static_cast<std::size_t>(p), pp,
                                        static_cast<std::size_t>(K)};
    std::vector<double> sums(layout_of_sums.width());
    sum_over_blocks(rows.count, rows.threads, layout_of_sums.width(), sums.data(),
                    [&](std::int64_t from, std::int64_t to, double* part) {
                        double* g = layout_of_sums.part(part, 1);
                        double* S = layout_of_sums.part(part, 2);
                        double* missing = layout_of_sums.part(part, 3);
                        double Z = 0.0;
                        for (std::int64_t r = from; r < to; ++r) {
                            const double e = rows.mass[static_cast<std::size_t>(r)] *
                                             std::exp(eta[static_cast<std::size_t>(r)] - M);
                            Z += e;
                            const int first = rows.start[static_cast<std::size_t>(r)];
                            const int last = rows.start[static_cast<std::size_t>(r) + 1];
                            for (int a = first; a < last; ++a) {
                                const int s = rows.cols[static_cast<std::size_t>(a)];
                                const double ea = e * rows.vals[static_cast<std::size_t>(a)];
                                g[s] += ea;
                                double* row_s = S + static_cast<std::size_t>(s) * p;
                                for (int b = first; b < a; ++b)
                                    row_s[rows.cols[static_cast<std::size_t>(b)]] +=
                                        ea * rows.vals[static_cast<std::size_t>(b)];
                            }
                            for (int m = rows.miss_start[static_cast<std::size_t>(r)];
                                 m < rows.miss_start[static_cast<std::size_t>(r) + 1]; ++m)
                                missing[static_cast<std::size_t>(
                                    rows.miss_margin[static_cast<std::size_t>(m)])] += e;
                        }
                        part[0] = Z;
                    });
    const double Z = sums[0];
    out.g.assign(layout_of_sums.part(sums.data(), 1), layout_of_sums.part(sums.data(), 2));
    out.H.assign(layout_of_sums.part(sums.data(), 2), layout_of_sums.part(sums.data(), 3));
    const double* missing = layout_of_sums.part(sums.data(), 3);
    double* g = out.g.data();
    double* S = out.H.data();  // second moments first, lower triangle
    out.dual.M = M;
    out.dual.Z = Z;
    out.dual.F = M + std::log(Z) - target_term(layout, lambda);

    // The columns of a row increase with the margin, so every second moment
    // sits in the lower triangle; mirror it while forming the covariance.
    const double inv_Z = 1.0 / Z;
    for (int s = 0; s < p; ++s) g[s] *= inv_Z;
    out.valid.assign(static_cast<std::size_t>(K), 1.0);
    if (rows.has_missing)
        for (int k = 0; k < K; ++k)
            out.valid[static_cast<std::size_t>(k)] =
                1.0 - missing[static_cast<std::size_t>(k)] * inv_Z;
    double trace = 0.0;
    for (int s = 0; s < p; ++s) {
        const double gs = g[s];
        for (int t = 0; t < s; ++t) {
            const double h = S[static_cast<std::size_t>(s) * p + t] * inv_Z - gs * g[t];
            S[static_cast<std::size_t>(s) * p + t] = h;
            S[static_cast<std::size_t>(t) * p + s] = h;
        }
        // E[a_s^2] = g_s - t_s (1 - t_s) P(missing in the margin of s).
        double hss = gs * (1.0 - gs);
        if (rows.has_missing) {
            const double ts = layout.t[static_cast<std::size_t>(s)];
            const int k = layout.margin_of[static_cast<std::size_t>(s)];
            hss -= ts * (1.0 - ts) * missing[static_cast<std::size_t>(k)] * inv_Z;
        }
        S[static_cast<std::size_t>(s) * p + s] = hss;
        trace += hss;
    }
    out.h_mean = p > 0 ? trace / p : 0.0;
}

double kl_share_error(const calib_problem& problem, const kl_layout& layout, const kl_moments& m) {
    double worst = 0.0;
    for (int k = 0; k < problem.K; ++k) {
        const int C = problem.cat_counts[k];
        if (C < 2) continue;
        const double V = m.valid[static_cast<std::size_t>(k)];
        const int first = layout.offset[static_cast<std::size_t>(k)];
        double sum = 0.0;
        for (int j = 1; j < C; ++j) {
            const std::size_t s = static_cast<std::size_t>(first + j - 1);
            // Missing rows add t (1 - V) to g, so g - t equals V times the share error. With g =
            // 0.5, t = 0.4 and V = 0.5 the error is 0.2.
            const double e = (m.g[s] - layout.t[s]) / V;
            sum += e;
            // NaN fails every ordered comparison, so e != e is needed to let it into worst, which
            // is then returned at once.
            if (std::fabs(e) > worst || e != e) worst = std::fabs(e);
            if (worst != worst) return worst;
        }
        // Category 0's share error is minus the sum of the others'.
        if (std::fabs(sum) > worst || sum != sum) worst = std::fabs(sum);
        if (worst != worst) return worst;
    }
    return worst;
}

}  // namespace tlm
