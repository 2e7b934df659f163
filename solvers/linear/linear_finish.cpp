// The starting outcome, the metrics of the returned weights and the truthful
// status of greg and logit.
#include "solvers/linear/linear_finish.h"

#include <cstdio>
#include <utility>

#include "base/logging.h"
#include "base/metrics.h"

namespace tlm {

void start_linear_outcome(solver_outcome* out) {
    out->status = CALIB_NOCONV;
    out->iterations = 0;
    out->max_error = 1.0;
    out->convergence_metric = metric::chi2;
    out->convergence_rule = rule::threshold;
    out->convergence_tol = 0.0;
    out->convergence_iter = 1;
    out->best_error = INF;
    out->best_iter = 1;
    out->metric_first_check = INF;
    out->metric_prev_check = INF;
    out->prev_check_iter = -1;
    out->convergence_solver_objective = INF;
    out->convergence_minimized_metric = metric::chi2;
}

double final_metrics(const calib_problem& p, const cell_problem& cp, const calibration_rows& rows,
                     const double* w, solver_outcome* out, std::vector<double>* masses) {
    std::vector<double> mass = cell_masses(cp.table, w);
    row_totals tot;
    compute_row_totals(rows, cp.table, mass.data(), &tot);
    if (tot.W > 0) {
        const metric_record m = cell_metrics(p, cp.table, mass.data(), tot.W);
        out->max_error = m[metric::max_err];
        out->mean_error = m[metric::mean_err];
        out->kl = m[metric::kl];
        out->chi2 = m[metric::chi2];
        out->grake_norm = m[metric::grake_norm];
    }
    if (masses) *masses = std::move(mass);
    return share_error(rows, tot);
}

void demote_missed_targets(const char* name, const calib_problem& p, double err,
                           solver_outcome* out) {
    // Rounding of the final rescale may add a few ulps to an error that met
    // the tolerance on the cell masses.
    if (out->status != CALIB_CONVERGED || err <= p.tol_abs * (1.0 + 1e-9)) return;
    out->status = CALIB_STALLED;
    out->convergence_iter = -1;
    char buf[MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf,
                  "%s: the returned weights miss the targets by %.2e (tol_abs %.2e)", name, err,
                  p.tol_abs);
    copy_message(out->message, buf);
}

}  // namespace tlm
