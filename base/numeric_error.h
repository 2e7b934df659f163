// The error of the numeric auxiliaries of a problem on a set of weights.
#pragma once

#include "base/problem.h"

namespace tlm {

// Largest, over the numeric columns j, of
//     |sum_i w_i x_ij - m_j sum_i w_i| / sum_i w_i |x_ij|
// (0 without numeric columns; NaN when a sum is NaN, or when the weights
// give a column no mass, 0 / 0). w holds the problem's n rows.
double numeric_max_error(const calib_problem& problem, const double* w);

}  // namespace tlm
