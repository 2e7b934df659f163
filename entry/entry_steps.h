// The steps of calibrate_weights: validation, solver choice and dispatch.
#pragma once

#include "base/code_view.h"
#include "base/observation_scan.h"
#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace tlm {

// Presence, size and value checks of the inputs and settings, in their fixed
// order. Returns 0, or the status (2 or 3) with its message in msg
// (MESSAGE_SIZE bytes). With a clean scan of the observations and its cells
// the checks of single weights and codes are taken as passed and the scan's
// total, largest weight and cells stand in for their passes. numeric_rows:
// numeric columns come with the margins, which may then be none (K = 0).
int validate_inputs(int n, int K, const double* weights, const code_view& group_ids,
                    const int* cat_counts, const double* const* targets, const calib_params& params,
                    char* msg, const observation_scan* scan = nullptr,
                    const cell_table* cells = nullptr, bool numeric_rows = false);

// The checks before the first pass over the observations: presence and
// sizes, the weight bounds, the category counts and the platform size.
int validate_leading_inputs(int n, int K, const double* weights, const code_view& group_ids,
                            const int* cat_counts, const double* const* targets,
                            const calib_params& params, char* msg, bool numeric_rows = false);

// The pieces of validate_inputs that calibrate_cells shares, in its order:
// the weight bounds, the targets (finite, non-negative, summing to 1) and the
// stopping-rule settings. Each returns 0 or CALIB_INVALID with msg.
int validate_bound_settings(const calib_params& params, char* msg);
int validate_targets(int K, const int* cat_counts, const double* const* targets, char* msg);
int validate_rule_settings(const calib_params& params, char* msg);

// The numeric auxiliaries: J >= 0, and for J > 0 every column present with
// finite values not all zero and every mean finite; the rows' own boxes,
// when given, both present, on the initial weight, each a finite lo >= 0 not
// above its hi. Returns 0 or CALIB_INVALID with msg.
int validate_numeric(int n, const numeric_totals* numeric, const calib_params& params, char* msg);

// The method that runs a problem with numeric auxiliaries: the one named
// when it takes them (greg, raking, newton_kl, logit), raking (the
// Kullback-Leibler distance) for the automatic choice; -1 with msg for the
// others.
int numeric_method(int algorithm, char* msg);

// Distinct-cell count, computed on first use only.
struct distinct_cells_cache {
    int n = 0, K = 0;
    code_view group_ids;
    const int* cat_counts = nullptr;
    bool known = false;
    int value = 0;
    int get();
};

struct solver_choice {
    int id = ALGO_ORIS;
    bool automatic = false;
    bool ratio_flag = false;
};

// The `algorithm` setting, or the automatic choice from the shape of the data
// and whether the weight bounds can bind (min_weight > 0 or a finite max_weight).
solver_choice choose_solver(int algorithm, int n, int K, const int* cat_counts,
                            const double* const* targets, distinct_cells_cache& D,
                            bool boxes_can_bind = true);

// Whether the settings' weight bounds can bind a weight.
inline bool bounds_can_bind(const calib_params& s) {
    return s.min_weight > 0 || s.max_weight < 1e300;
}

// True for the methods that read the observations' cell numbers as ints
// (newton_kl, chebyshev): their tables keep them in four bytes, and a table
// in two bytes is widened before they run.
bool reads_int_cells(int id);

// Runs the solver of `id` on the problem (with its preparations) and assigns
// its outcome's reports to result as the row's flags say. Returns true when the ending goes through
// the final block with the retry check, false for a direct ending.
bool dispatch_solver(int id, calib_problem& problem, distinct_cells_cache& D, calib_result& result);

// The problem record of one call: the inputs, the settings and the choice.
calib_problem build_problem(int n, int K, double* weights, const code_view& group_ids,
                            const int* cat_counts, const double* const* targets,
                            const calib_params& settings, const solver_choice& choice);

// Runs the chosen solver and, for an unconverged automatic choice, the retry
// with newton_kl from the initial weights; then the final block. Returns the
// status.
int solve_with_retry(const calib_params& settings, const solver_choice& choice,
                     calib_problem& problem, distinct_cells_cache& D, calib_result& result);

// max_deff: 0 (none), or a finite value of at least 1. Returns 0 or
// CALIB_INVALID with msg.
int validate_max_deff(const calib_params& params, char* msg);

// Runs the calibration under the design-effect ceiling (no retries) and the
// final check; the design effect is measured on the returned weights.
// Returns the status.
int solve_max_deff(calib_problem& problem, calib_result& result);

// Final block: status, iterations, max_error and algorithm_used once more, and
// the generic message when the result has none.
void finish_result(int id, calib_result& result);

}  // namespace tlm
