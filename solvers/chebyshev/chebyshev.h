// chebyshev: minimax calibration. The cell masses minimise the largest
// deviation of any category share from its target inside the per-cell weight
// bounds, as a linear programme solved by a primal-dual interior point with
// Mehrotra predictor-corrector steps.
#pragma once

#include <vector>

#include "base/problem.h"

namespace tlm {

// Writes the calibrated weights into problem.weights, from the initial weights
// (kept apart, or in that array). warm_start, when not null, holds n starting
// weights, normally the best snapshot of a short ORIS run; they are read
// before the weights are written, so they may be problem.weights itself.
solver_outcome chebyshev_solve(const calib_problem& problem, const double* warm_start);

}  // namespace tlm
