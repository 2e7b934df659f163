// The safeguarded Newton iterations on the dual: moments, gradient, best
// tracking, the eigen-space or damped Cholesky step, the descent test and
// the Armijo line search with the damping and trust-radius updates. A run
// converges only when the share errors of the tilted weights (reference
// categories included, among the observations valid in each margin) are
// below tol_abs; a step that vanishes or a line search that fails three
// times before that ends the run as stalled.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/cancel.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {
namespace {

constexpr double MU_MIN = 1e-12;
constexpr double MU_MAX = 1e12;
constexpr int MAX_FAILURES = 3;
constexpr int NO_PROGRESS_ITERATIONS = 100;
constexpr int LINE_SEARCH_TRIALS = 30;
// Relative change of the dual below which it counts as flat to rounding.
constexpr double FLAT_DUAL = 1e-13;

double dot(const double* a, const double* b, int p) {
    double s = 0.0;
    for (int i = 0; i < p; ++i) s += a[i] * b[i];
    return s;
}

double quadratic_form(const std::vector<double>& A, const double* x, int p) {
    double q = 0.0;
    for (int s = 0; s < p; ++s) q += x[s] * dot(A.data() + static_cast<std::size_t>(s) * p, x, p);
    return q;
}

// Largest minus smallest change alpha a_r' s of a row's predictor: the
// largest relative change of a weight the step makes, to first order.
double predictor_spread(const kl_rows& rows, const double* s, double alpha) {
    double lo = INF, hi = -INF;
    for (int r = 0; r < rows.count; ++r) {
        double e = 0.0;
        for (int a = rows.start[static_cast<std::size_t>(r)];
             a < rows.start[static_cast<std::size_t>(r) + 1]; ++a)
            e += rows.vals[static_cast<std::size_t>(a)] * s[rows.cols[static_cast<std::size_t>(a)]];
        e *= alpha;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
    }
    return rows.count > 0 ? hi - lo : 0.0;
}

}  // namespace

