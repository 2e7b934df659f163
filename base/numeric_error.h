// The error of the numeric auxiliaries of a problem on a set of weights.
#pragma once

#include "base/problem.h"

namespace tlm {

// Largest, over the numeric columns j, of
//     |sum_i w_i x_ij - m_j sum_i w_i| / sum_i w_i |x_ij|
// (0 without numeric columns; NaN when a sum is NaN, or when the weights
// give a column no mass, 0 / 0). w holds the problem's n rows.
double numeric_max_error(const calib_problem& problem, const double* w);

// The same for given cells with numeric sums (problem.cell_numeric), from the
// coefficients the solver wrote (problem.cell_coefficients) and the cells'
// initial masses (problem.initial_weights): w_c = alpha_c m_c + beta' s_c and
// t_cj = alpha_c s_cj + sum_l beta_l p_cjl, the error of column j being
//     |sum_c t_cj - m_j sum_c w_c| / sum_c |t_cj|
// (independent of the coefficients' scale; 0 without numeric sums, NaN
// without coefficients or masses).
double cell_numeric_max_error(const calib_problem& problem);

}  // namespace tlm
