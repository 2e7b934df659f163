// Calibration under a ceiling on Kish's design effect. With the total fixed
// at n, deff = sum(w^2) / n, and deff <= D is the ball sum(w^2) <= D n: the
// weights nearest the initial ones in the method's distance that meet the
// targets within the boxes and lie in the ball minimise
//   sum_i d_i D(w_i / d_i) + (mu / 2) sum_i w_i^2
// under the targets for the ball's multiplier mu >= 0, which is 0 when the
// fit without the ball lies in it and otherwise makes sum(w^2) = D n. Each mu
// is one dual Newton solve (row i's distance gains (mu d_i / 2) g^2), warm
// started from the last; mu itself is found by a bracketed search on the
// ball's residual, which falls as mu grows towards the smallest design
// effect the targets allow: the least sum(w^2) under the targets and boxes,
// the linear distance from equal weights (a quadratic program solved by the
// same Newton method). The rows may be the caller's cells, each standing for
// its respondents with equal initial weights: the answer gives them equal
// weights too (the problem is symmetric in them and has one solution), so a
// cell of c respondents and weight w adds w^2 / c to the sum of squares and
// the solve on the cells is the solve on the respondents.
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/logging.h"
#include "solvers/distance/distance.h"
#include "solvers/distance/distance_newton.h"