kl_iteration_result run_kl_newton(const calib_problem& problem, const kl_rows& rows,
                                  const kl_layout& layout, const kl_kernels& kernels) {
    const int p = layout.p;
    const std::size_t pz = static_cast<std::size_t>(p);
    const double tolerance = kl_tolerance(problem);
    const double ratio = problem.newton_tsvd_ratio > 0 ? problem.newton_tsvd_ratio : 1e-8;
    const int budget = problem.outer_max_iter >= 1 ? problem.outer_max_iter : 50;

    kl_iteration_result res;
    res.lambda.assign(pz, 0.0);
    std::vector<double>& lambda = res.lambda;
    std::vector<double> eta;
    kl_dual current = evaluate_kl_dual(rows, layout, lambda.data(), eta);

    std::vector<double> best_lambda = lambda;
    double best_M = current.M, best_Z = current.Z;

    double mu = 1e-3;
    double delta = 1.0;
    int failures = 0;

    kl_moments mom;
    std::vector<double> r(pz), Hp, A(pz * pz), evals(pz), trial(pz);
    eigen_workspace ws = make_eigen_workspace(p);
    kl_step step;

    double gamma = INF;
    int it = 0;
    bool stopped = false;           // converged or failed before the budget ran out
    bool vanished = false;          // the last accepted step was below 1e-14
    double best_share_error = INF;  // smallest share error so far
    int since_improved = 0;         // iterations since it fell by 0.1 %
    // Moments at the current coefficients, when a line-search trial already
    // computed them.
    bool have_moments = false;
    kl_moments trial_mom;
    for (; it < budget && !stopped; ++it) {
        check_cancel(problem);
        if (!have_moments) compute_kl_moments(rows, layout, lambda.data(), eta, mom);
        have_moments = false;
        current.M = mom.dual.M;
        current.Z = mom.dual.Z;

        gamma = 0.0;
        for (int s = 0; s < p; ++s) {
            r[static_cast<std::size_t>(s)] =
                mom.g[static_cast<std::size_t>(s)] - layout.t[static_cast<std::size_t>(s)];
            gamma = std::max(gamma, std::fabs(r[static_cast<std::size_t>(s)]));
        }
        if (gamma < res.best_norm) {
            res.best_norm = gamma;
            best_lambda = lambda;
            best_M = current.M;
            best_Z = current.Z;
            res.best_iter = it;
        }
        res.share_error = kl_share_error(problem, layout, mom);
        if (res.share_error < tolerance) {
            res.status = CALIB_CONVERGED;
            res.converged_at = it;
            stopped = true;
            break;
        }
        if (vanished) {
            res.status = CALIB_STALLED;
            res.stop_reason = "the Newton step vanished";
            stopped = true;
            break;
        }
        // A long budget must not be spent on steps the rounding floor keeps
        // from lowering the share error.
        if (res.share_error < best_share_error * (1.0 - 1e-3)) {
            best_share_error = res.share_error;
            since_improved = 0;
        } else if (++since_improved >= NO_PROGRESS_ITERATIONS) {
            res.status = CALIB_STALLED;
            res.stop_reason = "the share error stopped improving";
            stopped = true;
            break;
        }

        Hp = mom.H;
        if (problem.ridge_lambda > 0)
            for (int s = 0; s < p; ++s)
                Hp[static_cast<std::size_t>(s) * p + s] += problem.ridge_lambda;

        // Step: eigen-space when the decomposition works, damped Cholesky
        // when it fails, the gradient when the Hessian has no positive part.
        std::copy(Hp.begin(), Hp.end(), A.begin());
        const int info = kernels.eigen(A.data(), p, evals.data(), ws);
        if (info != 0) {
            std::fprintf(stderr, "[newton_kl] dsy_info=%d (LAPACK dsyevd failure)\n", info);
            if (damped_cholesky_step(kernels, Hp, p, mom.h_mean, r.data(), mu, step) != 0) {
                res.status = CALIB_INVALID;
                res.ldlt_mu = mu;
                if (0.99 * gamma > res.best_norm) {
                    lambda = best_lambda;
                    current.M = best_M;
                    current.Z = best_Z;
                    res.iterations = res.best_iter + 1;
                } else {
                    res.iterations = it + 1;
                }
                res.M = current.M;
                res.Z = current.Z;
                return res;
            }
        } else if (!(evals[pz - 1] > 0)) {
            std::fprintf(stderr, "[newton_kl] degenerate lambda_max=%.3e <= 0; skipping TSVD\n",
                         evals[pz - 1]);
            step.s.assign(pz, 0.0);
            step.curvature = 0.0;
            step.model_decrease = 0.0;
            step.trust_region = false;
        } else {
            tsvd_step(A.data(), evals.data(), p, r.data(), ratio, mu, delta, step);
        }

        // Descent test; a direction that does not descend becomes the gradient.
        double rs = dot(r.data(), step.s.data(), p);
        if (step.curvature < -1e-10 * std::fabs(rs)) {
            delta *= 0.25;
            mu = std::min(10.0 * mu, MU_MAX);
            if (++failures >= MAX_FAILURES) {
                res.status = CALIB_STALLED;
                res.stop_reason = "three steps in a row did not descend";
                stopped = true;
            }
            continue;
        }
        double curvature = std::max(step.curvature, 0.0);
        const double r_norm = std::sqrt(dot(r.data(), r.data(), p));
        const double s_norm = std::sqrt(dot(step.s.data(), step.s.data(), p));
        bool trust_step = step.trust_region;
        if (rs <= 1e-12 * r_norm * s_norm) {
            step.s = r;
            curvature = std::max(quadratic_form(Hp, r.data(), p), 0.0);
            rs = dot(r.data(), r.data(), p);
            trust_step = false;
        }

        double alpha = 1.0;
        bool accepted = false;
        bool flat_accept = false;
        kl_dual trial_dual;
        if (std::fabs(rs) <= FLAT_DUAL * std::max(1.0, std::fabs(current.F))) {
            // Near the solution the decrease the step promises is below the
            // rounding of the dual, and the Armijo test only sees noise: the
            // full step is taken when it lowers the share error.
            for (std::size_t s = 0; s < pz; ++s) trial[s] = lambda[s] - step.s[s];
            compute_kl_moments(rows, layout, trial.data(), eta, trial_mom);
            if (kl_share_error(problem, layout, trial_mom) < res.share_error) {
                trial_dual = trial_mom.dual;
                accepted = true;
                flat_accept = true;
                mom.g.swap(trial_mom.g);
                mom.H.swap(trial_mom.H);
                mom.valid.swap(trial_mom.valid);
                mom.dual = trial_mom.dual;
                mom.h_mean = trial_mom.h_mean;
                have_moments = true;
            }
        }
        // Armijo backtracking on lambda - alpha s.
        for (int k = 0; k < LINE_SEARCH_TRIALS && !accepted; ++k, alpha *= 0.5) {
            for (std::size_t s = 0; s < pz; ++s) trial[s] = lambda[s] - alpha * step.s[s];
            trial_dual = evaluate_kl_dual(rows, layout, trial.data(), eta);
            if (trial_dual.F <= current.F - 1e-4 * alpha * rs) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            mu = std::min(10.0 * mu, MU_MAX);
            if (++failures >= MAX_FAILURES) {
                res.status = CALIB_STALLED;
                res.stop_reason = "the line search failed three times in a row";
                stopped = true;
            }
            continue;
        }

        // On the flat dual the decrease is rounding noise: damping and trust
        // radius stay as they are.
        const bool flat =
            flat_accept || std::fabs(alpha * rs) <= FLAT_DUAL * std::max(1.0, std::fabs(current.F));
        if (!flat) {
            const double decrease = current.F - trial_dual.F;
            const double predicted = alpha * rs - 0.5 * alpha * alpha * curvature;
            const double agreement = predicted > 0 ? decrease / predicted : 0.0;
            if (predicted > 0 && alpha >= 0.999 && agreement > 0.75)
                mu = std::max(mu / 3.0, MU_MIN);
            else if (!(predicted > 0 && agreement >= 0.25))
                mu = std::min(10.0 * mu, MU_MAX);
            if (trust_step) {
                const double R = decrease / std::max(1e-300, step.model_decrease);
                if (R > 0.75)
                    delta *= 2.0;
                else if (R < 0.25)
                    delta *= 0.25;
            }
        }
        lambda.swap(trial);
        current = trial_dual;
        failures = 0;

        double moved = 0.0;
        for (std::size_t s = 0; s < pz; ++s) moved += (alpha * step.s[s]) * (alpha * step.s[s]);
        // A vanishing step ends the run at the next evaluation, converged
        // only when the share errors there meet the tolerance. A step that
        // moves the coefficients only along a direction every row's
        // predictor shifts alike by (margins that repeat or nest each other
        // with targets that disagree) changes no weight: it vanishes too.
        const double spread = predictor_spread(rows, step.s.data(), alpha);
        vanished = std::sqrt(moved) < 1e-14 || spread < 1e-14;
    }

    // `it` is one past the last iteration when the loop ran out or a failure
    // ended it, and the stopping iteration itself when it converged.
    const int last =
        res.status == CALIB_CONVERGED || (res.status == CALIB_STALLED && vanished) ? it : it - 1;
    res.iterations = std::min(budget, last + 1);
    // A converged run keeps its coefficients: they meet the tolerance.
    if (res.status != CALIB_CONVERGED && 0.99 * gamma > res.best_norm) {
        lambda = best_lambda;
        current.M = best_M;
        current.Z = best_Z;
        res.iterations = res.best_iter + 1;
    }
    res.M = current.M;
    res.Z = current.Z;
    return res;
}

}  // namespace tlm
