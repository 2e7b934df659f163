// The last step of every calibration: the result is measured on the weights
// actually handed back, and one acceptance rule decides its status for every
// method and every way a run may end.
//
// Status 0 means the returned weights meet the caller's threshold
// (acceptance_threshold) and, when bounds are enforced (bounds_mode != 0),
// every weight lies within them. A rule that sees the error stop improving
// may end a run, never make it a success: a run that claims convergence and
// misses becomes status 5, with the size of the miss in its message; a run
// that ended on status 1, 4 or 5 with weights meeting the rule becomes 0
// (status 2, a proof that the exact targets are out of reach, stands).
// Returned weights are brought to total n in every status but 3 (refused
// input comes back as given), and every metric field and the bound count
// describe them.
#pragma once

#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace tlm {

// The threshold a run's returned weights are held to: absolute_tol when
// given, the rule::threshold rule's pct_tol when that rule is set (the larger of
// the two under stop_when::any, the smaller under stop_when::all), tol_abs otherwise.
double acceptance_threshold(const calib_problem& problem);

// The metric that threshold applies to: the watched metric when the caller
// gave the threshold for it (absolute_tol or rule::threshold) and it can be
// measured on one set of weights; the largest share error otherwise.
int accepted_metric(const calib_problem& problem);

// The largest value of that metric the rule accepts: the threshold plus the
// rounding of an independent recomputation.
double acceptance_limit(double threshold);

// True when w lies outside [lo, hi] by more than a relative 1e-12 (in units
// of the mean weight); NaN is outside.
bool outside_bounds(double w, double lo, double hi);

// Applies the rule above to result for the weights in problem.weights, the
// solver being `id`. Results with status 3 (refused input or set-up) are left
// as they are.
void check_returned_weights(const calib_problem& problem, int id, calib_result& result);

}  // namespace tlm
