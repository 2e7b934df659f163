// The exact ORIS step of a margin with missing codes when boxes bind.
//
// The closed-form update of such a margin shares the total out as if no cell
// were clamped, and a category whose cells reach their boxes then takes its
// part back only over many sweeps: with missing codes the valid mass is free,
// and at the bounded point a category at its upper box total fixes it. This
// step is the block step of the dual (the margin's multipliers together with
// the one of the total mass) on the clamped masses: the categories and the
// missing cells split the total W by base/valid_mass_split.h, each group's
// factor meeting its part exactly over its cells' clamped curve
// (base/clamped_curve.h). The missing cells' factor is the t-weighted
// geometric mean of the categories' factors, as in the closed form.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// Largest log mass a cell's unprojected mass is formed from.
constexpr double LOG_RANGE = 700.0;

// The cells of positive initial mass of every category of margin k, and
// last those missing in it (a cell of initial mass 0 keeps mass 0).
void gather_category_cells(oris_state& s, int k) {
    const int C = s.p.cat_counts[k];
    if (s.category_cells.size() != static_cast<std::size_t>(s.K)) s.category_cells.resize(s.K);
    std::vector<std::vector<int>>& lists = s.category_cells[static_cast<std::size_t>(k)];
    lists.assign(static_cast<std::size_t>(C) + 1, {});
    for (int j = 0; j <= C; ++j) lists[static_cast<std::size_t>(j)].reserve(s.slot_count[s.off[k] + j]);
    with_margin_codes(s.table, k, [&](const auto* codes) {
        for (int c = 0; c < s.M; ++c)
            if (s.X_init[c] > 0) lists[static_cast<std::size_t>(codes[c])].push_back(c);
    });
}

}  // namespace

int oris_missing_step(oris_state& s, int k) {
    const calib_problem& p = s.p;
    const int C = p.cat_counts[k];
    const int b = s.off[k];
    const double* t = p.targets[k];
    if (s.soft.active || C < 1 || s.slot_cells[b + C].empty()) return 0;
    double tsum = 0.0;
    for (int j = 0; j < C; ++j) {
        if (!(t[j] > 0) || s.slot_count[b + j] == 0) return 0;
        tsum += t[j];
    }
    // Some cell's cap factor is not 1: the last projection (the start of
    // the sweep under SRAA-m) clamped it.
    if (!(s.history ? s.sweep_clamped : s.n_cap_active > 0)) return 0;
    const int M = s.M;
    const double* rho = s.rho.data();

    const std::size_t k_ = static_cast<std::size_t>(k);
    if (s.category_cells.size() != static_cast<std::size_t>(s.K) || s.category_cells[k_].empty())
        gather_category_cells(s, k);
    const std::vector<std::vector<int>>& lists = s.category_cells[k_];
    const std::size_t G = static_cast<std::size_t>(C) + 1;
    auto cells_of = [&](std::size_t q) -> const std::vector<int>& { return lists[q]; };

    // The unprojected masses: X_init e^Lambda (linear path: the current
    // masses over their cap factors, as the projection forms them).
    std::vector<double>& u = s.unprojected;
    u.resize(static_cast<std::size_t>(M));
    for (std::size_t q = 0; q < G; ++q) {
        double mass = 0.0;
        for (int c : cells_of(q)) {
            double v;
            if (s.log_path) {
                const double l = s.logX_init[c] + s.Lambda[c];
                if (!(std::fabs(l) <= LOG_RANGE)) return 0;
                v = std::exp(l);
            } else {
                v = rho[c] > 0 ? s.X_lin[c] / rho[c] : 0.0;
                if (!std::isfinite(v)) return 0;
            }
            u[c] = v;
            mass += v;
        }
        if (q < static_cast<std::size_t>(C) && !(mass > 0)) return 0;
    }

    s.curves.resize(std::max(s.curves.size(), G));
    if (s.breakpoint_orders.size() != static_cast<std::size_t>(s.K)) s.breakpoint_orders.resize(s.K);
    std::vector<std::vector<std::uint32_t>>& orders = s.breakpoint_orders[k_];
    orders.resize(G);
    s.split_groups.assign(G, split_group{});
    const double* L = s.L.data();
    const double* U = s.U.data();
    for (std::size_t q = 0; q < G; ++q) {
        clamped_curve& curve = s.curves[q];
        curve.build(
            cells_of(q), [&](int c) { return u[c]; }, [&](int c) { return L[c]; },
            [&](int c) { return U[c]; }, orders[q], s.curve_points);
        split_group& g = s.split_groups[q];
        g.lowest = curve.lowest;
        g.highest = curve.highest;
        if (q == static_cast<std::size_t>(C)) {
            g.coef = g.slope = -1.0;
            g.offset = s.W;
        } else {
            g.coef = g.slope = t[q] / tsum;
        }
    }
    auto solve = [&](const double* target, double* v) {
        for (std::size_t q = 0; q < G; ++q) v[q] = split_log(s.curves[q].factor(target[q]));
    };
    double V = 0.0;
    if (!split_valid_mass(s.split_groups, s.splitting, solve, &V)) return 0;
    const std::vector<double>& v = s.splitting.v;
    for (std::size_t q = 0; q < G; ++q)
        if (!std::isfinite(v[q])) return 0;
    if (!s.log_path)
        for (std::size_t q = 0; q < G; ++q)
            if (!(std::exp(s.lambda[b + static_cast<int>(q)] + v[q]) <= s.F_cap)) return 2;

    double top = s.max_log_X_tilde;
    for (std::size_t q = 0; q < G; ++q) {
        const int slot = b + static_cast<int>(q);
        const double d = v[q];
        const double a = std::exp(d);
        s.lambda[slot] += d;
        s.F[slot] = std::exp(s.lambda[slot]);
        if (q < static_cast<std::size_t>(C)) s.starve[slot] = 0;
        for (int c : cells_of(q)) {
            s.Lambda[c] += d;
            const double l = s.logX_init[c] + s.Lambda[c];
            if (d > 0 && std::isfinite(l)) top = std::max(top, l);
            const double y = u[c] * a;
            const double x = std::min(std::max(y, L[c]), U[c]);
            if (s.log_path) {
                const double lr = x > 0 ? std::log(x) - l : ORIS_LOG_TINY;
                s.log_rho[c] = lr;
                s.rho[c] = std::exp(lr);
            } else {
                s.X_lin[c] = x;
                s.rho[c] = y > 0 ? x / y : 1.0;
            }
        }
    }
    s.max_log_X_tilde = top;
    // A margin gathered for this one by the update before it is not read.
    s.carried_margin = -1;
    return 1;
}

}  // namespace tlm
