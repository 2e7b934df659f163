// The ORIS driver: cell-level set-up, the choice of the linear or log
// representation, the homotopy levels with their budgets, tolerances and eta
// schedule, and the hand-over to the finishing step.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "solvers/oris/oris.h"
#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// NOCONV and an iteration of -1 stand until a level proves convergence, so a run that merely uses
// up its budget needs no further assignment here.
void start_values(solver_outcome& out) {
    out = solver_outcome{};
    out.status = CALIB_NOCONV;
    out.max_error = 1.0;
    out.convergence_metric = 0;
    out.convergence_rule = 1;
    out.convergence_tol = 0.001;
    out.convergence_iter = -1;
    out.best_error = INF;
    out.best_iter = 0;
    out.convergence_solver_objective = INF;
    out.convergence_minimized_metric = 0;
    out.min_alpha_seen = 1.0;
    out.final_alpha = 1.0;
    out.homotopy_final_factor = 1.0;
    out.eta_final = 0.0;
    out.sor_min_omega = 1.0;
    out.sor_omega_mean = 1.0;
}

// An unset variable matches nothing, and the comparison is exact, including case.
bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// The kit's cells (table, initial masses in units of the mean weight, the
// units of the cell bounds, whatever the scale of the input weights), the
// path and the bound checks. Returns false when the run ends here with the
// status already in s.out.
bool set_up(oris_state& s) {
    const calib_problem& p = s.p;
    if (build_cell_problem(p, &s.cells) != 0) {
        s.out.status = CALIB_INVALID;
        return false;
    }
    s.M = s.table.n_cells;
    s.K = p.K;
    // The log path is taken from two records per cell upwards: 1000 records in 500 cells give 2.0
    // and go log, in 600 cells 1.67 and go linear. The max keeps a table without cells from
    // dividing by zero.
    s.log_path = !(static_cast<double>(p.n) / std::max(1, s.M) < 2.0);
    if (env_is("TLM_ORIS_FORCE_PATH", "linear")) s.log_path = false;
    if (env_is("TLM_ORIS_FORCE_PATH", "log")) s.log_path = true;
    s.W = p.n;

    // Every level runs at least one iteration, so more levels than the budget
    // has iterations would only overrun it.
    const int L = std::max(1, std::min(p.homotopy_levels, std::max(1, p.inner_max_iter)));
    // The level factors run monotonically between start and end, so the tightest cap lies at one
    // of the ends. With factors 4 and 1 and a max_weight of 5 the caps fall from 20 to 5, and a
    // min_weight above 5 would leave the last level an empty range.
    if (p.homotopy_levels >= 2 &&
        p.min_weight > std::min(p.homotopy_start_factor, p.homotopy_end_factor) * p.max_weight) {
        s.out.status = CALIB_INVALID;
        return false;
    }
    cell_setup check;  // the widest level's boxes
    check.use_check_max_weight = p.homotopy_levels >= 2;
    check.check_max_weight =
        p.max_weight * std::max(p.homotopy_start_factor, p.homotopy_end_factor);
    if (check_cell_problem(p, s.cells, check, &s.out) != 0) return false;
    // Swapping with an empty vector gives the memory back, which clear() need not do; run_levels
    // fills s.U with each level's own upper bounds.
    if (!p.given_cells) std::vector<double>().swap(s.cells.U);
    s.levels = L;
    s.level_weight_sum = oris_level_weight_sum(p, L);
    return true;
}

