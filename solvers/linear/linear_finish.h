// Steps shared by greg and logit: the outcome a run starts from, the metrics of the weights that
// are handed back, and the rule that a run reports success only when those
// weights meet the targets.
#pragma once

#include <vector>

#include "base/cell_problem.h"
#include "solvers/linear/calibration_rows.h"

namespace tlm {

// The outcome before the first step: not converged, chi2 as the metric and
// the minimised objective, no error measured yet.
void start_linear_outcome(solver_outcome* out);

// Fills max_error, mean_error, kl, chi2 and grake_norm from the observation
// weights w (n values) and returns their share error among the valid
// observations (calibration_rows.h). masses, when given, receives the cell
// sums of w.
double final_metrics(const calib_problem& p, const cell_problem& cp, const calibration_rows& rows,
                     const double* w, solver_outcome* out, std::vector<double>* masses = nullptr);

// A converged outcome whose returned weights miss the targets by more than
// tol_abs becomes status 5 with convergence_iter -1 and a message naming the
// miss.
void demote_missed_targets(const char* name, const calib_problem& p, double err,
                           solver_outcome* out);

}  // namespace tlm
