// The solvers' contract: what every solver is given (calib_problem, built by
// the entry after validation) and what it returns (solver_outcome). Internal
// to the library; a caller sees only include/tallowmere/.
#pragma once

#include <vector>

#include "base/code_view.h"
#include "include/tallowmere/numeric.h"
#include "include/tallowmere/records.h"

namespace tlm {

// ---------------------------------------------------------------- problem

struct cell_table;

// What the pass that writes the weights measured on them, handed to the final
// check so that it need not read them again: their total in block order, the
// count outside the bounds at the mean weight 1, and the sums per cell of the
// problem's table. Valid only for the array `weights` names, and only until
// anything else writes to it.
struct written_sums {
    const double* weights = nullptr;  // the array measured (null: nothing measured)
    double total = 0.0;               // sum of the weights, block partials in block order
    int outside = 0;                  // weights outside [min_weight, max_weight] (slack 1e-12)
    bool near_bound = false;          // some weight within 2e-12 (relative) of a bound's edge
    std::vector<double> cell_sums;    // per cell of the table, group partials in group order
};

// What every solver is given: built once by calibrate_weights after
// validation, from the caller's settings (the calib_params it derives from)
// as the solvers run them: capacity_penalty is the caller's only for
// oris_soft and when positive (else 0), alm_penalty only when positive (else
// 0), accelerate is 1 also when the automatic choice asked for it. Solvers
// write the calibrated weights through `weights`.
struct calib_problem : calib_params {
    int n = 0;
    int K = 0;
    double* weights = nullptr;
    code_view group_ids;  // read as ints: narrow codes are widened on first use
    const int* cat_counts = nullptr;
    const double* const* targets = nullptr;
    // Numeric auxiliaries (null: none); set only for the methods that take them.
    const numeric_totals* numeric = nullptr;
    // The automatic choice picked ORIS (its log lines say so).
    bool auto_oris = false;
    // ORIS with soft capacities (set by oris_soft's registry row).
    bool soft_capacity = false;
    // With bounds_on BOUNDS_ON_INITIAL, row i's bounds in weights of total n
    // are [min_weight, max_weight] x bound_initial[i] x bound_initial_scale:
    // the rows' initial weights, kept by the entry for the whole call, and
    // n over their sum.
    const double* bound_initial = nullptr;
    double bound_initial_scale = 1.0;
    // scheduler == 1: the greedy margin order (else round robin), and the
    // fraction of its starting error (summed over the margins) below which
    // a greedy sweep stops.
    int greedy_scheduler = 0;
    double greedy_stop_fraction = 0.1;
    // eta_mode == 1: the step size follows the eta schedule.
    int eta_schedule_on = 0;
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
    // Where the expansion records what it measured on the weights it wrote
    // (null: nobody asks). A solver that writes to those weights after the
    // expansion clears it (weights = nullptr); a copy of the problem whose
    // weights are scratch (a pilot run) sets it to null.
    written_sums* sums_written = nullptr;
    // ORIS: write the weights of the best snapshot (zeros without one) into
    // `weights` in place of the final weights (the chebyshev pilot's
    // starting vector).
    bool best_snapshot_weights = false;
    // Cells given by the caller (calibrate_cells) in place of observations:
    // weights and group_ids then hold one row per cell (its mass and codes),
    // n is the total count of the observations the cells stand for.
    const cell_table* given_cells = nullptr;
    // With given cells: where the final expansion writes each cell's factor.
    double* cell_factors = nullptr;
    // With given cells, numeric auxiliaries summed per cell (null: none), and
    // where their solver writes the coefficients of the returned weights:
    // alpha for every row, then beta for every column (rows + J values;
    // w_i = d_i (alpha_c + x_i' beta), the rows' masses at the returned total).
    const cell_numeric_totals* cell_numeric = nullptr;
    double* cell_coefficients = nullptr;
};

// ---------------------------------------------------------------- outcome

// What every solver returns: the report the dispatcher assigns to the result
// (calib_report; oris_report as the registry row's flags say) and the
// weights some solvers return in it. A fresh outcome holds the start values
// the dispatcher gives every solver, which differ from the result's initial
// values in status (CALIB_NOCONV), max_error, min_alpha_seen, final_alpha
// and homotopy_final_factor (1.0) and convergence_solver_objective (0.0).
// Solvers overwrite what they own.
struct solver_outcome : calib_report, oris_report {
    std::vector<double> weights;  // logit/greenkhorn final weights; ORIS best snapshot

    solver_outcome() {
        status = CALIB_NOCONV;
        max_error = 1.0;
        convergence_solver_objective = 0.0;
        min_alpha_seen = 1.0;
        final_alpha = 1.0;
        homotopy_final_factor = 1.0;
    }
};

}  // namespace tlm
