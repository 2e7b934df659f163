// The records and vocabularies of tallowmere's native interface: status
// codes, method ids, the stopping test's metrics, rules and stop_when, the
// settings (calib_params) and the result of one calibration (calib_result,
// made of the reports calib_report and oris_report). Everything here is
// shared by the caller, the entry and the solvers.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>

namespace tlm {

// ---------------------------------------------------------------- vocabularies

enum calib_status : int {
    CALIB_CONVERGED = 0,
    CALIB_NOCONV = 1,
    CALIB_INFEASIBLE = 2,
    CALIB_INVALID = 3,
    CALIB_BUDGET_EXHAUSTED = 4,
    CALIB_STALLED = 5,
};

enum algorithm_id : int {
    ALGO_AUTO = 0,
    ALGO_ORIS = 1,
    ALGO_AUTO_NO_RETRY_2 = 2,
    ALGO_RAKING = 3,
    ALGO_SINKHORN = 4,
    ALGO_CHEBYSHEV = 5,
    ALGO_GREG = 6,
    ALGO_AUTO_NO_RETRY_7 = 7,
    ALGO_ORIS_SOFT = 8,
    ALGO_GREENKHORN = 9,
    ALGO_LOGIT = 10,
    ALGO_NEWTON_KL = 11,
};

// The vocabularies of the stopping test, each in its own namespace so that
// its short names (metric::kl, stop_when::any) name nothing else in tlm.
// Their enumerators convert to int: the settings hold them as ints, and a
// metric id indexes a metric record.
namespace metric {
// What the stopping test measures.
enum id : int {
    max_err = 0,
    mean_err = 1,
    kl = 2,
    chi2 = 3,
    grake_norm = 4,
    l1_weight = 5,
    marginal_kl = 6,
};
}  // namespace metric
constexpr int N_METRICS = 7;

namespace rule {
// How the rule test judges the measured value v against pct_tol.
enum id : int {
    threshold = 0,    // v < pct_tol
    improvement = 1,  // v changed by less than pct_tol of its previous value
    plateau = 2,      // v fell by less than pct_tol of its previous value, or grew
};
}  // namespace rule

namespace stop_when {
// Which of the absolute test (absolute_tol) and the rule test must hold.
enum id : int {
    any = 0,
    all = 1,
};
}  // namespace stop_when

enum bounds_on_id : int {
    BOUNDS_ON_MEAN = 0,
    BOUNDS_ON_INITIAL = 1,
};

constexpr int MAX_MARGINS = 64;
constexpr int MESSAGE_SIZE = 256;

using log_sink = void (*)(const char* line, void* user_data);

// Asked by a running calibration, at most every CANCEL_POLL_MS milliseconds,
// whether to stop: true stops the call, which then throws calib_interrupted.
using cancel_hook = bool (*)(void* user_data);

constexpr int CANCEL_POLL_MS = 50;

// Thrown out of calibrate_weights, calibrate_weights_into and calibrate_cells
// when the cancel hook asked them to stop. The weights then hold the initial
// weights again (calibrate_weights and calibrate_weights_into); factors
// (calibrate_cells) are not written; the result record is reset, with status
// CALIB_NOCONV and the message "interrupted".
struct calib_interrupted : std::exception {
    const char* what() const noexcept override { return "calibration interrupted"; }
};

constexpr double INF = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- settings

// Settings of one calibration; the member initialisers are the defaults.
struct calib_params {
    double min_weight = 0.0;
    double max_weight = 5.0;
    int inner_max_iter = 500;
    int outer_max_iter = 50;
    double tol_abs = 1e-6;
    int algorithm = 0;
    int verbose = 0;
    log_sink log_fn = nullptr;
    void* log_user_data = nullptr;
    cancel_hook cancel_fn = nullptr;  // null: the call runs to its end
    void* cancel_user_data = nullptr;
    int bounds_mode = 0;
    // What min_weight and max_weight are ratios to: BOUNDS_ON_MEAN, the mean
    // weight; BOUNDS_ON_INITIAL, each weight's initial weight brought to the
    // returned total (lo <= w_i / (d_i * sum(w) / sum(d)) <= hi).
    int bounds_on = 0;
    int homotopy_levels = 1;
    double homotopy_start_factor = 1.0;
    double homotopy_end_factor = 1.0;
    double homotopy_budget_p = 0.5;
    int scheduler = 0;
    int eta_mode = 0;
    double eta_start = 1.0;
    double eta_end = 1.0;
    double eta_schedule_power = 0.5;
    double pct_tol = 0.001;
    double absolute_tol = 0.0;
    int metric = metric::max_err;    // a metric::id
    int rule = rule::improvement;    // a rule::id
    int stop_when = stop_when::any;  // a stop_when::id
    int sor_enabled = 1;
    int sor_auto = 1;
    double sor_omega_init = 1.0;
    double sor_omega_min = 0.3;
    double sor_omega_max = 1.5;
    double sor_omega_fixed = -1.0;
    int sor_burnin = 20;
    int sor_omega_mode_id = 2;
    double capacity_penalty = 0.0;
    double newton_tsvd_ratio = 1e-8;
    int accelerate = 0;
    double alm_penalty = 0.0;
    double ridge_lambda = 0.0;
    // Threads for the passes over the respondents and the moment sums: 0, the
    // cores the process may use; 1, the calling thread alone. The weights are
    // the same bits at every count.
    int threads = 0;
    // A ceiling on Kish's design effect n sum(w^2) / sum(w)^2 of the returned
    // weights (0: none; else at least 1): the weights nearest the initial
    // ones in the method's distance that meet the targets within the bounds
    // and whose design effect is at most this.
    double max_deff = 0.0;
};

calib_params calib_default_params();

// ---------------------------------------------------------------- result

// What a calibration reports of its run, shared by the result (calib_result)
// and every solver's outcome (solver_outcome, which starts from other
// values): the status, the measures of the returned weights, the stopping
// test's record, the bound counters and the message. The member initialisers
// are the result's initial values.
struct calib_report {
    int status = 0;
    int iterations = 0;
    double max_error = 0.0;
    char message[MESSAGE_SIZE] = {0};
    int n_bounds_violated = 0;
    int n_bounds_clamped = 0;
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
    double convergence_solver_objective = INF;
    int convergence_minimized_metric = 0;
    double metric_first_check = INF;
    double metric_prev_check = INF;
    int prev_check_iter = -1;
    // With max_deff: Kish's design effect of the returned weights, the
    // multiplier of the ceiling (0 when the fit without it already meets
    // it) and, when the ceiling is out of reach, the smallest design effect
    // weights meeting the targets within the bounds can have (else 0).
    double deff_reached = 0.0;
    double deff_multiplier = 0.0;
    double deff_smallest = 0.0;
};

// What the ORIS family (oris, oris_soft) reports beyond calib_report: its
// projections, homotopy levels, schedules, over-relaxation and capacity
// multipliers. A result holds the values of the last run whose registry row
// copies them (COPY_EXTENSION) or resets them (DEFAULT_EXTENSION); the member
// initialisers are the result's initial values.
struct oris_report {
    // How many cells the last projection of the linear path covered (the
    // cells of positive initial mass); 0 when the run ended on the log-space
    // path.
    int n_cells_active = 0;
    double min_alpha_seen = 0.0;
    double final_alpha = 0.0;
    int homotopy_levels_used = 0;
    double homotopy_final_factor = 0.0;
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

// Result of one calibration: the report of the run whose weights were
// returned, the ORIS family's report, and which methods ran. The member
// initialisers are the initial values every field takes when
// calibrate_weights starts.
struct calib_result : calib_report, oris_report {
    // The method whose weights were returned.
    int algorithm_used = 0;
    // The method that ran first: the one named, or the automatic choice's
    // first method (algorithm_used differs when its newton_kl retry's
    // weights were returned). 0 when nothing ran.
    int first_algorithm = 0;
    // Status of the automatic choice's newton_kl retry, -1 when none ran.
    int retry_status = -1;
};

void calib_result_reset(calib_result* result);

// Name of an algorithm id as used in messages ("oris", "raking", ...);
// "auto" for the automatic ids and out-of-range values.
const char* algorithm_name(int id);

// Word of a status code in log lines ("converged", "stall", ...); "error" for
// CALIB_INVALID and unknown codes.
const char* status_word(int status);

}  // namespace tlm
