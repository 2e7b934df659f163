#include <algorithm>
#include <cmath>

#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

double sum_of(const double* x, int M) {
    double s = 0.0;
    for (int c = 0; c < M; ++c) s += x[c];
    return s;
}

double category_mass(const std::vector<int>& cells, const double* x) {
    double r = 0.0;
    for (int c : cells) r += x[c];
    return r;
}

double lower_sum(const std::vector<int>& cells, const std::vector<double>& L) {
    double r = 0.0;
    for (int c : cells) r += L[static_cast<std::size_t>(c)];
    return r;
}

// Largest |r_j / T - target_j| over the categories of one margin.
double margin_error(const double* r, const double* targets, int C, double T) {
    double g = 0.0;
    for (int j = 0; j < C; ++j) g = std::max(g, std::fabs(r[j] / T - targets[j]));
    return g;
}

// Scales the category's cells towards total t, fixing cells that would leave
// their bounds (active set). o is the category's current mass.
void bounded_scaling(raking_state& s, const std::vector<int>& cells, double* x, double o, double t) {
    const std::size_t m = cells.size();
    s.scratch_mass.resize(m);
    s.scratch_fixed.assign(m, 0);  // 0 free, 1 at lower bound, 2 at upper bound
    for (std::size_t l = 0; l < m; ++l) s.scratch_mass[l] = x[cells[l]];
    double F = 0.0;
    double O = o;
    double factor = 0.0;
    std::size_t passes = 0;
    for (;;) {
        const double u = t - F;
        if (u <= 0) {
            factor = 0.0;
            break;
        }
        const double ratio = u / O;
        bool fixed_any = false;
        for (std::size_t l = 0; l < m; ++l) {
            if (s.scratch_fixed[l]) continue;
            const int c = cells[l];
            const double b = s.scratch_mass[l];
            const double w = ratio * b;
            if (w > s.U[static_cast<std::size_t>(c)]) {
                s.scratch_fixed[l] = 2;
                F += s.U[static_cast<std::size_t>(c)];
                O -= b;
                fixed_any = true;
            } else if (w < s.L[static_cast<std::size_t>(c)]) {
                s.scratch_fixed[l] = 1;
                F += s.L[static_cast<std::size_t>(c)];
                O -= b;
                fixed_any = true;
            }
        }
        ++passes;
        if (!fixed_any) {
            factor = u / O;
            break;
        }
        if (passes >= m || O < 1e-15) {
            factor = (O > 0 && t - F > 0) ? (t - F) / O : 0.0;
            break;
        }
    }
    for (std::size_t l = 0; l < m; ++l) {
        const int c = cells[l];
        switch (s.scratch_fixed[l]) {
            case 1: x[c] = s.L[static_cast<std::size_t>(c)]; break;
            case 2: x[c] = s.U[static_cast<std::size_t>(c)]; break;
            default: x[c] = factor * s.scratch_mass[l]; break;
        }
    }
}

void set_to_lower(const std::vector<int>& cells, const std::vector<double>& L, double* x) {
    for (int c : cells) x[c] = L[static_cast<std::size_t>(c)];
}

}  // namespace

double raking_sweep(raking_state& s, double* x, metric_record* metrics) {
    const calib_problem& p = s.p;
    const int M = s.table.n_cells;
    const double T = sum_of(x, M);

    if (s.greedy) {
        std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
            return s.greedy_error[static_cast<std::size_t>(a)] > s.greedy_error[static_cast<std::size_t>(b)];
        });
    }

    std::vector<double> r;
    for (int f : s.order) {
        const std::size_t fi = static_cast<std::size_t>(f);
        const int C = p.cat_counts[f];
        const double* targets = p.targets[f];
        const auto& margin_lists = s.lists[fi];
        r.assign(static_cast<std::size_t>(C), 0.0);
        for (int j = 0; j < C; ++j) r[static_cast<std::size_t>(j)] = category_mass(margin_lists[static_cast<std::size_t>(j)], x);

        if (s.greedy && T > 0) s.greedy_error[fi] = margin_error(r.data(), targets, C, T);
        const double exponent = s.damping ? s.omega[fi] : 1.0;

        for (int j = 0; j < C; ++j) {
            const auto& cells = margin_lists[static_cast<std::size_t>(j)];
            double& rj = r[static_cast<std::size_t>(j)];
            const double o = rj;
            double t = T * targets[j];
            if (o < T * 1e-15) {
                if (t > 0) set_to_lower(cells, s.L, x);
                rj = lower_sum(cells, s.L);
                continue;
            }
            if (exponent != 1.0) t = o * std::pow(t / o, exponent);
            if (cells.empty()) {
                rj = 0.0;
                continue;
            }
            if (o < 1e-15) {
                if (t > 0) set_to_lower(cells, s.L, x);
                rj = category_mass(cells, x);
                continue;
            }
            bounded_scaling(s, cells, x, o, t);
            rj = category_mass(cells, x);
        }

        if (s.damping && p.sor_auto && T > 0) {
            const double g = margin_error(r.data(), targets, C, T);
            if (g > s.post_error[fi])
                s.omega[fi] = std::max(0.7 * s.omega[fi], p.sor_omega_min);
            else
                s.omega[fi] = std::min(1.05 * s.omega[fi], 1.0);
            s.post_error[fi] = g;
        }
    }

    const double total = sum_of(x, M);
    const double n = static_cast<double>(p.n);
    if (total > 0) {
        const double scale = n / total;
        for (int c = 0; c < M; ++c) x[c] *= scale;
    }
    margin_totals(p, s.table, x, s.offsets, s.totals);
    if (metrics) {
        *metrics = metrics_from_totals(p, s.offsets, s.totals, n);
        return (*metrics)[MAX_ERR];
    }
    return max_share_error(p, s.offsets, s.totals, n);
}

double raking_weight_change(raking_state& s, const double* x) {
    double change = 0.0;
    for (int c = 0; c < s.table.n_cells; ++c) {
        change += std::fabs(x[c] - s.snapshot[static_cast<std::size_t>(c)]);
        s.snapshot[static_cast<std::size_t>(c)] = x[c];
    }
    return change / s.p.n;
}

}  // namespace tlm
