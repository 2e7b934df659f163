// State shared by the ORIS driver, margin kernels, main iteration, SOR
// adaptation, SRAA-m iteration and finishing step.
#pragma once

#include <cfloat>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "base/cell_problem.h"
#include "base/cell_table.h"
#include "base/clamped_curve.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "base/sraa.h"
#include "base/problem.h"
#include "base/valid_mass_split.h"

namespace tlm {

// ln(1e-300): the log cap factor of a cell whose cap factor is not positive.
constexpr double ORIS_LOG_TINY = -690.7755278982137;
constexpr double ORIS_NO_LOG_MAX = -DBL_MAX;
// Above this many cells the totals of the SRAA-m checks, which only decide
// (convergence, the best state), are summed in split partial sums.
constexpr int ORIS_SPLIT_MIN = 32768;

// Best checked state: the watched value, the weight-divergence objective, the
// iteration and the per-cell mass ratios X_proj / X_init.
struct oris_best {
    double value = INF;          // watched metric at the best check
    double objective = INF;      // divergence objective there
    int iter = -1;               // its iteration, -1 before any
    std::vector<double> ratios;  // M: X_proj / X_init there (0 for empty cells)
    bool have_x = false;         // SRAA-m: best_x holds the slot log factors
    std::vector<double> best_x;  // S: SRAA-m slot log factors at the best check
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
    std::vector<double> omega;       // K: relaxation factor of each margin
    std::vector<double> prev_error;  // K: margin error at the previous adaptation
    std::vector<char> improved;      // K: the margin's error fell at the last adaptation
    bool auto_active = false;        // the factors adapt (sor_auto, no SRAA-m)
    // mode 2
    std::vector<double> R;       // M: X_proj at the previous global step (mode 2 only)
    double s_prev = INF;         // squared mass change of the previous global step
    double rho_prev = -1.0;      // smoothed contraction estimate, -1 = none
    bool decreased = false;      // the last step relaxed with an estimate
    bool have_previous = false;  // R and s_prev hold a step
    int growth = 0;              // consecutive steps whose change grew
    int cooldowns = 0;           // cool-downs after repeated growth
    int countdown = 0;           // steps left in the current cool-down
    bool latch = false;          // relaxation switched off for the rest of the run
    // SRAA-m rule
    double rho2_prev = -1.0;  // smoothed squared error ratio, -1 = none
    // reported
    double min_omega = 1.0;     // smallest factor used (sor_min_omega)
    double estimate_sum = 0.0;  // sum of the estimated factors (for sor_omega_mean)
    int estimate_count = 0;     // number of estimated factors
    int n_damped = 0;           // sor_n_damped
    int n_pinned_fb = 0;        // sor_n_pinned_fb
    int n_warmup_fb = 0;        // sor_n_warmup_fb
    int n_conv_fb = 0;          // sor_n_conv_fb
    int n_resid_grew = 0;       // sor_n_resid_grew
    int n_monotone_cd = 0;      // sor_n_monotone_cd

    void init(int K, int M, double omega_init, bool global_mode = true) {
        omega.assign(static_cast<std::size_t>(K), omega_init);
        prev_error.assign(static_cast<std::size_t>(K), INF);
        improved.assign(static_cast<std::size_t>(K), 0);
        if (global_mode) R.assign(static_cast<std::size_t>(M), 0.0);
    }
};

// Soft-capacity state of oris_soft (inactive for oris).
struct oris_soft {
    bool active = false;       // soft capacities replace the clamp
    double mu0 = 0.0;          // initial penalty
    double mu = 0.0;           // current penalty (only grows)
    double mu_level = 0.0;     // penalty the projection uses: mu x eta_factor
    double eta_factor = 1.0;   // the level's eta under the schedule, else 1
    double dual_bound = 0.0;   // bound on every cell's dual value
    std::vector<double> dual;  // M: dual value of each cell
    int streak = 0;            // consecutive iterations with a large bound violation
    int growth_events = 0;     // doublings of mu
};

// Values of one homotopy level.
struct oris_level {
    double phi = 1.0;     // factor on max_weight
    double U_w = 5.0;     // upper weight bound of the level
    int budget = 0;       // B_l
    double tau = 1e-6;    // early-exit tolerance (tol_abs on the last level)
    bool eta_on = false;  // the eta schedule applies
    double eta = 1.0;     // the schedule's value on this level
};

// Level l of L (L >= 1 from max(1, homotopy_levels)).
oris_level oris_level_schedule(const calib_problem& p, int level, int L);
// The same with the budget weight sum P = sum_{l=1..L} l^homotopy_budget_p
// computed once by the caller.
oris_level oris_level_schedule(const calib_problem& p, int level, int L, double P);
double oris_level_weight_sum(const calib_problem& p, int L);

enum class oris_force { none, on, off };

struct oris_state {
    explicit oris_state(const calib_problem& problem) : p(problem) {}

