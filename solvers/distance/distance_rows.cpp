// The distance solver's constraint rows: each respondent's sparse z, the rows
// B that turn them into the calibration equations, and the passes over the
// respondents at a dual point: the dual's value, gradient and Hessian with the
// equations' errors, the weights it gives, and the dual's recession function
// that proves the equations out of reach within the boxes.
#include "solvers/distance/distance_rows.h"

#include <cmath>
#include <utility>

#include "base/block_groups.h"
#include "base/cell_table.h"
#include "base/cancel.h"
#include "base/parallel_blocks.h"
#include "base/metrics.h"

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

// z_i of respondent i (count entries of index and value) and its predictor
// z_i' eta.
double predictor(const distance_rows& R, const std::vector<double>& eta, int i,
                 std::vector<int>& index, std::vector<double>& value, int& count) {
    z_of(R, i, index, value, count);
    double u = 0.0;
    for (int a = 0; a < count; ++a) u += eta[index[a]] * value[a];
    return u;
}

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

// Adds the respondents first .. last-1 at the predictors eta into one
// partial of the pass (distance_pass): the objective, s, ax and, when asked,
// G, laid out as `layout` says.
void add_respondents(const distance_rows& R, const std::vector<double>& eta, bool hessian,
                     int first, int last, const partial_layout& layout, double* part) {
    const std::size_t uq = static_cast<std::size_t>(R.q);
    double* s = layout.part(part, 1);
    double* ax = layout.part(part, 2);
    double* G = layout.part(part, 3);
    std::vector<int> index(static_cast<std::size_t>(MAX_Z + R.J));
    std::vector<double> value(index.size());
    double objective = 0.0;
    for (int i = first; i < last; ++i) {
        const double d = R.d[static_cast<std::size_t>(i)];
        if (!(d > 0)) continue;
        int count;
        const double u = predictor(R, eta, i, index, value, count);
        const g_value g = g_function_ball(R.kind, u, R.box_lo(i), R.box_hi(i), R.ball(i));
        objective += d * g.conj;
        const double w = d * g.g;
        for (int a = 0; a < count; ++a) s[index[a]] += w * value[a];
        for (int j = 0; j < R.J; ++j) ax[j] += std::fabs(w * R.p->numeric->columns[j][i]);
        if (hessian && g.dg != 0) {
            const double h = d * g.dg;
            for (int a = 0; a < count; ++a) {
                const double ha = h * value[a];
                const std::size_t ia = static_cast<std::size_t>(index[a]);
                for (int c = 0; c < count; ++c)
                    G[ia * uq + static_cast<std::size_t>(index[c])] += ha * value[c];
            }
        }
    }
    part[0] = objective;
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
    R.threads = resolve_threads(p.threads);
    R.kind = kind;
    R.n = row_count(p);
    R.total = p.n;
    if (p.given_cells) {
        R.count.resize(static_cast<std::size_t>(R.n));
        for (int i = 0; i < R.n; ++i) R.count[static_cast<std::size_t>(i)] = row_observations(p, i);
    }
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
    const std::size_t uJ = static_cast<std::size_t>(R.J);
    check_cancel(*R.p);  // here, on the calling thread: the blocks may run on others
    // One partial: the objective, s (q), ax (J) and, when asked, G (q x q);
    // summed in blocks of respondents, the same bits at every thread count.
    const partial_layout layout{1, uq, uJ, hessian ? uq * uq : 0};
    std::vector<double> sums(layout.width());
    sum_over_blocks(R.n, R.threads, layout.width(), sums.data(),
                    [&](std::int64_t from, std::int64_t to, double* part) {
                        add_respondents(R, eta, hessian, static_cast<int>(from),
                                        static_cast<int>(to), layout, part);
                    });
    double objective = sums[0];
    const std::vector<double> s(layout.part(sums.data(), 1), layout.part(sums.data(), 2));
    const std::vector<double> ax(layout.part(sums.data(), 2), layout.part(sums.data(), 3));
    const double* G = layout.part(sums.data(), 3);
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

double respondent_squares(const distance_rows& R, const double* w) {
    double s = 0.0;
    for (int i = 0; i < R.n; ++i) s += w[i] * w[i] / R.row_count_of(i);
    return s;
}

void distance_weights(const distance_rows& R, const std::vector<double>& lambda, double* w) {
    const std::vector<double> eta = row_coefficients(R, lambda);
    for_each_block(R.n, R.threads, [&](std::int64_t, std::int64_t from, std::int64_t to) {
        std::vector<int> index(static_cast<std::size_t>(MAX_Z + R.J));
        std::vector<double> value(index.size());
        for (int i = static_cast<int>(from); i < static_cast<int>(to); ++i) {
            const double d = R.d[static_cast<std::size_t>(i)];
            if (!(d > 0)) {
                w[i] = 0.0;
                continue;
            }
            int count;
            const double u = predictor(R, eta, i, index, value, count);
            w[i] = d * g_function_ball(R.kind, u, R.box_lo(i), R.box_hi(i), R.ball(i)).g;
        }
    });
}

double dual_recession(const distance_rows& R, const std::vector<double>& r, double* size) {
    const std::vector<double> eta = row_coefficients(R, r);
    std::vector<int> index(static_cast<std::size_t>(MAX_Z + R.J));
    std::vector<double> value(index.size());
    double total = 0.0, mass = 0.0;
    for (int i = 0; i < R.n; ++i) {
        const double d = R.d[static_cast<std::size_t>(i)];
        if (!(d > 0)) continue;
        int count;
        const double t = predictor(R, eta, i, index, value, count);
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