// Slots, cell lists, factors, scratch and the trajectory request.
void build_state(oris_state& s) {
    const calib_problem& p = s.p;
    const int M = s.M;
    const int K = s.K;
    s.logX_init.resize(M);
    s.U.assign(M, 0.0);
    for (int c = 0; c < M; ++c) {
        const double x = s.X_init[c];
        // An empty cell gets log mass -INF, so its exponential stays 0 under every finite
        // multiplier.
        s.logX_init[c] = x > 0 ? std::log(x) : -INF;
    }
    s.off.assign(K + 1, 0);
    int C_max = 0;
    for (int k = 0; k < K; ++k) {
        // Each margin owns one slot per category plus a last one for its missing cells. Category
        // counts 3 and 2 give offsets 0, 4, 7, with slot 3 holding the cells missing in the first
        // margin.
        s.off[k + 1] = s.off[k] + p.cat_counts[k] + 1;
        C_max = std::max(C_max, p.cat_counts[k]);
    }
    s.S = s.off[K];
    // Zero multipliers, unit factors and unit cap factors all describe the same point, the initial
    // masses; these arrays must start in agreement.
    s.lambda.assign(s.S, 0.0);
    s.F.assign(s.S, 1.0);
    s.starve.assign(s.S, 0);
    s.Lambda.assign(M, 0.0);
    s.rho.assign(M, 1.0);
    s.at_bound.assign(M, 0);
    if (s.log_path) oris_log_arrays(s);
    oris_soft_setup(s);

    s.slot_cells.assign(s.S, {});
    s.slot_count.assign(s.S, 0);
    s.slot_max.assign(s.S, 0.0);
    s.slot_sum.assign(s.S, 0.0);
    for (int k = 0; k < K; ++k) {
        const int C = p.cat_counts[k];
        int* count = s.slot_count.data() + s.off[k];
        std::vector<int>& missing = s.slot_cells[s.off[k] + C];
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                // Every code is counted, but cell lists are kept just for code C, the missing one.
                ++count[j];
                if (j == C) missing.push_back(c);
            }
        });
    }
    for (int k = 0; k < K; ++k)
        for (int j = 0; j < p.cat_counts[k]; ++j)
            if (p.targets[k][j] > 0 && s.slot_count[s.off[k] + j] == 0)
                s.empty_categories.emplace_back(k, j);

    if (p.verbose > 0)
        calib_logf(p, 256, "%sORIS: n=%d K=%d M_cell=%d compression=%.1fx path=%s",
                   p.auto_oris ? "[AUTO->ORIS] " : "", p.n, K, M,
                   static_cast<double>(p.n) / std::max(1, M), s.log_path ? "log" : "linear");

    double max_init = 1.0;
    for (double x : s.X_init) max_init = std::max(max_init, x);
    const double B = M < 1 ? 8.988465674311579e307 : DBL_MAX / (2.0 * max_init);
    // The K-th root bounds the product of K factors by B, so even the largest initial mass stays
    // below half of DBL_MAX. For unit masses the root exceeds 1e15 up to K = 20; at K = 30 it is
    // about 1.8e10 and becomes the cap.
    s.F_cap = std::min(1e15, std::pow(B, 1.0 / K));
    s.log_sqrt_F_cap = std::log(std::sqrt(s.F_cap));
    s.X_lin = s.log_path ? std::vector<double>(M, 0.0) : s.X_init;
    s.X_proj.assign(M, 0.0);

    if (env_is("TLM_ORIS_FORCE_DAMPING", "on")) s.force_damping = oris_force::on;
    if (env_is("TLM_ORIS_FORCE_DAMPING", "off")) s.force_damping = oris_force::off;

    s.scratch_zero.assign(C_max, 0.0);
    s.scratch_one_a.assign(C_max, 1.0);
    s.scratch_one_b.assign(C_max, 1.0);
    s.next_B.assign(C_max, 0.0);
    s.next_r.assign(C_max, 1.0);
    s.totals.assign(C_max, 0.0);
    s.margin_error.assign(K, 0.0);
    const std::vector<int> requested = parse_trajectory_at();
    s.trajectory_queue.assign(requested.begin(), requested.end());
    s.X_prev = s.X_init;
    s.sor.init(K, M, p.sor_omega_init, p.sor_omega_mode_id == 2);
    // Under acceleration this starts off, and the SRAA-m loop switches it on after steps that
    // accepted no extrapolation.
    s.sor.auto_active = p.sor_auto && !p.accelerate;

    oris_stream_setup(s);
    // Both thresholds are the same fraction of the total, in plain and in log form, so s.W must
    // already be set.
    s.theta_lin = 1e-15 * s.W;
    s.theta_log = std::log(1e-15 * s.W);
    s.g = 0.5;
}