    const calib_problem& p;                      // the problem, read only
    cell_problem cells;                          // the kit's set-up: table, masses, lower boxes
    cell_table& table = cells.table;             // the cells
    std::vector<double>& X_init = cells.X_init;  // M: initial cell masses, total n
    std::vector<double>& L = cells.L;            // M: lower cell boxes min_weight x n_per_cell
    int M = 0;                                   // number of cells
    int K = 0;                                   // number of margins
    int S = 0;       // number of slots (categories + one missing per margin)
    double W = 0.0;  // target total of the cell masses (the mean weight is 1)

    std::vector<int> off;                      // K + 1: first slot of each margin
    std::vector<std::vector<int>> slot_cells;  // S: the cells of each margin's missing slot (category slots stay empty: their cells are streamed over the codes)
    std::vector<int> slot_count;               // S: number of cells in each slot
    std::vector<double> slot_max, slot_sum;    // S: per-slot scratch of the log-path margin update
    std::vector<double> logX_init;             // M: log X_init, -inf for empty cells
    std::vector<double> U;                     // M: upper cell boxes of the current level
    std::vector<double> lambda;                // S: slot log factors
    std::vector<double> F;                     // S: slot factors e^lambda
    std::vector<double> Lambda;                // M: cell log factors, sum of its slots (stale after a streaming sweep)
    std::vector<double> X_lin;                 // M: linear-path masses
    std::vector<double> X;                     // M: log-path unprojected masses X_init e^Lambda (log path only)
    std::vector<double> rho;                   // M: cap factors, projected over unprojected (stale after a streaming sweep)
    std::vector<double> log_rho;               // M: their logs (log path only)
    std::vector<double> X_proj;                // M: projected masses, the solver's answer
    std::vector<double> X_prev;                // M: masses at the previous check (weight change)
    std::vector<char> at_bound;                // M: the last projection left the cell at a bound
    std::vector<int> starve;                   // S: consecutive updates too starved to rescale
    std::vector<std::pair<int, int>> empty_categories;  // (k, j) with a positive target and no cell
    std::vector<double> scratch_zero;                   // C_max zeros for the margin update
    std::vector<double> scratch_one_a;                  // C_max ones for the margin update
    std::vector<double> scratch_one_b;                  // C_max ones for the margin update
    std::vector<double> next_B;      // C_max: the next margin's masses without its factors
    std::vector<double> next_r;      // C_max: 1 / F of the next margin's categories
    int carried_margin = -1;         // margin whose masses next_B holds (-1: none)
    bool plain_cells = false;        // no missing code and every X_init > 0 (no cell needs a guard)
    bool stream_sweep = false;       // SRAA-m linear sweeps stream (plain cells, linear path)
    double inside_lo = 0.0;          // a mass at or above it lies above every lower box (with room)
    double inside_hi = 0.0;          // a mass at or below it lies below every upper box (with room)
    std::vector<double> stream_totals;  // S: category totals of the streaming sweep's masses
    std::vector<char> code_runs;     // K: the margin's codes come in runs along the cells
    bool byte_codes = false;         // every margin's codes are one byte wide
    std::vector<const std::uint8_t*> byte_code_ptrs;  // K: those codes (null where wider)
    // The exact step of a margin with missing codes under binding boxes
    // (oris_missing_step): the cells of positive initial mass of every
    // category, gathered at the margin's first such step, and scratch.
    std::vector<std::vector<std::vector<int>>> category_cells;  // K: C lists (empty until used)
    // K x (C + 1): each group's breakpoints in the order its last step sorted them
    std::vector<std::vector<std::vector<std::uint32_t>>> breakpoint_orders;
    std::vector<clamped_curve> curves;  // C_max + 1 groups
    std::vector<breakpoint> curve_points;
    std::vector<split_group> split_groups;
    split_work splitting;
    std::vector<double> unprojected;  // M: the step's unprojected masses

