// raking: iterative proportional fitting on cells.
#pragma once

#include "core/tallowmere.h"

namespace tlm {

solver_outcome raking_solve(const calib_problem& problem);

}  // namespace tlm
