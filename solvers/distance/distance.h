// Calibration by a distance function over the respondents: the categorical
// margins and the numeric auxiliaries met by weights w_i = d_i g_i, with
// g_i = F(a_i' lambda) the distance's g-function kept inside each
// respondent's box, lambda minimising the convex dual. The methods that take
// numeric auxiliaries run here: greg (linear distance), raking and newton_kl
// (Kullback-Leibler), logit (logit distance on its bounds).
#pragma once

#include "base/problem.h"

namespace tlm {

solver_outcome distance_linear_solve(const calib_problem& problem);   // greg
solver_outcome distance_kl_raking_solve(const calib_problem& problem);  // raking
solver_outcome distance_kl_newton_solve(const calib_problem& problem);  // newton_kl
solver_outcome distance_logit_solve(const calib_problem& problem);    // logit

// greg on given cells with numeric sums (problem.cell_numeric): the unbounded
// linear calibration in closed form from the aggregates. Writes the cells'
// returned masses into problem.weights and their coefficients into
// problem.cell_coefficients.
solver_outcome distance_cells_linear_solve(const calib_problem& problem);

// The method's distance (problem.algorithm: greg linear, logit its own, the
// others the Kullback-Leibler one; chebyshev refused) with Kish's design
// effect held to problem.max_deff: the outcome holds the design effect
// reached, the ball's multiplier and, when the ceiling is out of reach
// (status 2, the weights of the smallest design effect returned), that
// smallest design effect.
solver_outcome distance_max_deff_solve(const calib_problem& problem);

}  // namespace tlm