    bool log_path = false;                        // the log representation is in use
    bool linear_abandoned = false;                // the linear path overflowed and switched to log
    double F_cap = 1e15;                          // largest slot factor before renormalisation
    double log_sqrt_F_cap = 0.0;                  // ln sqrt(F_cap), the renormalisation threshold
    double theta_lin = 0.0;                       // starvation threshold 1e-15 W (linear path)
    double theta_log = 0.0;                       // its log (log path)
    double max_log_X_tilde = ORIS_NO_LOG_MAX;     // largest unprojected log mass (stale after a streaming sweep)
    oris_force force_damping = oris_force::none;  // TLM_ORIS_FORCE_DAMPING override
    double g = 0.5;                               // damping coefficient
    double alpha = 1.0;                           // damping of the current iteration
    bool have_projection = false;                 // X_proj was formed from the iteration
    bool sweep_clamped = false;  // SRAA-m: the last sweep found cells outside their boxes

    oris_best best;                    // the best checked state
    std::deque<int> trajectory_queue;  // requested trajectory iterations still ahead
    trajectory recorded;               // recorded (iteration, errRp) pairs
    oris_sor sor;                      // over-relaxation state
    oris_soft soft;                    // soft-capacity state
    sraa_history* history = nullptr;   // while an SRAA-m level runs

    // level bookkeeping
    int levels = 1;                     // homotopy levels of the run
    double level_weight_sum = 1.0;      // P of the level budgets, summed once
    int level = 0;                      // current level
    int iter_base = 0;                  // iterations of the earlier levels
    oris_level lv;                      // the current level's values
    double rule_ref = INF;              // reference value of the stopping rule
    double prev_check_value = INF;      // watched metric at the previous check
    int prev_check_iteration = -1;      // its iteration
    double sraa_min_error = INF;        // SRAA-m: smallest error of the level
    bool abs_tol_flag = false;          // absolute_tol decided the stop
    bool overflow_stop = false;         // the log factors overflowed: the run ends
    int n_cap_active = 0;               // cells at a bound after the last projection
    std::vector<double> margin_error;   // K: error of each margin at the last check
    double step_error = 0.0;            // largest margin error before its update in this
                                        // iteration (+infinity where a step has none)
    std::vector<double> totals;         // C_max: category totals scratch

