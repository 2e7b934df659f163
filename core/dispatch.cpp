// The dispatch table: the one place that knows every solver, how each is
// prepared and called, and which of its outcome fields reach the result.
#include <cstdio>
#include <cstring>
#include <vector>

#include "../solvers/newton/newton_kl.h"
#include "../solvers/oris/oris.h"
#include "../solvers/raking/raking.h"
#include "entry_steps.h"
#include "logging.h"

namespace tlm {
namespace {

// Tells dispatch_solver what copy_extension reads. With none, the extension fields of the result
// keep whatever they held before the call; from_outcome takes the solver's own values;
// from_defaults writes the values of a fresh solver_outcome, whatever the solver reported.
enum class extension_copy { none, from_outcome, from_defaults };

// One solver's entry. run takes the problem by non-const reference, so a solver may change its
// settings or weights in place, and those changes outlast the call.
struct solver_row {
    int id;
    solver_outcome (*run)(calib_problem& problem, distinct_cells_cache& D);
    extension_copy extension;
    bool keep_message;     // else the solver's message is discarded
    bool returns_weights;  // the outcome carries the weights, copied when it holds n values
    bool final_block;      // final block with retry check, else a direct ending
};

// Builds an outcome in which only status and message are set and the other fields keep their
// defaults. check_returned_weights returns at once on CALIB_INVALID, so it leaves this message and
// status as they are.
solver_outcome not_available(const char* name) {
    solver_outcome out;
    out.status = CALIB_INVALID;
    char buf[MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf, "%s: not available in this build", name);
    copy_message(out.message, buf);
    return out;
}

// The run_ functions give solvers with different parameters the one signature the table stores;
// the cell cache goes unnamed where it is not used.
solver_outcome run_raking(calib_problem& p, distinct_cells_cache&) { return raking_solve(p); }
solver_outcome run_oris(calib_problem& p, distinct_cells_cache&) { return oris_solve(p); }
solver_outcome run_sinkhorn(calib_problem&, distinct_cells_cache&) { return not_available("sinkhorn"); }
solver_outcome run_greg(calib_problem&, distinct_cells_cache&) { return not_available("greg"); }
solver_outcome run_oris_soft(calib_problem& p, distinct_cells_cache& D) {
    p.soft_capacity = true;
    // A positive penalty from the caller is kept. Otherwise it becomes distinct cells per
    // observation, so 50 cells over 1000 observations give 0.05; the cast keeps the division from
    // truncating to 0. D.get() is evaluated only in that second case.
    p.capacity_penalty = p.capacity_penalty > 0 ? p.capacity_penalty
                                                : static_cast<double>(D.get()) / p.n;
    return not_available("oris_soft");
}
solver_outcome run_greenkhorn(calib_problem&, distinct_cells_cache&) { return not_available("greenkhorn"); }
solver_outcome run_logit(calib_problem&, distinct_cells_cache&) { return not_available("logit"); }
solver_outcome run_newton_kl(calib_problem& p, distinct_cells_cache&) { return newton_kl_solve(p); }

// Pilot budget of the chebyshev warm start.
int chebyshev_pilot_budget(int inner_max_iter) {
    if (inner_max_iter <= 59) return 5;
    if (inner_max_iter <= 999) return inner_max_iter / 10;
    return 100;
}

solver_outcome run_chebyshev(calib_problem& p, distinct_cells_cache&) {
    // A budget of zero or less is refused here with a message that names the value; max_error is
    // set to 1.0 and no iterations are reported.
    if (p.inner_max_iter <= 0) {
        solver_outcome out;
        out.status = CALIB_INVALID;
        out.iterations = 0;
        out.max_error = 1.0;
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "chebyshev: inner_max_iter (%d) must >= 1", p.inner_max_iter);
        copy_message(out.message, buf);
        return out;
    }
    (void)chebyshev_pilot_budget;
    return not_available("chebyshev");
}

// The initialisers are positional: after the extension rule come keep_message, returns_weights and
// final_block, and swapping two of these flags would still compile. Row order has no effect on the
// lookup as long as the ids stay distinct.
const solver_row rows[] = {
    {ALGO_ORIS, run_oris, extension_copy::from_outcome, false, false, true},
    {ALGO_RAKING, run_raking, extension_copy::none, false, false, true},
    {ALGO_SINKHORN, run_sinkhorn, extension_copy::none, true, false, false},
    {ALGO_CHEBYSHEV, run_chebyshev, extension_copy::none, true, false, false},
    {ALGO_GREG, run_greg, extension_copy::none, true, false, false},
    {ALGO_ORIS_SOFT, run_oris_soft, extension_copy::none, true, false, false},
    {ALGO_GREENKHORN, run_greenkhorn, extension_copy::none, true, false, false},
    {ALGO_LOGIT, run_logit, extension_copy::none, true, false, false},
    {ALGO_NEWTON_KL, run_newton_kl, extension_copy::from_defaults, true, false, false},
};

// Linear search in which the first match wins. The pointer refers to the static table and so stays
// valid; an unknown id gives nullptr, which the caller has to test.
const solver_row* find_row(int id) {
    for (const auto& row : rows)
        if (row.id == id) return &row;
    return nullptr;
}

// Writes fields that copy_outcome does not touch, so the two copies can run in either order. A
// field added to the extension has to be added here to reach the result.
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

// Common part, bound counters and algorithm_used; the message when kept.
void copy_outcome(int id, const solver_outcome& o, bool keep_message, calib_result& r) {
    r.status = o.status;
    r.iterations = o.iterations;
    r.max_error = o.max_error;
    // Taken from the id that was dispatched, not from anything the solver reports.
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
    copy_message(r.message, keep_message ? o.message : "");
}

}  // namespace

// False has two sources: an unknown id, where problem and result stay untouched, and a row with
// final_block false, where the result has been filled.
bool dispatch_solver(int id, calib_problem& problem, distinct_cells_cache& D, calib_result& result) {
    const solver_row* row = find_row(id);
    if (!row) return false;  // the choice never yields an id without a row
    solver_outcome outcome = row->run(problem, D);
    // The size test keeps memcpy within both arrays: an outcome with no weights, or with a count
    // other than n, leaves problem.weights as the solver left them.
    if (row->returns_weights && outcome.weights.size() == static_cast<std::size_t>(problem.n))
        std::memcpy(problem.weights, outcome.weights.data(), outcome.weights.size() * sizeof(double));
    copy_outcome(id, outcome, row->keep_message, result);
    if (row->extension == extension_copy::from_outcome) copy_extension(outcome, result);
    // Replaces extension values that an earlier use of the same result may have left behind.
    if (row->extension == extension_copy::from_defaults) copy_extension(solver_outcome{}, result);
    return row->final_block;
}

void finish_result(int id, calib_result& result) {
    result.algorithm_used = id;
    // A message already present is kept. Otherwise a summary is written, ending for example in "12
    // iters, max_error=3.40e-07". check_returned_weights clears the message when it turns a
    // stopped run into a converged one, so this must come after it for such a run to get the
    // summary with its measured error.
    if (result.message[0] == '\0') {
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "%s: %d iters, max_error=%.2e", algorithm_name(id),
                      result.iterations, result.max_error);
        copy_message(result.message, buf);
    }
}

}  // namespace tlm
