// Scaling methods on the cell table: greenkhorn (greedy single-margin
// scaling, optionally accelerated over whole greedy sweeps) and sinkhorn
// (cyclic scaling with a capacity projection onto the total mass).
#pragma once

#include "base/problem.h"

namespace tlm {

// Greedy scaling; writes the caller's weights.
solver_outcome greenkhorn_solve(const calib_problem& problem);

// Cyclic scaling with the capacity projection; writes the caller's weights.
solver_outcome sinkhorn_solve(const calib_problem& problem);

}  // namespace tlm