    solver_outcome out;  // the outcome being filled
};

// --- margin kernels and sweep
// Exponent of margin k's update: damping times the SOR factor.
double oris_exponent(const oris_state& s, int k);
// next: the margin updated right after this one with nothing in between
// (-1: none or unknown); its category masses are then gathered in the same
// pass over the cells and the next update starts from them.
bool oris_update_linear(oris_state& s, int k, int next = -1);
// New factors of margin k's categories from B, their masses with their own
// factors divided out, and r = 1 / F: slot factors, log factors, starvation
// counters, the multipliers mult (1 where a category is not rescaled) and,
// when shift is given, each log factor's change beyond 1e-12 (else left as
// it was). W_k is the mass the categories share out; with has_missing the
// t-weighted log multipliers add into *log_sum and *weight_sum. Returns true
// on a linear trip (the categories before it already changed).
bool oris_linear_factors(oris_state& s, int k, const double* B, const double* r, double W_k,
                         bool has_missing, double* mult, double* shift, double* log_sum,
                         double* weight_sum);
void oris_update_log(oris_state& s, int k);
// The exact step of margin k when it has missing codes and the last
// projection (under SRAA-m: the sweep's) clamped a cell: its categories and
// its missing cells share the total W by the split of
// base/valid_mass_split.h, each group's factor meeting its part with its
// cells clamped into their boxes, undamped. Slot and cell log factors, cap
// factors and (linear path) the masses follow.
// Returns 0 where the closed-form update (oris_update_linear or
// oris_update_log, which the caller then runs) applies instead: no missing
// code or no box binds, soft capacities, a category without mass or with a
// target of 0, masses out of the double range, targets the boxes cannot
// reach; 1 when it stepped, 2 on a linear trip (nothing changed).
int oris_missing_step(oris_state& s, int k);
// One sweep from the slot log factors x; writes the result back into x and
// returns errRp of the resulting masses (+infinity on a linear trip).
double oris_sweep(oris_state& s, double* x, bool* trip);
void oris_reset_to_log(oris_state& s);
// The linear sweep of oris_sweep when s.stream_sweep holds, in K + 1 passes
// over the cells: the rebuild with the bound projection and the first
// margin's masses, one pass per margin that also gathers the next margin's
// masses, and the last margin's pass with every margin's totals for errRp.
// Cell log factors, cap factors and max_log_X_tilde are left as they were:
// the SRAA-m iteration rebuilds them from x before reading them.
double oris_stream_sweep(oris_state& s, double* x, bool* trip);
// Whether the cells are plain (no missing code, every X_init > 0: the
// kernels need no guards) and the streaming sweep applies; the runs of each
// margin's codes. Then, per level, the box limits of the level's U.
void oris_stream_setup(oris_state& s);
void oris_stream_level(oris_state& s);
// The arrays only the log path reads (X, log_rho), at their start values.
void oris_log_arrays(oris_state& s);
// lambda = x, F = e^x, cell log factors and X_lin rebuilt from lambda.
void oris_rebuild_from(oris_state& s, const double* x);
// Largest |share - target| of margin k over masses Y with total T.
double oris_margin_error(oris_state& s, int k, const double* Y, double T);
// Mass of the cells valid in a margin from its C category totals tot and the
// mass missing in it: the total T itself when nothing is missing.
double oris_valid_total(const double* tot, int C, double missing, double T);
// Plain cells' category totals of masses Y into tot (slot layout) and their
// total (returned), block by block in one pass, each sum in cell order as
// margin by margin passes form it. With mult, each mass is first multiplied
// by mult of its category in margin k (Y is only written then).
double oris_plain_totals(oris_state& s, double* Y, double* tot, int k = -1,
                         const double* mult = nullptr);
// errRp over all margins from plain cells' category totals tot (slot layout)
// and their total T (+infinity when T is not positive).
double oris_plain_errors(const oris_state& s, const double* tot, double T);
// errRp over all margins of masses Y (+infinity when their total is not positive).
double oris_max_error(oris_state& s, const double* Y);

// --- streaming helpers
// NB[q] += value(c) * nr[q] (SCALED) or value(c), q = codes[c], for the
// cells c0 .. c1 - 1 in cell order (value(c) may update the cell). Where the
// codes come in runs
// (as the first margins of a sorted table do), the sum of the current run
// stays in a register and goes to memory when the code changes, so that
// consecutive cells of one category do not wait on the store before them;
// the sums are the same.
template <bool SCALED, class code_t, class V>
inline void gather_in_order(const code_t* codes, int c0, int c1, bool runs, const double* nr,
                            double* NB, V&& value) {
    if (!runs) {
        for (int c = c0; c < c1; ++c) {
            const double x = value(c);
            const int q = codes[c];
            NB[q] += SCALED ? x * nr[q] : x;
        }
        return;
    }
    if (c0 >= c1) return;
    int cq = codes[c0];
    double sum = NB[cq], rq = SCALED ? nr[cq] : 1.0;
    for (int c = c0; c < c1; ++c) {
        const double x = value(c);
        const int q = codes[c];
        if (q != cq) {
            NB[cq] = sum;
            cq = q;
            sum = NB[q];
            if (SCALED) rq = nr[q];
        }
        sum += SCALED ? x * rq : x;
    }
    NB[cq] = sum;
}

// --- main iteration
// Raises s.step_error to the error of a margin whose C categories hold masses
// mass[j] (shares among the valid mass, their sum).
void oris_raise_step_error(oris_state& s, int k, const double* mass);
double oris_damping(int max_starvation, double g);
bool oris_is_check(int iterations, int i, int budget);
void oris_run_level(oris_state& s);
// Convergence check of the main iteration at level counter i. Returns true
// when the level ends (convergence or early level exit); *converged tells which.
bool oris_check(oris_state& s, int i, bool* converged);
// Between checks on the last level: where the iteration's step error meets
// the tolerance alone, the masses the run would return are measured, and when
// they meet it too the iteration becomes a check (oris_check), which accepts
// it. Returns true when the level ends.
bool oris_measure(oris_state& s, int i, bool* converged);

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

// --- the masses handed back
// Brings masses X (the projected ones of a check or of the end of the run)
// into the boxes of the current level at total n where the plain rescaling to
// n would carry a cell out of its box (soft capacities: where a cell lies
// outside it): clamped into the boxes, then rescaled with the clamped mass
// handed to the cells inside (rescale_within_boxes). The hard projection's
// masses are fitted only when their total is within 1e-6 (relative) of n.
// Returns true when it changed them.
bool oris_fit_masses(oris_state& s, double* X);

// --- finish
// "ORIS persistent infeasible cells: ..." for the empty-category set.
std::string oris_infeasible_line(const std::vector<std::pair<int, int>>& cats);
void oris_finish(oris_state& s);

}  // namespace tlm
