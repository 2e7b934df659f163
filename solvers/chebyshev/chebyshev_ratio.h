// The smallest largest share error with missing codes: a few ratio steps
// (chebyshev_band.h) from the optimum of the level programme, each an
// interior-point run started at the best point so far, until a dual bound on
// the share error certifies the point or no step improves it.
#pragma once

#include <vector>

#include "base/cell_problem.h"
#include "base/problem.h"
#include "solvers/chebyshev/chebyshev_model.h"

namespace tlm {

struct ratio_outcome {
    std::vector<double> x;       // M: the masses of the smallest share error found
    double error = 0.0;          // their largest share error
    double bound = -INF;         // largest dual bound on the smallest share error seen
    std::vector<double> lambda;  // R: the row multipliers of that bound (empty: none)
    int iterations = 0;          // interior-point iterations spent
    int steps = 0;               // ratio steps taken
};

// Starts at the masses x (inside their boxes, total 1), spends at most budget
// iterations, numbered on from iterations_before. bound and lambda are a dual
// bound already known and its multipliers.
ratio_outcome minimise_share_error(const calib_problem& p, const cell_problem& cp,
                                   const cheb_model& m, const std::vector<double>& x,
                                   double bound, const std::vector<double>& lambda, int budget,
                                   int iterations_before);

}  // namespace tlm
