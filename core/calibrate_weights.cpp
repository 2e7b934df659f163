/*
 * Takes one calibration call from raw arguments to a final status. Inputs are validated before
 * anything else, then a solver is chosen, the settings are flattened into one problem description
 * and the solver runs on it. The distinct-cells cache is shared by the choice and each dispatch.
 * An automatic choice that ends unconverged gets a second run from the initial weights.
 */
#include <cstring>
#include <vector>

#include "core/entry_steps.h"
#include "core/logging.h"

namespace tlm {
namespace {

// A null result is accepted: the status still reaches the caller as the return value and only the
// message is lost.
int end_with(calib_result* result, int status, const char* msg) {
    if (result) {
        result->status = status;
        copy_message(result->message, msg);
    }
    return status;
}

// Keeps the caller's array pointers without copying, so the arrays must outlive the problem and
// the weights stay the caller's own buffer.
calib_problem build_problem(int n, int K, double* weights, const int* const* group_ids,
                            const int* cat_counts, const double* const* targets,
                            const calib_params& s, const solver_choice& choice) {
    calib_problem p;
    p.n = n;
    p.K = K;
    p.weights = weights;
    p.group_ids = group_ids;
    p.cat_counts = cat_counts;
    p.targets = targets;
    p.min_weight = s.min_weight;
    p.max_weight = s.max_weight;
    p.tol_abs = s.tol_abs;
    p.inner_max_iter = s.inner_max_iter;
    p.outer_max_iter = s.outer_max_iter;
    p.verbose = s.verbose;
    p.auto_oris = choice.automatic && choice.id == ALGO_ORIS;
    p.soft_capacity = false;
    p.alm_penalty = s.alm_penalty > 0 ? s.alm_penalty : 0.0;
    p.capacity_penalty =
        choice.id == ALGO_ORIS_SOFT && s.capacity_penalty > 0 ? s.capacity_penalty : 0.0;
    p.bounds_mode = s.bounds_mode;
    p.homotopy_levels = s.homotopy_levels;
    p.homotopy_start_factor = s.homotopy_start_factor;
    p.homotopy_end_factor = s.homotopy_end_factor;
    p.homotopy_budget_p = s.homotopy_budget_p;
    p.greedy_scheduler = s.scheduler == 1 ? 1 : 0;
    p.greedy_stop_fraction = 0.1;
    p.eta_schedule_on = s.eta_mode == 1 ? 1 : 0;
    p.eta_start = s.eta_start;
    p.eta_end = s.eta_end;
    p.eta_schedule_power = s.eta_schedule_power;
    p.pct_tol = s.pct_tol;
    p.absolute_tol = s.absolute_tol;
    p.metric = s.metric;
    p.rule = s.rule;
    p.stop_when = s.stop_when;
    p.sor_enabled = s.sor_enabled != 0;
    p.sor_auto = s.sor_auto != 0;
    p.sor_omega_init = s.sor_omega_init;
    p.sor_omega_min = s.sor_omega_min;
    p.sor_omega_max = s.sor_omega_max;
    p.sor_omega_fixed = s.sor_omega_fixed;
    p.sor_burnin = s.sor_burnin;
    p.sor_omega_mode_id = s.sor_omega_mode_id;
    // The solver choice can switch acceleration on even when the settings leave it off, which is
    // why the retry sets this field again.
    p.accelerate = s.accelerate != 0 || choice.ratio_flag;
    p.newton_tsvd_ratio = s.newton_tsvd_ratio;
    p.ridge_lambda = s.ridge_lambda;
    p.log_fn = s.log_fn;
    p.log_user_data = s.log_user_data;
    return p;
}

}  // namespace

int calibrate_weights(int n, int K, double* weights, const int* const* group_ids,
                      const int* cat_counts, const double* const* targets,
                      const calib_params* params, calib_result* result) {
    const calib_params defaults;
    const calib_params& settings = params ? *params : defaults;
    calib_result_reset(result);

    char msg[MESSAGE_SIZE] = {0};
    const int invalid = validate_inputs(n, K, weights, group_ids, cat_counts, targets, settings, msg);
    if (invalid != 0) return end_with(result, invalid, msg);

    distinct_cells_cache D;
    D.n = n;
    D.K = K;
    D.group_ids = group_ids;
    D.cat_counts = cat_counts;
    const solver_choice choice = choose_solver(settings.algorithm, n, K, cat_counts, targets, D);
    calib_problem problem =
        build_problem(n, K, weights, group_ids, cat_counts, targets, settings, choice);

    // Initial weights, kept for the retry of an automatic choice.
    std::vector<double> backup;
    // Filled under the same ALGO_AUTO condition that guards the retry, so the restore never reads
    // an empty buffer.
    if (settings.algorithm == ALGO_AUTO) backup.assign(weights, weights + n);

    calib_result local;
    calib_result& r = result ? *result : local;
    int used = choice.id;
    const bool final_block = dispatch_solver(used, problem, D, r);
    if (final_block) {
        const bool unconverged = r.status == CALIB_NOCONV || r.status == CALIB_BUDGET_EXHAUSTED;
        if (unconverged && settings.algorithm == ALGO_AUTO) {
            calib_log(problem, "auto: primary NOCONV; retrying with newton_kl");
            std::memcpy(weights, backup.data(), sizeof(double) * static_cast<std::size_t>(n));
            // Drops acceleration that only the first choice asked for: with the setting at 0 and
            // the ratio flag set, the first run has true and this one false.
            problem.accelerate = settings.accelerate != 0;
            used = ALGO_NEWTON_KL;
            dispatch_solver(used, problem, D, r);
        }
    }
    // By now used is the solver that ran last, so after a retry the result is finished for
    // ALGO_NEWTON_KL, not for the first choice.
    finish_result(used, r);
    return r.status;
}

}  // namespace tlm