namespace tlm {
namespace {

constexpr int SEARCH_BUDGET = 200;
// Relative accuracy of the design effect the search stops at (the entry
// judges the ceiling to 1e-10 of it).
constexpr double SEARCH_ACCURACY = 1e-11;


// The distance of a method and its name in messages: greg the linear one, logit its own, the methods
// that reach the Kullback-Leibler point (raking, newton_kl, the ORIS family,
// greenkhorn, sinkhorn and the automatic choice) the Kullback-Leibler one;
// false for chebyshev, which minimises the largest ratio and has none.
bool distance_of(int algorithm, distance_kind* kind, const char** name) {
    *kind = DISTANCE_KL;
    switch (algorithm) {
        case ALGO_GREG: *kind = DISTANCE_LINEAR; *name = "greg"; return true;
        case ALGO_LOGIT: *kind = DISTANCE_LOGIT; *name = "logit"; return true;
        case ALGO_CHEBYSHEV: *name = "chebyshev"; return false;
        case ALGO_ORIS: *name = "oris"; return true;
        case ALGO_ORIS_SOFT: *name = "oris_soft"; return true;
        case ALGO_GREENKHORN: *name = "greenkhorn"; return true;
        case ALGO_SINKHORN: *name = "sinkhorn"; return true;
        case ALGO_NEWTON_KL: *name = "newton_kl"; return true;
        default: *name = "raking"; return true;
    }
}

// The smallest design effect of weights meeting R's targets inside its boxes
// (none beyond w >= 0 when unboxed): the least sum(w^2) at total n, from the
// linear distance with equal initial weights, rows of zero weight kept at
// zero. Its weights go to w; false when that solve does not converge.
bool smallest_deff(const calib_problem& p, const distance_setup& S, const char* name,
                   std::vector<double>& w, double* deff) {
    const distance_rows& R = S.R;
    const int n = R.n;
    std::vector<double> ones(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ones[i] = R.d[i] > 0 ? R.row_count_of(i) : 0.0;
    // Equal weights per respondent, of total n, over the rows of positive weight.
    double m = 0.0;
    for (double v : ones) m += v;
    for (double& v : ones) v *= R.total / m;
    distance_rows Q = make_distance_rows(p, DISTANCE_LINEAR, ones);
    Q.lo_i.assign(static_cast<std::size_t>(n), 0.0);
    Q.hi_i.assign(static_cast<std::size_t>(n), INFINITY);
    for (int i = 0; S.boxed && i < n; ++i) {
        if (!(R.d[i] > 0)) continue;
        Q.lo_i[i] = R.box_lo(i) * R.d[i] / Q.d[i];
        Q.hi_i[i] = R.box_hi(i) * R.d[i] / Q.d[i];
    }
    const distance_newton_run run = run_distance_newton(Q, p, {}, name);
    w.resize(static_cast<std::size_t>(n));
    write_distance_weights(Q, true, run.lambda, w.data());
    *deff = respondent_squares(R, w.data()) / R.total;
    return run.converged;
}

}  // namespace

solver_outcome distance_max_deff_solve(const calib_problem& p) {
    solver_outcome out;
    out.convergence_metric = metric::max_err;
    out.convergence_rule = rule::threshold;
    char msg[2 * MESSAGE_SIZE];
    const char* name = "raking";
    distance_kind kind = DISTANCE_KL;
    if (!distance_of(p.algorithm, &kind, &name)) {
        out.status = CALIB_INVALID;
        std::snprintf(msg, sizeof msg,
                      "%s: max_deff needs a method with a distance to the initial weights "
                      "(greg, logit, raking, newton_kl, the ORIS family, greenkhorn, sinkhorn or "
                      "auto); chebyshev minimises the largest ratio instead",
                      name);
        copy_message(out.message, msg);
        return out;
    }
    distance_setup S;
    if (!set_up_distance(p, kind, name, S, out)) return out;
    distance_rows& R = S.R;
    const int n = R.n;
    const double D = p.max_deff;
    std::vector<double> w(static_cast<std::size_t>(n));
    int steps = 0;

    // Writes the weights of a run and fills the outcome.
    auto finish = [&](const distance_newton_run& run, const std::vector<double>& weights) {
        for (int i = 0; i < n; ++i) p.weights[i] = weights[i];
        if (p.weights_written) *p.weights_written = true;
        out.convergence_solver_objective = run.objective;
        // The message counts the Newton steps of every multiplier tried.
        distance_newton_run all = run;
        all.steps = steps;
        describe_distance_run(p, R, all, name, out);
        out.deff_reached = respondent_squares(R, weights.data()) / R.total;
        out.deff_multiplier = R.mu;
    };

    // The fit without the ball.
    R.mu = 0.0;
    distance_newton_run run = run_distance_newton(R, p, {}, name);
    steps += run.steps;
    write_distance_weights(R, S.boxed, run.lambda, w.data());
    const double deff0 = respondent_squares(R, w.data()) / R.total;
    if (!run.converged || deff0 <= D) {
        finish(run, w);
        if (run.converged) {
            std::snprintf(msg, sizeof msg, "%s (design effect %.6g within max_deff=%g)",
                          out.message, deff0, D);
            copy_message(out.message, msg);
        }
        return out;
    }

    // The ball out of reach: the weights of the smallest design effect, with
    // a status that says so.
    std::vector<double> least;
    double smallest = 0.0;
    const bool qp = smallest_deff(p, S, name, least, &smallest);
    if (qp && smallest > D) {
        distance_newton_run none = run;
        finish(none, least);
        out.status = CALIB_INFEASIBLE;
        out.deff_multiplier = INFINITY;
        out.deff_smallest = smallest;
        std::snprintf(msg, sizeof msg,
                      "%s: max_deff=%g is out of reach: the smallest design effect of weights "
                      "meeting the targets%s is %.9g (returned)",
                      name, D, S.boxed ? " within the bounds" : "", smallest);
        copy_message(out.message, msg);
        calib_log(p, msg);
        return out;
    }

    // The ceiling at the smallest design effect (to the search's accuracy):
    // the weights of the smallest, the multiplier's limit.
    if (qp && smallest >= D * (1.0 - SEARCH_ACCURACY)) {
        distance_newton_run at_limit = run;
        R.mu = INFINITY;
        finish(at_limit, least);
        std::snprintf(msg, sizeof msg, "%s (max_deff=%g is the smallest design effect the targets allow)",
                      out.message, D);
        copy_message(out.message, msg);
        return out;
    }

    // The residual r(mu) = deff(mu) - D falls from r(0) > 0 towards
    // B = smallest - D < 0 as mu grows. Each step fits r = B + A / (1 + k mu)
    // through the last two points and takes its root, inside the bracket
    // (else its geometric middle, or 4 times its lower end while it has no
    // upper one); an end kept five times in a row bisects the bracket.
    std::vector<double> lambda = run.lambda;
    auto residual = [&](double mu, distance_newton_run& r) {
        R.mu = mu;
        r = run_distance_newton(R, p, lambda, name);
        steps += r.steps;
        if (r.converged) lambda = r.lambda;
        write_distance_weights(R, S.boxed, r.lambda, w.data());
        return respondent_squares(R, w.data()) / R.total - D;
    };
    const double B = qp ? smallest - D : -(deff0 - D);
    double lo = 0.0, hi = INFINITY;
    double mu_a = 0.0, r_a = deff0 - D;   // the point before the last
    double mu_b = NAN, r_b = NAN;         // the last
    distance_newton_run at, at_hi;
    std::vector<double> w_hi;
    int kept = 0;  // +1 / -1: how many steps in a row moved the same end
    bool done = false, failed = false;
    for (int k = 0; k < SEARCH_BUDGET && !done; ++k) {
        double mu;
        if (std::isnan(mu_b)) {
            // One point: the model with k = 1.
            mu = (r_a - B) / -B - 1.0;
        } else {
            const double ka = r_a - B, kb = r_b - B;
            const double kappa = (kb - ka) / (ka * mu_a - kb * mu_b);
            const double A = ka * (1.0 + kappa * mu_a);
            mu = (A / -B - 1.0) / kappa;
        }
        const bool bisect = std::abs(kept) >= 5;
        if (bisect || !(mu > lo && mu < hi) || !std::isfinite(mu)) {
            if (!std::isfinite(hi))
                mu = lo > 0 ? 4.0 * lo : 1.0 / (1.0 + deff0);
            else
                mu = lo > 0 ? std::sqrt(lo * hi) : 0.5 * hi;
            kept = 0;
        }
        const double r = residual(mu, at);
        if (!at.converged) {
            failed = true;
            break;
        }
        calib_logf(p, 160, "[%s] max_deff: mu=%.12g deff=%.15g", name, mu, r + D);
        mu_a = std::isnan(mu_b) ? mu_a : mu_b;
        r_a = std::isnan(mu_b) ? r_a : r_b;
        mu_b = mu;
        r_b = r;
        if (std::fabs(r) <= SEARCH_ACCURACY * D) {
            done = true;  // w holds this point's weights
            at_hi = at;
            hi = mu;
            break;
        }
        if (r > 0) {
            lo = mu;
            kept = kept > 0 ? kept + 1 : 1;
        } else {
            hi = mu;
            at_hi = at;
            w_hi = w;
            kept = kept < 0 ? kept - 1 : -1;
        }
        if (std::isfinite(hi) && hi - lo <= 1e-15 * hi) break;
    }
    if (failed || (!done && w_hi.empty())) {
        // A solve along the way stopped short: what it returned, as it ended.
        finish(at, w);
        return out;
    }
    // The point found, or the end of the bracket inside the ball.
    R.mu = hi;
    finish(at_hi, done ? w : w_hi);
    std::snprintf(msg, sizeof msg, "%s (design effect %.9g at max_deff=%g, multiplier %.6g)",
                  out.message, out.deff_reached, D, hi);
    copy_message(out.message, msg);
    return out;
}

}  // namespace tlm
