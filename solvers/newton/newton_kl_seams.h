// Replaceable numerical kernels of newton_kl. The solver calls the
// eigen-decomposition and the damped factorisation through these pointers so
// that tests can force their failure paths; nothing else assigns them.
#pragma once

#include "solvers/newton/newton_kl_state.h"

namespace tlm {

using kl_eigen_routine = int (*)(double* A, int p, double* evals, eigen_workspace& ws);
using kl_factor_routine = int (*)(double* A, int m, double min_shift);

extern kl_eigen_routine newton_kl_eigen;    // symmetric_eigen
extern kl_factor_routine newton_kl_factor;  // cholesky_factor_shifted

}  // namespace tlm
