// A calibration under a ceiling on Kish's design effect: the setting's check,
// the run of the distance solver with the ball (one method, no retries), and
// the final check, after which the design effect is measured on the weights
// handed back: status 0 also means it is within the ceiling.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/cell_table.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "entry/entry_steps.h"
#include "entry/final_check.h"
#include "entry/solver_registry.h"
#include "solvers/distance/distance.h"

namespace tlm {
namespace {

// Relative excess over the ceiling that counts as on it: ten times the
// accuracy the solver's search on the multiplier runs to.
constexpr double DEFF_SLACK = 1e-10;

// Kish's design effect n sum(w^2) / sum(w)^2 of the respondents: a row of
// the caller's cells stands for its count of respondents sharing its weight.
double kish_deff(const calib_problem& p, const double* w) {
    double s = 0.0, q = 0.0;
    for (int i = 0; i < row_count(p); ++i) {
        s += w[i];
        q += w[i] * w[i] / row_observations(p, i);
    }
    return p.n * q / (s * s);
}

}  // namespace

int validate_max_deff(const calib_params& params, char* msg) {
    const double D = params.max_deff;
    if (D == 0) return 0;
    if (!(D >= 1.0) || !std::isfinite(D)) {
        std::snprintf(msg, MESSAGE_SIZE,
                      "max_deff must be a finite number of at least 1 (Kish's design effect is "
                      "never below 1), got %g",
                      D);
        return CALIB_INVALID;
    }
    return 0;
}

int solve_max_deff(calib_problem& problem, calib_result& r) {
    // The automatic choice takes the Kullback-Leibler distance, as raking.
    const int id = find_solver(problem.algorithm) ? problem.algorithm : ALGO_RAKING;
    problem.algorithm = id;
    const double* initial = problem.initial_weights;
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(row_count(problem));
    bool written = false;
    problem.weights_written = &written;
    const solver_outcome outcome = distance_max_deff_solve(problem);
    problem.weights_written = nullptr;
    if (initial && !written) std::memcpy(problem.weights, initial, bytes);
    static_cast<calib_report&>(r) = outcome;
    r.algorithm_used = id;
    static_cast<oris_report&>(r) = solver_outcome{};
    check_returned_weights(problem, id, r);
    if (r.status != CALIB_INVALID) {
        r.deff_reached = kish_deff(problem, problem.weights);
        if (r.status == CALIB_CONVERGED && !(r.deff_reached <= problem.max_deff * (1 + DEFF_SLACK))) {
            char buf[2 * MESSAGE_SIZE];
            std::snprintf(buf, sizeof buf,
                          "%s: returned weights have design effect %.9g above max_deff=%g",
                          algorithm_name(id), r.deff_reached, problem.max_deff);
            r.status = CALIB_STALLED;
            r.convergence_iter = -1;
            copy_message(r.message, buf);
            calib_log(problem, buf);
        }
    }
    finish_result(id, r);
    r.first_algorithm = id;
    return r.status;
}

}  // namespace tlm
