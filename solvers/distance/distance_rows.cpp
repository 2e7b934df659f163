// The distance solver's constraint rows: each respondent's sparse z, the rows
// B that turn them into the calibration equations, and the passes over the
// respondents at a dual point: the dual's value, gradient and Hessian with the
// equations' errors, the weights it gives, and the dual's recession function
// that proves the equations out of reach within the boxes.
#include "solvers/distance/distance_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/cancel.h"
#include "base/metrics.h"
#include "base/parallel_blocks.h"

namespace tlm {
namespace {

constexpr int MAX_Z = 2 * MAX_MARGINS + 64;

// The non-zero entries of z_i (at most 2K + J + 1): their indices and values.
void z_of(const distance_rows& R, int i, std::vector<int>& index, std::vector<double>& value,
          int& count) {
    const calib_problem& p = *R.p;
    count = 0;
    for (int k = 0; k < R.K; ++k) {
        const int c = p.group_ids[k][i];
        if (c < 0 || c >= p.cat_counts[k]) continue;
        if (c >= 1) {
            index[count] = R.first[k] + c - 1;
            value[count++] = 1.0;
        }
        index[count] = R.n_slots + k;
        value[count++] = 1.0;
    }
    for (int j = 0; j < R.J; ++j) {
        index[count] = R.n_slots + R.K + j;
        value[count++] = p.numeric->columns[j][i];
    }
    index[count] = R.q - 1;
    value[count++] = 1.0;
}

// One row's sparse z_i at a time, and its argument a_i' lambda = z_i' eta.
struct row_z {
    std::vector<int> index;
    std::vector<double> value;
    int count = 0;
    explicit row_z(const distance_rows& R)
        : index(static_cast<std::size_t>(MAX_Z + R.J)), value(index.size()) {}
    double argument(const distance_rows& R, const std::vector<double>& eta, int i) {
        z_of(R, i, index, value, count);
        double u = 0.0;
        for (int a = 0; a < count; ++a) u += eta[index[a]] * value[a];
        return u;
    }
};

// Largest share error of the category totals in s (z layout) and numeric
// error with the sums of |w x| in ax.
double errors_of(const distance_rows& R, const std::vector<double>& s,
                 const std::vector<double>& ax) {
    const calib_problem& p = *R.p;
    double worst = 0.0;
    for (int k = 0; k < R.K; ++k) {
        const double V = s[static_cast<std::size_t>(R.n_slots + k)];
        if (!(V > 0)) {
            if (V != V) raise_max(worst, V);
            continue;
        }
        double rest = V;
        for (int j = 1; j < p.cat_counts[k]; ++j) {
            const double T = s[static_cast<std::size_t>(R.first[k] + j - 1)];
            rest -= T;
            raise_max(worst, std::fabs(T / V - p.targets[k][j]));
        }
        if (p.cat_counts[k] >= 1) raise_max(worst, std::fabs(rest / V - p.targets[k][0]));
    }
    const double W = s[static_cast<std::size_t>(R.q - 1)];
    for (int j = 0; j < R.J; ++j) {
        const double sx = s[static_cast<std::size_t>(R.n_slots + R.K + j)];
        raise_max(worst, std::fabs(sx - p.numeric->means[j] * W) / ax[static_cast<std::size_t>(j)]);
    }
    return worst;
}

}  // namespace

constraint_layout make_constraint_layout(const calib_problem& p, int J, const double* means,
                                         const std::vector<double>& scale) {
    constraint_layout R;
    R.K = p.K;
    R.J = J;
    R.first.resize(static_cast<std::size_t>(R.K));
    for (int k = 0; k < R.K; ++k) {
        R.first[k] = R.n_slots;
        R.n_slots += p.cat_counts[k] > 1 ? p.cat_counts[k] - 1 : 0;
    }
    R.P = R.n_slots + R.J + 1;
    R.q = R.n_slots + R.K + R.J + 1;
    const int one = R.q - 1;
    R.col1.assign(R.P, -1);
    R.col2.assign(R.P, -1);
    R.coef1.assign(R.P, 0.0);
    R.coef2.assign(R.P, 0.0);
    for (int k = 0; k < R.K; ++k)
        for (int j = 1; j < p.cat_counts[k]; ++j) {
            const int r = R.first[k] + j - 1;
            R.col1[r] = r;
            R.coef1[r] = 1.0;
            R.col2[r] = R.n_slots + k;
            R.coef2[r] = -p.targets[k][j];
        }
    for (int j = 0; j < R.J; ++j) {
        const int r = R.n_slots + j;
        R.col1[r] = R.n_slots + R.K + j;
        R.coef1[r] = 1.0 / scale[j];
        R.col2[r] = one;
        R.coef2[r] = -means[j] / scale[j];
    }
    R.col1[R.P - 1] = one;
    R.coef1[R.P - 1] = 1.0;
    return R;
}

distance_rows make_distance_rows(const calib_problem& p, distance_kind kind, std::vector<double> d) {
    const int J = p.numeric ? p.numeric->J : 0;
    // A numeric row is scaled by the mean absolute deviation of its column
    // under d, so that every row of the Newton system has the size of a share.
    std::vector<double> scale(static_cast<std::size_t>(J), 1.0);
    for (int j = 0; j < J; ++j) {
        const double* x = p.numeric->columns[j];
        const double m = p.numeric->means[j];
        double dev = 0.0, mass = 0.0;
        for (int i = 0; i < p.n; ++i) {
            dev += d[i] * std::fabs(x[i] - m);
            mass += d[i] * std::fabs(x[i]);
        }
        double sj = dev > 0 ? dev / p.n : mass / p.n;
        if (!(sj > 0) || !std::isfinite(sj)) sj = 1.0;
        scale[static_cast<std::size_t>(j)] = sj;
    }
    distance_rows R;
    static_cast<constraint_layout&>(R) =
        make_constraint_layout(p, J, p.numeric ? p.numeric->means : nullptr, scale);
    R.p = &p;
    R.kind = kind;
    R.n = p.n;
    R.b.assign(R.P, 0.0);
    R.b[R.P - 1] = p.n;
    R.d = std::move(d);
    return R;
}

std::vector<double> row_coefficients(const distance_rows& R, const std::vector<double>& lambda) {
    std::vector<double> eta(static_cast<std::size_t>(R.q), 0.0);
    for (int r = 0; r < R.P; ++r) {
        eta[R.col1[r]] += R.coef1[r] * lambda[r];
        if (R.col2[r] >= 0) eta[R.col2[r]] += R.coef2[r] * lambda[r];
    }
    return eta;
}

distance_moments distance_pass(const distance_rows& R, const std::vector<double>& lambda,
                               bool hessian) {
    const int q = R.q, P = R.P;
    const std::vector<double> eta = row_coefficients(R, lambda);
    const std::size_t uq = static_cast<std::size_t>(q);
    // Each block of rows sums into its own partials; the partials are added
    // in block order, a wave of as many blocks as threads at a time, so the
    // sums are the same bits at every thread count.
    struct partials {
        std::vector<double> s, ax, G;
        double objective = 0.0;
    };
    auto sum_block = [&](partials& B, std::int64_t begin, std::int64_t end) {
        B.s.assign(uq, 0.0);
        B.ax.assign(static_cast<std::size_t>(R.J), 0.0);
        if (hessian) B.G.assign(uq * uq, 0.0);
        B.objective = 0.0;
        row_z z(R);
        const std::vector<int>& index = z.index;
        const std::vector<double>& value = z.value;
        for (std::int64_t ii = begin; ii < end; ++ii) {
            const int i = static_cast<int>(ii);
            const double d = R.d[static_cast<std::size_t>(i)];
            if (!(d > 0)) continue;
            const double u = z.argument(R, eta, i);
            const int count = z.count;
            const g_value g = g_function_ball(R.kind, u, R.box_lo(i), R.box_hi(i), R.mu * d);
            B.objective += d * g.conj;
            const double w = d * g.g;
            for (int a = 0; a < count; ++a) B.s[index[a]] += w * value[a];
            for (int j = 0; j < R.J; ++j)
                B.ax[static_cast<std::size_t>(j)] += std::fabs(w * R.p->numeric->columns[j][i]);
            if (hessian && g.dg != 0) {
                const double h = d * g.dg;
                for (int a = 0; a < count; ++a) {
                    const double ha = h * value[a];
                    const std::size_t ia = static_cast<std::size_t>(index[a]);
                    for (int c = 0; c < count; ++c)
                        B.G[ia * uq + static_cast<std::size_t>(index[c])] += ha * value[c];
                }
            }
        }
    };
    const std::int64_t blocks = block_count(R.n);
    const int threads = resolve_threads(R.p->threads);
    const std::int64_t wave = std::max<std::int64_t>(1, std::min<std::int64_t>(threads, blocks));
    std::vector<partials> part(static_cast<std::size_t>(wave));
    std::vector<double> s(uq, 0.0), ax(static_cast<std::size_t>(R.J), 0.0), G;
    if (hessian) G.assign(uq * uq, 0.0);
    double objective = 0.0;
    for (std::int64_t first = 0; first < blocks; first += wave) {
        check_cancel(*R.p);
        const std::int64_t count = std::min(wave, blocks - first);
        run_blocks(count, threads, [&](std::int64_t k) {
            const row_block rows = block_rows(R.n, first + k);
            sum_block(part[static_cast<std::size_t>(k)], rows.begin, rows.end);
        });
        for (std::int64_t k = 0; k < count; ++k) {
            const partials& B = part[static_cast<std::size_t>(k)];
            objective += B.objective;
            for (std::size_t a = 0; a < uq; ++a) s[a] += B.s[a];
            for (std::size_t j = 0; j < ax.size(); ++j) ax[j] += B.ax[j];
            for (std::size_t a = 0; a < G.size(); ++a) G[a] += B.G[a];
        }
    }
    distance_moments m;
    for (int r = 0; r < P; ++r) objective -= R.b[r] * lambda[r];
    m.objective = objective;
    m.gradient.assign(static_cast<std::size_t>(P), 0.0);
    for (int r = 0; r < P; ++r) {
        double v = R.coef1[r] * s[R.col1[r]];
        if (R.col2[r] >= 0) v += R.coef2[r] * s[R.col2[r]];
        m.gradient[r] = v - R.b[r];
    }
    m.max_error = errors_of(R, s, ax);
    if (hessian) {
        // T = G B' (q x P), then H = B T (P x P).
        std::vector<double> T(uq * static_cast<std::size_t>(P), 0.0);
        for (int a = 0; a < q; ++a)
            for (int r = 0; r < P; ++r) {
                double v = R.coef1[r] * G[a * uq + R.col1[r]];
                if (R.col2[r] >= 0) v += R.coef2[r] * G[a * uq + R.col2[r]];
                T[a * static_cast<std::size_t>(P) + r] = v;
            }
        m.hessian.assign(static_cast<std::size_t>(P) * P, 0.0);
        for (int r = 0; r < P; ++r)
            for (int c = 0; c < P; ++c) {
                double v = R.coef1[r] * T[static_cast<std::size_t>(R.col1[r]) * P + c];
                if (R.col2[r] >= 0) v += R.coef2[r] * T[static_cast<std::size_t>(R.col2[r]) * P + c];
                m.hessian[static_cast<std::size_t>(r) * P + c] = v;
            }
    }
    return m;
}

void distance_weights(const distance_rows& R, const std::vector<double>& lambda, double* w) {
    const std::vector<double> eta = row_coefficients(R, lambda);
    for_each_block(R.n, resolve_threads(R.p->threads), [&](std::int64_t, std::int64_t begin,
                                                          std::int64_t end) {
        distance_weights_of_rows(R, eta, static_cast<int>(begin), static_cast<int>(end), w);
    });
}

void distance_weights_of_rows(const distance_rows& R, const std::vector<double>& eta, int begin,
                              int end, double* w) {
    row_z z(R);
    for (int i = begin; i < end; ++i) {
        const double d = R.d[static_cast<std::size_t>(i)];
        if (!(d > 0)) {
            w[i] = 0.0;
            continue;
        }
        const double u = z.argument(R, eta, i);
        w[i] = d * g_function_ball(R.kind, u, R.box_lo(i), R.box_hi(i), R.mu * d).g;
    }
}

double dual_recession(const distance_rows& R, const std::vector<double>& r, double* size) {
    const std::vector<double> eta = row_coefficients(R, r);
    row_z z(R);
    double total = 0.0, mass = 0.0;
    for (int i = 0; i < R.n; ++i) {
        const double d = R.d[static_cast<std::size_t>(i)];
        if (!(d > 0)) continue;
        const double t = z.argument(R, eta, i);
        const double bound = t > 0 ? R.box_hi(i) : R.box_lo(i);
        if (t == 0) continue;
        if (!std::isfinite(bound)) return INFINITY;
        total += d * bound * t;
        mass += std::fabs(d * bound * t);
    }
    double br = 0.0;
    for (int k = 0; k < R.P; ++k) br += R.b[k] * r[k];
    *size = mass + std::fabs(br);
    return total - br;
}

}  // namespace tlm
