#include <cmath>

#include "core/logging.h"
#include "solvers/raking/raking.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Set-up: cell table, cell masses and bounds, feasibility, category lists and
// the per-margin state. Returns false when the run ends before iterating.
bool set_up(raking_state& s) {
    const calib_problem& p = s.p;
    if (build_cell_table(p.n, p.K, p.group_ids, p.cat_counts, p.weights, &s.table) != 0) {
        s.out.status = CALIB_INVALID;
        return false;
    }
    const int M = s.table.n_cells;
    s.X_init = cell_masses(s.table, p.weights);
    const double upper = std::isfinite(std::fabs(p.max_weight)) ? p.max_weight : 1e300;
    s.L.resize(static_cast<std::size_t>(M));
    s.U.resize(static_cast<std::size_t>(M));
    for (int c = 0; c < M; ++c) {
        const double count = s.table.n_per_cell[static_cast<std::size_t>(c)];
        s.L[static_cast<std::size_t>(c)] = p.min_weight * count;
        s.U[static_cast<std::size_t>(c)] = upper * count;
    }
    const int bounds = check_cell_bounds(s.table, p, nullptr, s.X_init.data(), 0);
    if (bounds != 0) {
        s.out.status = bounds;
        return false;
    }
    s.lists = build_category_lists(s.table, p.K, p.cat_counts);
    s.offsets = margin_offsets(p.K, p.cat_counts);

    // Targets that the cell bounds cannot reach never count as converged.
    for (int k = 0; k < p.K && !s.infeasible_targets; ++k) {
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            double SL = 0.0, SU = 0.0;
            for (int c : s.lists[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)]) {
                SL += s.L[static_cast<std::size_t>(c)];
                SU += s.U[static_cast<std::size_t>(c)];
            }
            const double m = p.n * p.targets[k][j];
            if (SL * 0.999999999 > m || m > SU * 1.000000001) {
                s.infeasible_targets = true;
                break;
            }
        }
    }

    const std::size_t K = static_cast<std::size_t>(p.K);
    s.omega.assign(K, p.sor_omega_init);
    s.post_error.assign(K, INF);
    s.greedy_error.assign(K, 1.0 / p.K);
    s.order.resize(K);
    for (int k = 0; k < p.K; ++k) s.order[static_cast<std::size_t>(k)] = k;
    s.damping = p.sor_enabled && (p.min_weight > 0 || upper < 1e300);
    s.greedy = p.greedy_scheduler == 1;
    if (p.accelerate && s.greedy) {
        s.greedy = false;
        calib_log(p, "[raking] greedy scheduler disabled under SRAA-m acceleration; using round_robin");
    }
    s.x = s.X_init;
    s.snapshot = s.X_init;
    return true;
}

void finish(raking_state& s) {
    const calib_problem& p = s.p;
    if (s.best_sweep >= 0 && s.have_last_metrics) {
        s.out.mean_error = s.last_metrics[MEAN_ERR];
        s.out.kl = s.last_metrics[KL];
        s.out.chi2 = s.last_metrics[CHI2];
        s.out.grake_norm = s.last_metrics[GRAKE_NORM];
    }
    const int M = s.table.n_cells;
    double total = 0.0;
    for (int c = 0; c < M; ++c) total += s.x[static_cast<std::size_t>(c)];
    if (total > 0) {
        const double scale = p.n / total;
        for (int c = 0; c < M; ++c) s.x[static_cast<std::size_t>(c)] *= scale;
    }
    s.out.best_error = s.best_value;
    s.out.best_iter = s.best_sweep;
    s.out.convergence_solver_objective = s.best_objective;
    s.out.convergence_minimized_metric = p.metric;

    // Each observation takes its cell's change of mass.
    std::vector<double> ratio(static_cast<std::size_t>(M), 1.0);
    for (int c = 0; c < M; ++c) {
        const double x0 = s.X_init[static_cast<std::size_t>(c)];
        if (x0 > 1e-10) ratio[static_cast<std::size_t>(c)] = s.x[static_cast<std::size_t>(c)] / x0;
    }
    const int* cell = s.table.obs_cell.data();
    double* w = p.weights;
    for (int i = 0; i < p.n; ++i) w[i] *= ratio[static_cast<std::size_t>(cell[i])];

    const bound_counts counts = apply_weight_bounds(p.weights, p.n, p, s.table);
    s.out.n_bounds_violated = counts.n_bounds_violated;
    s.out.n_bounds_clamped = counts.n_bounds_clamped;
}

}  // namespace

solver_outcome raking_solve(const calib_problem& problem) {
    raking_state s(problem);
    s.out.status = CALIB_BUDGET_EXHAUSTED;
    s.out.convergence_solver_objective = INF;
    if (!set_up(s)) return s.out;
    if (problem.accelerate)
        raking_sraa_loop(s);
    else
        raking_plain_loop(s);
    finish(s);
    return s.out;
}

}  // namespace tlm
