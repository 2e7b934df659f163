// The linear calibration family on cells: greg (chi-square distance, weights
// truncated at their bounds by an active set) and logit (bounded logistic
// distance, weights strictly inside their bounds). Both are centred on the
// initial weights and move every cell along the same constraint rows
// (calibration_rows.h).
#pragma once

#include "base/problem.h"

namespace tlm {

// Linear calibration with an active set; writes the caller's weights.
solver_outcome greg_solve(const calib_problem& problem);

// Bounded logit calibration by damped Newton steps; writes the caller's
// weights.
solver_outcome logit_solve(const calib_problem& problem);

}  // namespace tlm