// The multipliers are not reset between levels here, so each level continues from the point the
// one before it reached.
void run_levels(oris_state& s) {
    const calib_problem& p = s.p;
    for (int level = 0; level < s.levels; ++level) {
        s.level = level;
        s.lv = oris_level_schedule(p, level, s.levels, s.level_weight_sum);
        if (s.lv.eta_on) {
            s.out.eta_final = s.lv.eta;
            s.g = p.alm_penalty <= 0 ? 0.5 * s.lv.eta : 0.5;
            // A schedule value that is negative or not a number would turn the
            // damping into an amplification; such a level keeps the plain
            // coefficient.
            if (!(s.g >= 0) || !std::isfinite(s.g)) s.g = 0.5;
        }
        oris_soft_level_start(s, s.lv.eta_on ? s.lv.eta : 1.0);
        // A finite cap in place of infinity keeps a zero count times the cap at 0 instead of NaN.
        const double U_w = std::isfinite(s.lv.U_w) ? s.lv.U_w : 1e300;
        if (p.bounds_on == BOUNDS_ON_INITIAL)
            for (int c = 0; c < s.M; ++c)
                s.U[c] = s.cells.X_init[c] > 0 ? s.cells.X_init[c] * U_w : 0.0;
        else
            for (int c = 0; c < s.M; ++c) s.U[c] = s.table.n_per_cell[c] * U_w;
        oris_stream_level(s);
        s.out.homotopy_levels_used = level + 1;
        s.out.homotopy_final_factor = s.lv.phi;
        // The first check of a later level measures its change from the masses the previous level
        // ended with; level 0 uses the initial masses.
        if (level > 0) s.X_prev = s.X_proj;
        // Check values from the previous level belong to other boxes, so the improvement test must
        // start without a reference.
        s.rule_ref = INF;
        s.prev_check_value = INF;
        s.prev_check_iteration = -1;
        s.abs_tol_flag = false;

        if (p.accelerate)
            oris_run_sraa_level(s);
        else
            oris_run_level(s);
        // Iterations count on across levels: after 40 in the first, the 25th of the second is
        // reported as 65.
        s.iter_base = s.out.iterations;

        if (s.overflow_stop) break;
        // A level that misses its tolerance still hands over to the next; a non-finite error ends
        // the run.
        if (!(level + 1 < s.levels && std::isfinite(s.out.max_error))) break;
    }
}

}  // namespace

double oris_level_weight_sum(const calib_problem& p, int L) {
    double P = 0.0;
    for (int l = 1; l <= L; ++l) P += std::pow(static_cast<double>(l), p.homotopy_budget_p);
    return P;
}

// A single level never reads the weight sum, so 1.0 is passed merely to fill the argument.
oris_level oris_level_schedule(const calib_problem& p, int level, int L) {
    return oris_level_schedule(p, level, L, L >= 2 ? oris_level_weight_sum(p, L) : 1.0);
}

oris_level oris_level_schedule(const calib_problem& p, int level, int L, double P) {
    oris_level lv;
    if (L >= 2) {
        // L is at least 2 here, so the division is defined and t runs from 0 to exactly 1. Factors
        // 4 to 1 over three levels give 4, 2, 1.
        const double t = static_cast<double>(level) / (L - 1);
        lv.phi =
            p.homotopy_start_factor * std::pow(p.homotopy_end_factor / p.homotopy_start_factor, t);
        lv.U_w = p.max_weight * lv.phi;
        // Later levels get more iterations when the power is positive: power 1, three levels and
        // 600 iterations give 100, 200 and 300.
        const double share =
            std::pow(static_cast<double>(level + 1), p.homotopy_budget_p) * p.inner_max_iter / P;
        const double rounded = std::round(share);
        // The range is tested before the cast because converting an out-of-range double to int is
        // undefined; a NaN share fails the first test and yields 1. Shares are rounded separately,
        // so their sum can differ slightly from the budget.
        lv.budget =
            rounded >= 1.0 ? (rounded < 2147483647.0 ? static_cast<int>(rounded) : 2147483647) : 1;
        // Earlier levels only supply a starting point, so they may stop at a fixed error of 1e-5;
        // the last one uses the requested tolerance.
        lv.tau = level == L - 1 ? p.tol_abs : 1e-5;
        if (p.eta_schedule_on) {
            lv.eta_on = true;
            // The inner power bends the geometric path: from 1 to 0.01 with power 2, the halfway
            // level has exponent 0.25 and eta about 0.32.
            lv.eta =
                p.eta_start * std::pow(p.eta_end / p.eta_start, std::pow(t, p.eta_schedule_power));
        }
    } else {
        lv.phi = 1.0;
        lv.U_w = p.max_weight;
        lv.budget = p.inner_max_iter;
        lv.tau = p.tol_abs;
    }
    return lv;
}

void oris_record_trajectory(oris_state& s, int iterations, double err) {
    // One record serves every request it has passed: with 10, 20 and 50 queued, a call at 22
    // stores a single entry and leaves 50. This relies on the queue being in ascending order.
    if (s.trajectory_queue.empty() || iterations < s.trajectory_queue.front()) return;
    s.recorded.emplace_back(iterations, err);
    while (!s.trajectory_queue.empty() && s.trajectory_queue.front() <= iterations)
        s.trajectory_queue.pop_front();
}

solver_outcome oris_solve(const calib_problem& problem) {
    oris_state s(problem);
    start_values(s.out);
    if (!set_up(s)) return s.out;
    // The arrays are sized from the cell count, path and total that set_up stores, so this must
    // follow its success.
    build_state(s);
    run_levels(s);
    oris_finish(s);
    return std::move(s.out);  // the best snapshot's weights, when asked for, are not copied
}

}  // namespace tlm
