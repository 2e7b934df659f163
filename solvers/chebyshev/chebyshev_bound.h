// Lower bounds on the minimax optimum from row multipliers, valid for any
// multipliers whatever the state of the interior point: a run that ends by
// a stall, the budget or a breakdown still knows how far its best point can
// be from the optimum, and targets the bounds rule out are proven so.
#pragma once

#include <vector>

#include "solvers/chebyshev/chebyshev_model.h"

namespace tlm {

// min c^T x over L <= x <= U, sum x = 1 (the boxes fill from the smallest c).
double box_minimum(const cheb_model& m, const std::vector<double>& c);

// Bound on the programme's optimum max_r |u_r|: for lambda != 0,
// min over the boxes of (G^T lambda)^T x / sum |lambda|. -inf when lambda is 0
// or not finite.
double level_bound(const cheb_model& m, const std::vector<double>& lambda);

// Bound on the smallest largest share error among the valid codes,
// max_r |u_r| / V_k: the largest tau in [0, upper] with
// min over the boxes of (G^T lambda - tau B^T |lambda|_k)^T x >= 0, where
// B^T |lambda|_k gives each cell the multiplier mass of the margins it is valid
// in. Without missing codes it equals level_bound.
double share_bound(const cheb_model& m, const std::vector<double>& lambda, double upper);

}  // namespace tlm
