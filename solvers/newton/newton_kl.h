// newton_kl: Kullback-Leibler calibration by a safeguarded Newton method on
// the dual of the exponential tilt of the initial weights.
#pragma once

#include "base/problem.h"

namespace tlm {

solver_outcome newton_kl_solve(const calib_problem& problem);

}  // namespace tlm
