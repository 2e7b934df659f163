// The canonical optimum of the minimax programme. When the smallest largest
// error t* lies above the targets the optimal masses are often many (two
// copies of a margin whose targets differ pin one category's share and leave
// the others anywhere in their band), and an interior-point run reaches one of
// them that depends on its path. The returned point is the one defined by the
// problem alone:
//
//   among the masses inside the cell boxes, total 1, whose largest error
//   max_r |u_r(x)| equals t*, the one nearest the initial masses X (normalised
//   to total 1) in chi-square, sum_c (x_c - X_c)^2 / X_c.
//
// It is unique (a strictly convex function over a convex set), and it is the
// solution of min t + eps chi-square for every small enough eps > 0 (exact
// regularisation of a linear programme). That limit is solved exactly by a
// primal active-set method from the optimal point the iterations reached: on
// each working set (rows held at +-t, cells held on a bound) two saddle
// systems, one for the level's multipliers (the eps -> 0 part) and one for
// chi-square, solved with complete pivoting; while the level can still fall
// the point moves along the first to the next constraint, then towards the
// working set's nearest point, constraints joining at each block and leaving
// one at a time by the sign of their multipliers (the level's part first).
// The answer is a function of the problem to rounding, whatever point the
// interior point ended at, and the same at any scale and row order.
#pragma once

#include <vector>

#include "solvers/chebyshev/chebyshev_model.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {

struct nearest_outcome {
    std::vector<double> x;  // M: the nearest optimal masses (total 1, inside the boxes)
    double level = 0.0;     // their largest |u_r|
    int rounds = 0;         // active-set rounds
    bool found = false;     // false: no such point was certified; x is empty
};

// The level programme only (no missing codes). start is an optimal point
// (its tight rows and cells are the first working set); level_limit the
// certified best level (the point is accepted only at or below it, to
// rounding).
nearest_outcome nearest_optimal_point(const cheb_model& m, const std::vector<double>& start,
                                      double level_limit);

}  // namespace tlm
