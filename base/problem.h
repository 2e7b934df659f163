// The solvers' contract: what every solver is given (calib_problem, built by
// the entry after validation) and what it returns (solver_outcome). Internal
// to the library; a caller sees only include/tallowmere/.
#pragma once

#include <vector>

#include "include/tallowmere/numeric.h"
#include "include/tallowmere/records.h"

namespace tlm {

// ---------------------------------------------------------------- problem

struct cell_table;

// What every solver is given: built once by calibrate_weights after
// validation. Solvers write the calibrated weights through `weights`.
struct calib_problem {
    int n = 0;
    int K = 0;
    double* weights = nullptr;
    const int* const* group_ids = nullptr;
    const int* cat_counts = nullptr;
    const double* const* targets = nullptr;
    double min_weight = 0.0;
    double max_weight = 5.0;
    int bounds_on = BOUNDS_ON_MEAN;
    // Numeric auxiliaries (null: none); set only for the methods that take them.
    const numeric_totals* numeric = nullptr;
    double tol_abs = 1e-6;
    int inner_max_iter = 500;
    int outer_max_iter = 50;
    int verbose = 0;
    bool auto_oris = false;
    bool soft_capacity = false;
    double alm_penalty = 0.0;
    double capacity_penalty = 0.0;
    int bounds_mode = 0;
    int homotopy_levels = 1;
    double homotopy_start_factor = 1.0;
    double homotopy_end_factor = 1.0;
    double homotopy_budget_p = 0.5;
    int greedy_scheduler = 0;
    double greedy_stop_fraction = 0.1;
    int eta_schedule_on = 0;
    double eta_start = 1.0;
    double eta_end = 1.0;
    double eta_schedule_power = 0.5;
    double pct_tol = 0.001;
    double absolute_tol = 0.0;
    int metric = MAX_ERR;
    int rule = IMPROVEMENT;
    int stop_when = ANY;
    bool sor_enabled = true;
    bool sor_auto = true;
    double sor_omega_init = 1.0;
    double sor_omega_min = 0.3;
    double sor_omega_max = 1.5;
    double sor_omega_fixed = -1.0;
    int sor_burnin = 20;
    int sor_omega_mode_id = 2;
    bool accelerate = false;
    double newton_tsvd_ratio = 1e-8;
    double ridge_lambda = 0.0;
    log_sink log_fn = nullptr;
    void* log_user_data = nullptr;
    cancel_hook cancel_fn = nullptr;
    void* cancel_user_data = nullptr;
    // Steady-clock time (ns) before which check_cancel does not ask the hook.
    mutable std::int64_t cancel_next_poll_ns = 0;
    // The cell table of these observations, built once by the entry from the
    // initial weights and lent to each solver it runs (null: solvers build
    // their own).
    cell_table* cells = nullptr;
    // The lent table's initial cell masses (its cells' weight sums, in
    // observation order) and the weights they were summed from; the kit
    // takes them when the problem's initial weights are those (null: the
    // solvers sum them).
    const double* cell_initial_masses = nullptr;
    const double* cell_masses_from = nullptr;
    // Initial weights kept apart from `weights` (read only; null when
    // `weights` holds them): the solvers whose registry row reads them build
    // their cells from them and expand into `weights`, which they need not
    // hold before.
    const double* initial_weights = nullptr;
    // Set to true by the expansion once `weights` holds calibrated values
    // (null: nobody asks).
    bool* weights_written = nullptr;
    // ORIS: also return the weights of the best snapshot in the outcome (the
    // chebyshev pilot's starting vector); otherwise the outcome has none.
    bool best_snapshot_weights = false;
    // Cells given by the caller (calibrate_cells) in place of observations:
    // weights and group_ids then hold one row per cell (its mass and codes),
    // n is the total count of the observations the cells stand for.
    const cell_table* given_cells = nullptr;
    // With given cells: where the final expansion writes each cell's factor.
    double* cell_factors = nullptr;
};

// ---------------------------------------------------------------- outcome

// What every solver returns. The member initialisers are the start values
// the dispatcher gives every outcome; solvers overwrite what they own.
struct solver_outcome {
    // common part
    int status = CALIB_NOCONV;
    int iterations = 0;
    double max_error = 1.0;
    double mean_error = 0.0;
    double kl = 0.0;
    double chi2 = 0.0;
    double l1_weight_change = 0.0;
    double grake_norm = 0.0;
    int convergence_metric = 0;
    int convergence_rule = 1;
    double convergence_tol = 0.001;
    int convergence_iter = -1;
    double best_error = INF;
    int best_iter = 0;
    double metric_first_check = INF;
    double metric_prev_check = INF;
    int prev_check_iter = -1;
    std::vector<double> weights;  // logit/greenkhorn final weights; ORIS best snapshot
    double convergence_solver_objective = 0.0;
    int convergence_minimized_metric = 0;
    // bound counters and message
    int n_bounds_violated = 0;
    int n_bounds_clamped = 0;
    char message[MESSAGE_SIZE] = {0};
    // ORIS-family extension
    int n_cells_active = 0;
    double min_alpha_seen = 1.0;
    double final_alpha = 1.0;
    int homotopy_levels_used = 0;
    double homotopy_final_factor = 1.0;
    int greedy_sweeps_taken = 0;
    double eta_final = 0.0;
    double sor_min_omega = 1.0;
    int sor_n_damped = 0;
    double sor_omega_mean = 1.0;
    int sor_any_latched = 0;
    int sor_n_pinned_fb = 0;
    int sor_n_warmup_fb = 0;
    int sor_n_conv_fb = 0;
    int sor_n_resid_grew = 0;
    int sor_n_monotone_cd = 0;
    double alm_capacity_mu_final = 0.0;
    int alm_n_growth_events = 0;
    double alm_max_dual_norm = 0.0;
    double alm_sum_drift = 0.0;
};

}  // namespace tlm
