// newton_kl entry: validation through the kit's cells, the Newton iterations
// and the finishing.
#include <cstdio>

#include "base/cell_problem.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "solvers/newton/newton_kl.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {
namespace {

// Message of a run that stopped short of the tolerance: by how much, why,
// and the first category no positive-weight cell can carry to its target
// when there is one (the tilt keeps cells of zero weight at zero).
void report_missed_targets(const calib_problem& problem, const cell_table& table,
                           const kl_iteration_result& it, solver_outcome& out) {
    const int M = table.n_cells;
    const std::vector<double> mass = cell_masses(table, problem.weights);
    std::vector<double> L(static_cast<std::size_t>(M), 0.0), U(static_cast<std::size_t>(M), 0.0);
    for (int c = 0; c < M; ++c)
        U[static_cast<std::size_t>(c)] = mass[static_cast<std::size_t>(c)] > 0 ? INF : 0.0;
    unreachable_category bad;
    char msg[MESSAGE_SIZE];
    if (!targets_attainable(problem, table, L.data(), U.data(), &bad))
        std::snprintf(
            msg, sizeof msg,
            "newton_kl: targets missed by max_error=%.2e (tolerance %.2e): margin %d, category %d "
            "(target %.6g) has no weight to reach it",
            out.max_error, kl_tolerance(problem), bad.margin, bad.category, bad.target);
    else
        std::snprintf(
            msg, sizeof msg,
            "newton_kl: targets missed by max_error=%.2e (tolerance %.2e) after %d iters: %s; the "
            "margins may have no common solution",
            out.max_error, kl_tolerance(problem), out.iterations,
            it.stop_reason ? it.stop_reason : "budget used");
    copy_message(out.message, msg);
}

}  // namespace

kl_kernels newton_kl_kernels() { return kl_kernels{symmetric_eigen, cholesky_factor_shifted}; }

solver_outcome newton_kl_solve(const calib_problem& problem) {
    return newton_kl_solve_with(problem, newton_kl_kernels());
}

solver_outcome newton_kl_solve_with(const calib_problem& problem, const kl_kernels& kernels) {
    solver_outcome out;
    out.status = CALIB_NOCONV;
    out.convergence_solver_objective = INF;

    // The cells serve the feasibility check (with the limit on the number of
    // coefficient columns) and group the observations into rows.
    cell_problem cells;
    cell_setup setup;
    setup.column_limit = true;
    if (prepare_cells(problem, &cells, &out, setup) != 0) return out;
    const cell_table& table = cells.table;

    const kl_layout layout = build_kl_layout(problem);
    const kl_rows rows = build_kl_rows(problem, table, layout);
    if (rows.count == 0) {
        out.status = CALIB_INFEASIBLE;
        copy_message(out.message,
                     "newton_kl: no respondent with a positive weight outside the categories whose "
                     "target is 0");
        return out;
    }
    if (layout.p == 0) {
        // Nothing to tilt: the weights only come to total n.
        kl_iteration_result none;
        none.status = CALIB_CONVERGED;
        none.iterations = 0;
        none.converged_at = 0;
        none.best_norm = 0.0;
        for (double m : rows.mass) none.Z += m;
        out.status = CALIB_CONVERGED;
        out.max_error = 0.0;
        out.best_error = 0.0;
        out.convergence_solver_objective = 0.0;
        out.convergence_metric = problem.metric;
        out.convergence_rule = problem.rule;
        out.convergence_tol = kl_tolerance(problem);
        out.convergence_iter = 0;
        finish_kl_weights(problem, table, rows, none, out);
        return out;
    }

    const kl_iteration_result it = run_kl_newton(problem, rows, layout, kernels);
    out.status = it.status;
    out.iterations = it.iterations;
    out.best_error = it.best_norm;
    out.best_iter = it.best_iter;
    out.convergence_solver_objective = it.best_norm;
    if (it.status == CALIB_CONVERGED) {
        out.convergence_metric = problem.metric;
        out.convergence_rule = problem.rule;
        // The tolerance the share errors were held to.
        out.convergence_tol = kl_tolerance(problem);
        out.convergence_iter = it.converged_at;
    }
    if (it.status == CALIB_INVALID) {
        char msg[MESSAGE_SIZE];
        std::snprintf(msg, sizeof msg, "newton_kl: LDLT failed 3x even at lm_mu=%.2e", it.ldlt_mu);
        copy_message(out.message, msg);
        return out;
    }
    finish_kl_weights(problem, table, rows, it, out);
    if (out.status == CALIB_STALLED || (out.status == CALIB_NOCONV && out.message[0] == '\0'))
        report_missed_targets(problem, table, it, out);
    return out;
}

}  // namespace tlm
