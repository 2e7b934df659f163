// The native interface of tallowmere, all a C++ caller includes: the records
// (records.h) and the entries that calibrate weights or cells.
#pragma once

#include <cstdint>

#include "include/tallowmere/numeric.h"
#include "include/tallowmere/records.h"

namespace tlm {

// ---------------------------------------------------------------- entry

// Calibrates `weights` in place. params may be null (defaults), result may be
// null (only the return value reports the outcome). Returns the status, which
// always equals result->status.
int calibrate_weights(int n, int K, double* weights, const int* const* group_ids,
                      const int* cat_counts, const double* const* targets,
                      const calib_params* params, calib_result* result);

// calibrate_weights with the initial weights read from `initial` (never
// written) and the calibrated weights written into `weights` (n values; may
// be `initial` itself, which is calibrate_weights). `weights` need not hold
// anything before; on every exit it holds what calibrate_weights would have
// left in an array that held the initial weights. Keeping the initial weights
// apart spares the copy they would need for a rerun.
int calibrate_weights_into(int n, int K, const double* initial, double* weights,
                           const int* const* group_ids, const int* cat_counts,
                           const double* const* targets, const calib_params* params,
                           calib_result* result);

// calibrate_weights_into with numeric auxiliaries besides the margins (null
// or J = 0: calibrate_weights_into itself). Numeric columns are taken by
// greg (linear distance), raking and newton_kl (the Kullback-Leibler
// distance), logit and the automatic choice (which takes the
// Kullback-Leibler distance and says so in the message); the other methods
// refuse them with status 3. Every column must hold finite values, not all
// zero, and its mean must be finite. With numeric columns K may be 0 (no
// categorical margin: the columns and the total alone; group_ids, cat_counts
// and targets may then be null), and the rows may carry boxes of their own
// (numeric_totals::row_lo, row_hi).
int calibrate_weights_numeric(int n, int K, const double* initial, double* weights,
                              const int* const* group_ids, const int* cat_counts,
                              const double* const* targets, const numeric_totals* numeric,
                              const calib_params* params, calib_result* result);

// calibrate_weights_numeric with codes of 1, 2 or 4 bytes: codes[k] points to
// n values of std::int8_t (code_bytes 1), std::int16_t (2) or int (4), one
// width for every margin. The weights are the same bits whatever the width.
// Another code_bytes is refused with status 3.
int calibrate_weights_codes(int n, int K, const double* initial, double* weights,
                            const void* const* codes, int code_bytes, const int* cat_counts,
                            const double* const* targets, const numeric_totals* numeric,
                            const calib_params* params, calib_result* result);

// Calibrates from cells given by the caller instead of observations: M cells
// with their codes (codes[k][c], -1 for missing), the number of observations
// of each (counts, 64-bit) and their initial masses (the sums of the initial
// weights). Writes into factors (M values) the factor every weight of cell c
// takes: weight_i = initial weight_i x factors[cell of i], brought to the
// total wanted, the same expansion calibrate_weights applies to its own cell
// factors. Cells sharing their codes are merged and take one factor. Counts
// may total more than the int range only without bounds (min_weight 0,
// max_weight infinite), where they enter through their total alone. Inputs
// are never written; factors only when the input is accepted. Returns the
// status, which always equals result->status.
int calibrate_cells(int M, int K, const int* const* codes, const std::int64_t* counts,
                    const double* masses, const int* cat_counts, const double* const* targets,
                    const calib_params* params, double* factors, calib_result* result);

// calibrate_cells with numeric auxiliaries, for greg (ALGO_GREG), the
// unbounded linear calibration, solved in closed form from the cells' masses
// and the numeric sums in `numeric`. A respondent's weight then depends on
// its values as well as its cell:
//     weight_i = d_i * (alpha[cell of i] + sum_j beta[j] * x_ij)
// with d_i its initial weight; these weights total the sum of the masses.
// Writes alpha (M values) and beta (numeric->J values) only when the input is
// accepted. The final check measures the share errors on the cells' returned
// masses and the numeric errors on sums from the same aggregates, the
// denominator of column j being sum_c |sum over cell c of w_i x_ij| (never
// above the respondents' sum_i |w_i x_ij|, so a met threshold holds for the
// respondents too). Bounds are counted on each cell's mean weight (its
// returned mass over its count) as calibrate_cells counts them, and may not be
// enforced (bounds_mode 0, or min_weight 0 and max_weight infinite): a weight
// within a cell varies with x, which the aggregates do not hold. Every other
// method, the automatic choice included, is refused with status 3 and a
// message naming greg. numeric null or J = 0: calibrate_cells, alpha taking
// the factors and beta untouched.
int calibrate_cells_numeric(int M, int K, const int* const* codes, const std::int64_t* counts,
                            const double* masses, const int* cat_counts,
                            const double* const* targets, const cell_numeric_totals* numeric,
                            const calib_params* params, double* alpha, double* beta,
                            calib_result* result);

// Number of distinct category combinations over the observations, or an upper
// estimate of it (n) when the combinations cannot be packed into 64 bits.
int count_distinct_cells(int n, int K, const int* const* group_ids, const int* cat_counts);

}  // namespace tlm
