// The last step of every calibration: the result is measured on the weights
// actually handed back. Status 0 stands only when those weights meet the
// targets to the error the convergence decision accepted (and never above
// 0.01) and, when a threshold test alone decided (absolute_tol, tol_abs or
// the THRESHOLD rule), their watched metric is within that threshold; a run
// that stopped without convergence while its weights meet tol_abs is
// converged; every metric field and the bound-violation count describe the
// returned weights.
#pragma once

#include "core/tallowmere.h"

namespace tlm {

// Largest error a converged run may hand back: the accepted error plus
// rounding, capped by the 0.01 guard of rule-only acceptance.
double returned_error_limit(double accepted_error);

// True when w lies outside [lo, hi] by more than a relative 1e-12 (in units
// of the mean weight); NaN is outside.
bool outside_bounds(double w, double lo, double hi);

// Applies the rule above to result for the weights in problem.weights, the
// solver being `id`. Results with status 3 (refused input or set-up) are left
// as they are; status 2 gets its metric fields and keeps its bound count.
void check_returned_weights(const calib_problem& problem, int id, calib_result& result);

}  // namespace tlm
