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
// zero, and its mean must be finite.
int calibrate_weights_numeric(int n, int K, const double* initial, double* weights,
                              const int* const* group_ids, const int* cat_counts,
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

// Number of distinct category combinations over the observations, or an upper
// estimate of it (n) when the combinations cannot be packed into 64 bits.
int count_distinct_cells(int n, int K, const int* const* group_ids, const int* cat_counts);

}  // namespace tlm
