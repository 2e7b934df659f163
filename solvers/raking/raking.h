// raking: iterative proportional fitting on cells.
#pragma once

#include "base/problem.h"

namespace tlm {

solver_outcome raking_solve(const calib_problem& problem);

}  // namespace tlm
