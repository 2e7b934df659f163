// State shared by the ORIS driver, margin kernels, main iteration, SOR
// adaptation, SRAA-m iteration and finishing step.
#pragma once

#include <cfloat>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/cell_problem.h"
#include "core/cell_table.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/sraa.h"
#include "core/tallowmere.h"

namespace tlm {

// ln(1e-300): the log cap factor of a cell whose cap factor is not positive.
constexpr double ORIS_LOG_TINY = -690.7755278982137;
constexpr double ORIS_NO_LOG_MAX = -DBL_MAX;

// Best checked state: the watched value, the weight-divergence objective, the
// iteration and the per-cell mass ratios X_proj / X_init.
struct oris_best {
    double value = INF;
    double objective = INF;
    int iter = -1;
    std::vector<double> ratios;
    bool have_x = false;       // SRAA-m: best_x holds the slot log factors
    std::vector<double> best_x;
    void clear() {
        value = INF;
        objective = INF;
        iter = -1;
        ratios.clear();
        have_x = false;
        best_x.clear();
    }
};

// Over-relaxation state: per-margin factors and the adaptation bookkeeping of
// the three modes, kept across levels.
struct oris_sor {
    std::vector<double> omega;      // K
    std::vector<double> prev_error; // K, margin error at the previous adaptation
    std::vector<char> improved;     // K
    bool auto_active = false;
    // mode 2
    std::vector<double> R;          // X_proj at the previous global step
    double s_prev = INF;
    double rho_prev = -1.0;
    bool decreased = false;
    bool have_previous = false;
    int growth = 0;
    int cooldowns = 0;
    int countdown = 0;
    bool latch = false;
    // SRAA-m rule: smoothed squared error ratio, -1 = none
    double rho2_prev = -1.0;
    // reported
    double min_omega = 1.0;
    double estimate_sum = 0.0;
    int estimate_count = 0;
    int n_damped = 0;
    int n_pinned_fb = 0;
    int n_warmup_fb = 0;
    int n_conv_fb = 0;
    int n_resid_grew = 0;
    int n_monotone_cd = 0;

    void init(int K, int M, double omega_init) {
        omega.assign(static_cast<std::size_t>(K), omega_init);
        prev_error.assign(static_cast<std::size_t>(K), INF);
        improved.assign(static_cast<std::size_t>(K), 0);
        R.assign(static_cast<std::size_t>(M), 0.0);
    }
};

// Soft-capacity state of oris_soft (inactive for oris).
struct oris_soft {
    bool active = false;
    double mu0 = 0.0;
    double mu = 0.0;
    double mu_level = 0.0;
    double eta_factor = 1.0;
    double dual_bound = 0.0;
    std::vector<double> dual;  // M
    int streak = 0;
    int growth_events = 0;
};

// Values of one homotopy level.
struct oris_level {
    double phi = 1.0;      // factor on max_weight
    double U_w = 5.0;      // upper weight bound of the level
    int budget = 0;        // B_l
    double tau = 1e-6;     // early-exit tolerance (tol_abs on the last level)
    bool eta_on = false;
    double eta = 1.0;
};

// Level l of L (L >= 1 from max(1, homotopy_levels)).
oris_level oris_level_schedule(const calib_problem& p, int level, int L);

enum class oris_force { none, on, off };

struct oris_state {
    explicit oris_state(const calib_problem& problem) : p(problem) {}

    const calib_problem& p;
    cell_problem cells;                          // the kit's set-up: table, masses, lower boxes
    cell_table& table = cells.table;             // the cells
    std::vector<double>& X_init = cells.X_init;  // initial cell masses, total n
    std::vector<double>& L = cells.L;            // lower cell boxes min_weight x n_per_cell
    int M = 0, K = 0, S = 0;
    double W = 0.0;  // target total of the cell masses (the mean weight is 1)

    std::vector<int> off;                     // K + 1 slot offsets
    std::vector<std::vector<int>> slot_cells; // S lists, missing slot last per margin
    std::vector<double> logX_init, U;
    std::vector<double> lambda, F;            // S
    std::vector<double> Lambda;               // M
    std::vector<double> X_lin, X, rho, log_rho, X_proj, X_prev;
    std::vector<char> at_bound;
    std::vector<int> starve;                  // S
    std::vector<std::pair<int, int>> empty_categories;
    std::vector<double> scratch_zero, scratch_one_a, scratch_one_b;  // C_max

