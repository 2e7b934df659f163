// Set-up, the margin step on unclamped masses and share errors among valid
// cells, shared by greenkhorn and sinkhorn.
#include "solvers/scaling/scaling_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/logging.h"

namespace tlm {

double sum_of(const double* x, int M) {
    double s = 0.0;
    for (int c = 0; c < M; ++c) s += x[c];
    return s;
}

int scaling_setup(scaling_model& m, solver_outcome& out) {
    const calib_problem& p = m.p;
    cell_setup setup;
    setup.column_limit = true;
    const int status = prepare_cells(p, &m.cp, &out, setup);
    if (status != 0) return status;

    m.M = m.cp.table.n_cells;
    m.N = static_cast<double>(p.n);
    m.lists = build_category_lists(m.cp.table, p.K, p.cat_counts);
    m.offsets = margin_offsets(p.K, p.cat_counts);
    m.missing.assign(static_cast<std::size_t>(p.K), {});
    int C_max = 0;
    for (int k = 0; k < p.K; ++k) {
        const int C = p.cat_counts[k];
        C_max = std::max(C_max, C);
        with_margin_codes(m.cp.table, k, [&](const auto* codes) {
            for (int c = 0; c < m.M; ++c) {
                const int j = codes[c];
                if (j < 0 || j >= C) m.missing[static_cast<std::size_t>(k)].push_back(c);
            }
        });
        if (!m.missing[static_cast<std::size_t>(k)].empty()) m.any_missing = true;
    }
    m.factors.assign(static_cast<std::size_t>(C_max), 1.0);
    for (std::size_t c = 0; c < m.cp.L.size(); ++c)
        if (m.cp.L[c] > 0 || std::isfinite(m.cp.U[c])) m.boxed = true;
    return 0;
}

void clamp_masses(const scaling_model& m, const double* Z, double* X) {
    for (int c = 0; c < m.M; ++c) X[c] = box(m, c, Z[c]);
}

double box_factor(const scaling_model& m, const std::vector<int>& cells, const double* Z,
                  double target) {
    if (cells.empty()) return 1.0;
    const double* L = m.cp.L.data();
    const double* U = m.cp.U.data();
    double sumL = 0.0, sumU = 0.0, sumZ = 0.0;
    for (int c : cells) {
        sumL += L[c];
        sumU += U[c];
        sumZ += Z[c];
    }
    if (!(target > sumL)) {  // every cell on its lower bound
        double a = INF;
        for (int c : cells)
            if (Z[c] > 0) a = std::min(a, std::max(L[c], 0.0) / Z[c]);
        return std::isfinite(a) ? a : 1.0;
    }
    if (!(target < sumU)) {  // every cell on its upper bound
        double a = 0.0;
        for (int c : cells)
            if (Z[c] > 0) a = std::max(a, U[c] / Z[c]);
        return a > 0 ? a : 1.0;
    }
    if (!(sumZ > 0)) return 1.0;
    // The clamped total is piecewise linear and nondecreasing in a: Newton
    // steps on it, kept inside the bracket, end on the right piece.
    double a = target / sumZ;
    double lo = 0.0, hi = INF;
    const double tol = 1e-14 * std::fabs(target);
    for (int it = 0; it < 200; ++it) {
        double g = -target, slope = 0.0;
        for (int c : cells) {
            const double v = Z[c] * a;
            if (v <= L[c]) {
                g += L[c];
            } else if (v >= U[c]) {
                g += U[c];
            } else {
                g += v;
                slope += Z[c];
            }
        }
        if (std::fabs(g) <= tol) break;
        if (g < 0)
            lo = a;
        else
            hi = a;
        double next = slope > 0 ? a - g / slope : lo;
        if (!(next > lo && next < hi)) next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * a;
        if (std::fabs(next - a) <= 1e-16 * a || (std::isfinite(hi) && hi - lo <= 1e-16 * hi)) break;
        a = next;
    }
    return a;
}

namespace {

// Scales the cells of one list by a and clamps them.
void scale_cells(const scaling_model& m, const std::vector<int>& cells, double a, double* Z,
                 double* X) {
    for (int c : cells) scale_cell(m, c, a, Z, X);
}

bool stays_in_boxes(const scaling_model& m, const std::vector<int>& cells, double a,
                    const double* Z) {
    for (int c : cells) {
        const double v = Z[c] * a;
        const std::size_t ci = static_cast<std::size_t>(c);
        if (v < m.cp.L[ci] || v > m.cp.U[ci]) return false;
    }
    return true;
}

}  // namespace

void project_margin(scaling_model& m, int k, double* Z, double* X) {
    const calib_problem& p = m.p;
    const int C = p.cat_counts[k];
    const double* t = p.targets[k];
    const auto& lists = m.lists[static_cast<std::size_t>(k)];
    const auto& miss = m.missing[static_cast<std::size_t>(k)];
    std::vector<double>& a = m.factors;

    // Clamped and unclamped category totals; categories that vanish are left alone.
    double W = 0.0, Zmiss = 0.0;
    for (int c : miss) {
        W += X[c];
        Zmiss += Z[c];
    }
    std::vector<double>& Tz = m.Tz;
    std::vector<double>& Tx = m.Tx;
    std::vector<char>& active = m.active;
    Tz.assign(static_cast<std::size_t>(C), 0.0);
    Tx.assign(static_cast<std::size_t>(C), 0.0);
    for (int j = 0; j < C; ++j) {
        for (int c : lists[static_cast<std::size_t>(j)]) {
            Tx[static_cast<std::size_t>(j)] += X[c];
            Tz[static_cast<std::size_t>(j)] += Z[c];
        }
        W += Tx[static_cast<std::size_t>(j)];
    }
    active.assign(static_cast<std::size_t>(C), 0);
    for (int j = 0; j < C; ++j)
        active[static_cast<std::size_t>(j)] = !lists[static_cast<std::size_t>(j)].empty() &&
                                              Tx[static_cast<std::size_t>(j)] >= W * 1e-15 &&
                                              Tz[static_cast<std::size_t>(j)] > 0;

    if (miss.empty()) {
        for (int j = 0; j < C; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            if (!active[js]) continue;
            const double target = m.N * t[j];
            a[js] = m.boxed ? box_factor(m, lists[js], Z, target) : target / Tz[js];
            scale_cells(m, lists[js], a[js], Z, X);
        }
        return;
    }

    // Exact projection without boxes: factor kappa t_j / T_j with kappa the
    // t-weighted geometric mean of T_j / t_j, then every cell rescaled so
    // that the total is n.
    double logk = 0.0, tsum = 0.0, other = Zmiss;
    for (int j = 0; j < C; ++j) {
        const std::size_t js = static_cast<std::size_t>(j);
        if (active[js] && t[j] > 0) {
            logk += t[j] * (std::log(Tz[js]) - std::log(t[j]));
            tsum += t[j];
        } else if (!active[js]) {
            other += Tz[js];
        }
    }
    // Factors in logarithms: a target near the smallest double must not
    // overflow T_j / t_j on the way.
    const double log_kappa = tsum > 0 ? logk / tsum : 0.0;
    double after = other;
    for (int j = 0; j < C; ++j) {
        const std::size_t js = static_cast<std::size_t>(j);
        a[js] = !active[js] ? 1.0
                : t[j] > 0  ? std::exp(log_kappa + std::log(t[j]) - std::log(Tz[js]))
                            : 0.0;
        if (active[js]) after += a[js] * Tz[js];
    }
    const double s = after > 0 ? m.N / after : 1.0;
    bool inside = true;
    if (m.boxed) {
        inside = stays_in_boxes(m, miss, s, Z);
        for (int j = 0; j < C && inside; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            inside = stays_in_boxes(m, lists[js], a[js] * s, Z);
        }
    }
    double b = s;
    if (inside) {
        for (int j = 0; j < C; ++j) a[static_cast<std::size_t>(j)] *= s;
    } else {
        // Under binding boxes: the valid mass V splits into t_j V per
        // category and n - V for the missing cells, each by its box factor;
        // V is where the missing cells' factor equals the t-weighted
        // geometric mean of the category factors (decreasing in V: bisection).
        auto factors_at = [&](double V) {
            double tlog = 0.0;
            for (int j = 0; j < C; ++j) {
                const std::size_t js = static_cast<std::size_t>(j);
                if (!active[js]) {
                    a[js] = 1.0;
                    continue;
                }
                a[js] = box_factor(m, lists[js], Z, t[j] * V);
                if (t[j] > 0) tlog += t[j] * std::log(a[js]);
            }
            b = box_factor(m, miss, Z, m.N - V);
            return std::log(b) - (tsum > 0 ? tlog / tsum : 0.0);
        };
        double lo = 0.0, hi = m.N;
        for (int it = 0; it < 200 && hi - lo > 1e-15 * m.N; ++it) {
            const double V = 0.5 * (lo + hi);
            const double r = factors_at(V);
            if (r > 0)
                lo = V;
            else
                hi = V;
        }
        factors_at(0.5 * (lo + hi));
    }
    for (int j = 0; j < C; ++j) {
        const std::size_t js = static_cast<std::size_t>(j);
        if (active[js]) scale_cells(m, lists[js], a[js], Z, X);
    }
    scale_cells(m, miss, b, Z, X);
}

void margin_errors(const scaling_model& m, const std::vector<double>& totals, double* e) {
    const calib_problem& p = m.p;
    for (int k = 0; k < p.K; ++k) {
        const int C = p.cat_counts[k];
        const double* t = p.targets[k];
        const double* T = totals.data() + m.offsets[static_cast<std::size_t>(k)];
        double V = 0.0;
        for (int j = 0; j < C; ++j) V += T[j];
        double err = 0.0;
        for (int j = 0; j < C; ++j) {
            const double d = V > 0 ? std::fabs(T[j] / V - t[j]) : std::fabs(t[j]);
            raise_max(err, d);  // a NaN share raises the error for good
        }
        e[k] = err;
    }
}

metric_record scaling_metrics(const scaling_model& m, const double* X, double W) {
    std::vector<double> totals;
    margin_totals(m.p, m.cp.table, X, m.offsets, totals);
    metric_record rec = metrics_from_totals(m.p, m.offsets, totals, W);
    bool finite = std::isfinite(W);
    for (double T : totals) finite = finite && std::isfinite(T);
    if (!finite)
        for (double& v : rec) v = INF;
    return rec;
}

}  // namespace tlm
