// oris: multiplicative calibration on compressed cells with homotopy levels,
// over-relaxation and SRAA-m extrapolation. oris_soft is the same driver with
// the problem's soft_capacity set.
#pragma once

#include "base/problem.h"

namespace tlm {

// Calibrates problem.weights in place. The outcome's weight vector holds the
// weights of the best checked state (n values), used as a warm start by the
// chebyshev pilot.
solver_outcome oris_solve(const calib_problem& problem);

}  // namespace tlm
