// Dispatch: runs the registry row of the chosen id and copies the fields of
// its outcome that the row's flags name into the result.
#include <cstdio>
#include <cstring>

#include "base/cell_table.h"
#include "entry/entry_steps.h"
#include "entry/final_check.h"
#include "base/logging.h"
#include "entry/solver_registry.h"

namespace tlm {
namespace {

void copy_extension(const solver_outcome& o, calib_result& r) {
    r.n_cells_active = o.n_cells_active;
    r.min_alpha_seen = o.min_alpha_seen;
    r.final_alpha = o.final_alpha;
    r.homotopy_levels_used = o.homotopy_levels_used;
    r.homotopy_final_factor = o.homotopy_final_factor;
    r.greedy_sweeps_taken = o.greedy_sweeps_taken;
    r.eta_final = o.eta_final;
    r.sor_min_omega = o.sor_min_omega;
    r.sor_n_damped = o.sor_n_damped;
    r.sor_omega_mean = o.sor_omega_mean;
    r.sor_any_latched = o.sor_any_latched;
    r.sor_n_pinned_fb = o.sor_n_pinned_fb;
    r.sor_n_warmup_fb = o.sor_n_warmup_fb;
    r.sor_n_conv_fb = o.sor_n_conv_fb;
    r.sor_n_resid_grew = o.sor_n_resid_grew;
    r.sor_n_monotone_cd = o.sor_n_monotone_cd;
    r.alm_capacity_mu_final = o.alm_capacity_mu_final;
    r.alm_n_growth_events = o.alm_n_growth_events;
    r.alm_max_dual_norm = o.alm_max_dual_norm;
    r.alm_sum_drift = o.alm_sum_drift;
}

// Common part, bound counters, algorithm_used and the message.
void copy_outcome(int id, const solver_outcome& o, calib_result& r) {
    r.status = o.status;
    r.iterations = o.iterations;
    r.max_error = o.max_error;
    r.algorithm_used = id;
    r.mean_error = o.mean_error;
    r.kl = o.kl;
    r.chi2 = o.chi2;
    r.l1_weight_change = o.l1_weight_change;
    r.grake_norm = o.grake_norm;
    r.convergence_metric = o.convergence_metric;
    r.convergence_rule = o.convergence_rule;
    r.convergence_tol = o.convergence_tol;
    r.convergence_iter = o.convergence_iter;
    r.best_error = o.best_error;
    r.best_iter = o.best_iter;
    r.metric_first_check = o.metric_first_check;
    r.metric_prev_check = o.metric_prev_check;
    r.prev_check_iter = o.prev_check_iter;
    r.convergence_solver_objective = o.convergence_solver_objective;
    r.convergence_minimized_metric = o.convergence_minimized_metric;
    r.n_bounds_violated = o.n_bounds_violated;
    r.n_bounds_clamped = o.n_bounds_clamped;
    copy_message(r.message, o.message);
}

}  // namespace

bool dispatch_solver(int id, calib_problem& problem, distinct_cells_cache& D,
                     calib_result& result) {
    const solver_entry* row = find_solver(id);
    if (!row) return false;  // the choice never yields an id without a row
    // A solver that reads its initial weights from the weights it writes gets
    // them there; one that reads them kept apart gets them back there when it
    // writes none.
    const double* initial = problem.initial_weights;
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(row_count(problem));
    if (initial && !row->has(READS_INITIAL)) {
        std::memcpy(problem.weights, initial, bytes);
        problem.initial_weights = nullptr;
    }
    bool written = false;
    problem.weights_written = &written;
    solver_outcome outcome = row->run(problem, D);
    problem.weights_written = nullptr;
    if (problem.initial_weights && !written) std::memcpy(problem.weights, initial, bytes);
    problem.initial_weights = initial;
    if (row->has(RETURNS_WEIGHTS) &&
        outcome.weights.size() == static_cast<std::size_t>(row_count(problem)))
        std::memcpy(problem.weights, outcome.weights.data(),
                    outcome.weights.size() * sizeof(double));
    copy_outcome(id, outcome, result);
    if (row->has(COPY_EXTENSION)) copy_extension(outcome, result);
    if (row->has(DEFAULT_EXTENSION)) copy_extension(solver_outcome{}, result);
    // Every method's result is measured on the weights it hands back.
    check_returned_weights(problem, id, result);
    return row->has(FINAL_BLOCK);
}

void finish_result(int id, calib_result& result) {
    result.algorithm_used = id;
    if (result.message[0] == '\0') {
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "%s: %d iters, max_error=%.2e", algorithm_name(id),
                      result.iterations, result.max_error);
        copy_message(result.message, buf);
    }
}

}  // namespace tlm