    bool log_path = false;
    bool linear_abandoned = false;
    double F_cap = 1e15;
    double log_sqrt_F_cap = 0.0;
    double theta_lin = 0.0, theta_log = 0.0;
    double max_log_X_tilde = ORIS_NO_LOG_MAX;
    oris_force force_damping = oris_force::none;
    double g = 0.5;      // damping coefficient
    double alpha = 1.0;  // damping of the current iteration
    bool have_projection = false;  // X_proj was formed from the iteration

    oris_best best;
    std::deque<int> trajectory_queue;
    trajectory recorded;
    oris_sor sor;
    oris_soft soft;
    sraa_history* history = nullptr;  // while an SRAA-m level runs

    // level bookkeeping
    int levels = 1;
    int level = 0;
    int iter_base = 0;
    oris_level lv;
    double rule_ref = INF;
    double prev_check_value = INF;
    int prev_check_iteration = -1;
    double sraa_min_error = INF;
    bool abs_tol_flag = false;
    bool overflow_stop = false;
    int n_cap_active = 0;
    std::vector<double> margin_error;  // K
    std::vector<double> totals;        // scratch, C_max
    std::vector<double> scratch_cells; // scratch, M

    solver_outcome out;
};

// --- margin kernels and sweep
// Exponent of margin k's update: damping times the SOR factor.
double oris_exponent(const oris_state& s, int k);
bool oris_update_linear(oris_state& s, int k);
void oris_update_log(oris_state& s, int k);
// One sweep from the slot log factors x; writes the result back into x and
// returns errRp of the resulting masses (+infinity on a linear trip).
double oris_sweep(oris_state& s, double* x, bool* trip);
void oris_reset_to_log(oris_state& s);
// lambda = x, F = e^x, cell log factors and X_lin rebuilt from lambda.
void oris_rebuild_from(oris_state& s, const double* x);
// Largest |share - target| of margin k over masses Y with total T.
double oris_margin_error(oris_state& s, int k, const double* Y, double T);
// errRp over all margins of masses Y (+infinity when their total is not positive).
double oris_max_error(oris_state& s, const double* Y);

// --- main iteration
double oris_damping(int max_starvation, double g);
bool oris_is_check(int iterations, int i, int budget);
void oris_run_level(oris_state& s);
// Convergence check of the main iteration at level counter i. Returns true
// when the level ends (convergence or early level exit); *converged tells which.
bool oris_check(oris_state& s, int i, bool* converged);

// --- over-relaxation
void oris_sor_adapt(oris_sor& sor, const calib_problem& p, const double* e, const double* X_proj,
                    const char* at_bound, int M);
void oris_sraa_relax(oris_sor& sor, const calib_problem& p, double e);

// --- SRAA-m iteration
void oris_run_sraa_level(oris_state& s);
// Whether evaluation count f_evals is a check; moves *next_check past f_evals
// in steps of 10 once it is reached.
bool oris_sraa_is_check(int f_evals, int budget, int* next_check);
void oris_scalar_projection(const double* X_lin, const double* L, const double* U, int M, double n,
                            double* X_proj);

// --- soft capacity hooks (oris_soft)
void oris_soft_setup(oris_state& s);
void oris_soft_level_start(oris_state& s, double eta_factor);
// Projected mass of cell c from its unprojected mass x > 0 (replaces the clamp).
double oris_soft_project(oris_state& s, int c, double x);
void oris_soft_penalty_growth(oris_state& s);
void oris_soft_zero_duals(oris_state& s);
void oris_soft_final_projection(oris_state& s);

// --- checks shared by the iterations
void oris_record_trajectory(oris_state& s, int iterations, double err);

// --- finish
// "ORIS persistent infeasible cells: ..." for the empty-category set.
std::string oris_infeasible_line(const std::vector<std::pair<int, int>>& cats);
void oris_finish(oris_state& s);

}  // namespace tlm
