// The pieces of the distance solver that its variants share: the set-up of
// the rows and their boxes from the problem, the safeguarded Newton method on
// the dual from a given start, the weights of a dual point at total n inside
// their boxes, and the status and message of a run.
#pragma once

#include <vector>

#include "base/problem.h"
#include "solvers/distance/distance_rows.h"

namespace tlm {

// The rows of a problem with their boxes on g, and whether the boxes bind
// the weights (greg and logit always; the Kullback-Leibler distance when the
// bounds are enforced).
struct distance_setup {
    distance_rows R;
    bool boxed = false;
};

// Builds the rows of p for the distance; false (with out's status and
// message) when the problem cannot be run with it.
bool set_up_distance(const calib_problem& p, distance_kind kind, const char* name,
                     distance_setup& S, solver_outcome& out);

// What a Newton run on the dual gives: the best point met, its share error,
// and how the run ended.
struct distance_newton_run {
    std::vector<double> lambda;
    double error = INFINITY;
    double objective = 0.0;
    double stop = 0.0;  // the accuracy run to
    int steps = 0, best_iter = 0;
    bool converged = false, stalled = false, infeasible = false;
};

// The Newton method on the dual of R from lambda (empty: from zero).
distance_newton_run run_distance_newton(const distance_rows& R, const calib_problem& p,
                                        std::vector<double> lambda, const char* name);

// The weights at lambda brought to total n, kept inside their boxes when
// `boxed` (n values into w).
void write_distance_weights(const distance_rows& R, bool boxed, const std::vector<double>& lambda,
                            double* w);

// The run's status, counts and message into out.
void describe_distance_run(const calib_problem& p, const distance_rows& R,
                           const distance_newton_run& run, const char* name, solver_outcome& out);

}  // namespace tlm
