// The distance solver: set-up (scaled initial weights, each respondent's box
// on g), a safeguarded Newton method on the convex dual (Cholesky with a
// shift, an eigen-decomposition for what it cannot factor, a backtracking
// line search on the dual objective), and the finish (weights at total n,
// inside their boxes, and an honest status: converged, a proof that the
// boxes cannot meet the targets, a stall or the budget).
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/cancel.h"
#include "base/cell_table.h"
#include "base/linalg.h"
#include "base/logging.h"
#include "solvers/distance/distance.h"
#include "solvers/distance/distance_newton.h"
#include "solvers/distance/distance_rows.h"

namespace tlm {
namespace {

constexpr int NEWTON_BUDGET = 200;
constexpr int LINE_SEARCH_TRIALS = 60;

// Solves H x = -g: the shifted Cholesky factor, else the pseudo-inverse of
// the eigen-decomposition (eigenvalues below 1e-12 of the largest dropped).
bool newton_direction(std::vector<double> H, const std::vector<double>& g, int P,
                      std::vector<double>& x) {
    x.assign(g.size(), 0.0);
    for (int r = 0; r < P; ++r) x[r] = -g[r];
    std::vector<double> A = H;
    if (cholesky_factor_shifted(A.data(), P, 1e-300) == 0) {
        cholesky_solve(A.data(), P, x.data());
        // The shift biases the solve; a few rounds of refinement against H
        // itself take most of it out (what H cannot resolve stays small).
        std::vector<double> res(static_cast<std::size_t>(P));
        for (int round = 0; round < 3; ++round) {
            for (int r = 0; r < P; ++r) {
                double v = -g[r];
                for (int c = 0; c < P; ++c) v -= H[static_cast<std::size_t>(r) * P + c] * x[c];
                res[r] = v;
            }
            cholesky_solve(A.data(), P, res.data());
            for (int r = 0; r < P; ++r) x[r] += res[r];
        }
        bool finite = true;
        for (double v : x) finite = finite && std::isfinite(v);
        if (finite) return true;
    }
    eigen_workspace ws = make_eigen_workspace(P);
    std::vector<double> evals(static_cast<std::size_t>(P));
    if (symmetric_eigen(H.data(), P, evals.data(), ws) != 0) return false;
    const double top = evals[P - 1];
    if (!(top > 0)) return false;
    std::vector<double> y(static_cast<std::size_t>(P), 0.0);
    for (int e = 0; e < P; ++e) {
        if (evals[e] <= 1e-12 * top) continue;
        const double* v = H.data() + static_cast<std::size_t>(e) * P;
        double c = 0.0;
        for (int r = 0; r < P; ++r) c += v[r] * g[r];
        c /= evals[e];
        for (int r = 0; r < P; ++r) y[r] -= c * v[r];
    }
    x = y;
    return true;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// A direction along which the dual falls without end proves the targets out
// of reach within the boxes. Candidates: where lambda went, and where it went
// since half-way, each also with its total's coefficient lowered a little
// (the path of a diverging dual runs along the edge of the cone of such
// directions, where one respondent's term is about to turn infinite).
bool infeasibility_proven(const distance_rows& R, const std::vector<std::vector<double>>& history) {
    const std::vector<double>& last = history.back();
    const std::vector<double>& halfway = history[history.size() / 2];
    std::vector<double> late = last;
    for (std::size_t r = 0; r < late.size(); ++r) late[r] -= halfway[r];
    const int total = R.P - 1;
    const std::vector<double>* candidates[] = {&last, &late};
    for (const std::vector<double>* c : candidates) {
        const double norm = std::sqrt(dot(*c, *c));
        if (!(norm > 0) || !std::isfinite(norm)) continue;
        for (const double shift : {0.0, 1e-6, 1e-3, 0.1, 0.5}) {
            std::vector<double> r = *c;
            for (double& v : r) v /= norm;
            r[total] -= shift * std::fabs(r[total]);
            double size = 0.0;
            const double rec = dual_recession(R, r, &size);
            if (std::isfinite(rec) && rec < -1e-9 * size) return true;
        }
    }
    return false;
}

// The accuracy the Newton method runs to: far below the caller's threshold
// (each step near the solution gains many digits).
double stop_tolerance(const calib_problem& p) {
    double t = p.absolute_tol > 0 ? p.absolute_tol : p.tol_abs;
    if (p.pct_tol > 0 && p.rule == rule::threshold) t = std::fmin(t, p.pct_tol);
    if (!(t > 0)) t = 1e-6;
    return std::fmax(1e-14, std::fmin(1e-3 * t, 1e-10));
}

}  // namespace

bool set_up_distance(const calib_problem& p, distance_kind kind, const char* name,
                     distance_setup& S, solver_outcome& out) {
    char msg[MESSAGE_SIZE];
    // Rows: the respondents, or the caller's cells (each its respondents' total).
    const int n = row_count(p);
    const double lo = p.min_weight, hi = p.max_weight;
    // The box: greg and logit always keep their bounds; the Kullback-Leibler
    // distance keeps them when they are enforced.
    const bool boxed = kind != DISTANCE_KL || p.bounds_mode != 0;
    S.boxed = boxed;
    if (kind == DISTANCE_LOGIT && (!std::isfinite(hi) || !(hi > 0) || !(lo < hi))) {
        out.status = CALIB_INVALID;
        std::snprintf(msg, sizeof msg,
                      "%s: the logit distance needs finite bounds min_weight < max_weight", name);
        copy_message(out.message, msg);
        return false;
    }

    // Initial weights scaled to total n.
    const double* init = initial_weights_of(p);
    double D = 0.0;
    for (int i = 0; i < n; ++i) D += init[i];
    std::vector<double> d(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) d[i] = init[i] * (p.n / D);
    S.R = make_distance_rows(p, kind, std::move(d));
    distance_rows& R = S.R;
    // Rows with boxes of their own (on the initial weight) take them.
    const double* row_lo = p.numeric ? p.numeric->row_lo : nullptr;
    const double* row_hi = p.numeric ? p.numeric->row_hi : nullptr;
    const bool own_boxes = row_lo && row_hi && p.bounds_on == BOUNDS_ON_INITIAL;
    if (boxed && own_boxes) {
        R.lo_i.assign(row_lo, row_lo + n);
        R.hi_i.assign(row_hi, row_hi + n);
        for (int i = 0; kind == DISTANCE_LOGIT && i < n; ++i)
            if (!std::isfinite(row_hi[i]) || !(row_lo[i] < row_hi[i])) {
                out.status = CALIB_INVALID;
                std::snprintf(msg, sizeof msg,
                              "%s: the logit distance needs a finite box lo < hi for every row "
                              "(row %d: [%g, %g])",
                              name, i, row_lo[i], row_hi[i]);
                copy_message(out.message, msg);
                return false;
            }
    } else if (boxed) {
        if (p.bounds_on == BOUNDS_ON_INITIAL) {
            R.lo = lo;
            R.hi = hi;
        } else {
            R.lo_i.resize(static_cast<std::size_t>(n));
            R.hi_i.resize(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                const double di = R.d[i];
                const double m = R.row_count_of(i);
                R.lo_i[i] = di > 0 ? lo * m / di : 0.0;
                R.hi_i[i] = di > 0 ? hi * m / di : INFINITY;
            }
        }
    } else {
        R.lo = 0.0;
        R.hi = INFINITY;
    }
    if (R.P > MAX_DENSE_ORDER) {
        out.status = CALIB_INVALID;
        std::snprintf(msg, sizeof msg, "%s: %d calibration equations, more than the %d allowed",
                      name, R.P, MAX_DENSE_ORDER);
        copy_message(out.message, msg);
        return false;
    }
    return true;
}

distance_newton_run run_distance_newton(const distance_rows& R, const calib_problem& p,
                                        std::vector<double> lambda, const char* name) {
    const double stop = stop_tolerance(p);
    if (lambda.size() != static_cast<std::size_t>(R.P)) lambda.assign(static_cast<std::size_t>(R.P), 0.0);
    std::vector<double> best = lambda, step;
    std::vector<std::vector<double>> history{lambda};  // lambda after each step
    double best_error = INFINITY;
    int it = 0, best_iter = 0;
    bool converged = false, stalled = false;
    int flat = 0;  // consecutive steps without a lower error
    distance_moments m = distance_pass(R, lambda, true);
    for (it = 1; it <= NEWTON_BUDGET; ++it) {
        check_cancel(p);
        if (m.max_error < best_error || !(best_error == best_error)) {
            best_error = m.max_error;
            best = lambda;
            best_iter = it - 1;
        }
        if (m.max_error <= stop) {
            converged = true;
            break;
        }
        if (it % 25 == 0 && infeasibility_proven(R, history)) break;
        if (!newton_direction(m.hessian, m.gradient, R.P, step)) {
            stalled = true;
            break;
        }
        double slope = dot(m.gradient, step);
        if (!(slope < 0)) {
            for (int r = 0; r < R.P; ++r) step[r] = -m.gradient[r];
            slope = -dot(m.gradient, m.gradient);
        }
        double alpha = 1.0;
        bool accepted = false;
        std::vector<double> trial(lambda.size());
        // The full step's pass also sums the Hessian, which its acceptance
        // then needs: one pass per step where the full step is taken.
        distance_moments t_m;
        for (int t = 0; t < LINE_SEARCH_TRIALS; ++t, alpha *= 0.5) {
            for (int r = 0; r < R.P; ++r) trial[r] = lambda[r] + alpha * step[r];
            t_m = distance_pass(R, trial, t == 0);
            const double f = t_m.objective;
            // Near the solution the dual's decrease is below its rounding:
            // there a step that keeps the objective within that rounding
            // and lowers the error is taken.
            const double rounding = 1e-13 * (std::fabs(m.objective) + p.n);
            if (f <= m.objective + 1e-4 * alpha * slope ||
                (f <= m.objective + rounding && t_m.max_error < m.max_error)) {
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            stalled = true;
            break;
        }
        lambda = trial;
        history.push_back(lambda);
        const double before = m.max_error;
        m = t_m.hessian.empty() ? distance_pass(R, lambda, true) : std::move(t_m);
        // Steps that no longer lower the error: the rounding floor.
        flat = m.max_error < before ? 0 : flat + 1;
        if (flat >= 5) {
            stalled = true;
            break;
        }
        calib_logf(p, 160, "[%s] Newton step %d: alpha=%.3g max_error=%.3e", name, it, alpha,
                   m.max_error);
    }
    if (converged) {
        best = lambda;
        best_error = m.max_error;
        best_iter = it;
    } else if (m.max_error < best_error) {
        best = lambda;
        best_error = m.max_error;
        best_iter = it;
    }
    distance_newton_run run;
    run.steps = it > NEWTON_BUDGET ? NEWTON_BUDGET : it;
    run.converged = converged;
    run.stalled = stalled;
    run.infeasible = !converged && infeasibility_proven(R, history);
    run.lambda = std::move(best);
    run.error = best_error;
    run.best_iter = best_iter;
    run.objective = m.objective;
    run.stop = stop;
    return run;
}

void write_distance_weights(const distance_rows& R, bool boxed, const std::vector<double>& lambda,
                            double* w) {
    const int n = R.n;
    const double total = R.total;
    distance_weights(R, lambda, w);
    double W = 0.0;
    for (int i = 0; i < n; ++i) W += w[i];
    if (W > 0 && std::isfinite(W))
        for (int i = 0; i < n; ++i) w[i] *= total / W;
    // The rescaling may push a weight on its bound past it by a rounding:
    // such weights are put back on it and the weights strictly inside take
    // up the difference, until the total is n again.
    std::vector<char> on_bound;
    for (int round = 0; boxed && round < 8; ++round) {
        double fixed = 0.0, free = 0.0;
        on_bound.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const double di = R.d[i];
            if (!(di > 0)) continue;
            const double a = R.box_lo(i) * di, b = R.box_hi(i) * di;
            if (w[i] <= a) w[i] = a, on_bound[i] = 1;
            if (w[i] >= b) w[i] = b, on_bound[i] = 1;
            (on_bound[i] ? fixed : free) += w[i];
        }
        if (!(free > 0) || std::fabs(fixed + free - total) <= 1e-15 * total) break;
        const double f = (total - fixed) / free;
        for (int i = 0; i < n; ++i)
            if (!on_bound[i]) w[i] *= f;
    }
}

void describe_distance_run(const calib_problem& p, const distance_rows& R,
                           const distance_newton_run& run, const char* name, solver_outcome& out) {
    char msg[MESSAGE_SIZE];
    out.iterations = run.steps;
    out.max_error = run.error;
    out.best_error = run.error;
    out.best_iter = run.best_iter;
    const char* distance = distance_name(R.kind);
    const int J = R.J, n = R.n;
    if (run.converged) {
        out.status = CALIB_CONVERGED;
        out.convergence_iter = run.steps;
        out.convergence_tol = run.stop;
        // Rows that stand for several respondents each are the cells.
        std::snprintf(msg, sizeof msg,
                      "%s: %s distance over %d %s with %d numeric total%s, %d Newton "
                      "steps, max_error=%.2e",
                      name, distance, n, R.count.empty() ? "respondents" : "cells", J,
                      J == 1 ? "" : "s", run.steps, run.error);
    } else if (run.infeasible) {
        out.status = CALIB_INFEASIBLE;
        std::snprintf(msg, sizeof msg,
                      "%s: infeasible: no weights within the bounds [%g, %g] meet the margins and "
                      "numeric totals (the %s distance's dual falls without end; max_error=%.2e)",
                      name, p.min_weight, p.max_weight, distance, run.error);
    } else {
        out.status = run.stalled ? CALIB_STALLED : CALIB_BUDGET_EXHAUSTED;
        std::snprintf(msg, sizeof msg, "%s: %s distance %s after %d Newton steps, max_error=%.2e",
                      name, distance, run.stalled ? "stalled" : "budget exhausted", run.steps,
                      run.error);
    }
    copy_message(out.message, msg);
}

namespace {

solver_outcome distance_solve(const calib_problem& p, distance_kind kind, const char* name) {
    solver_outcome out;
    out.convergence_metric = metric::max_err;
    out.convergence_rule = rule::threshold;
    distance_setup S;
    if (!set_up_distance(p, kind, name, S, out)) return out;
    const distance_newton_run run = run_distance_newton(S.R, p, {}, name);
    write_distance_weights(S.R, S.boxed, run.lambda, p.weights);
    if (p.weights_written) *p.weights_written = true;
    out.convergence_solver_objective = run.objective;
    describe_distance_run(p, S.R, run, name, out);
    return out;
}

}  // namespace

solver_outcome distance_linear_solve(const calib_problem& p) {
    return distance_solve(p, DISTANCE_LINEAR, "greg");
}
solver_outcome distance_kl_raking_solve(const calib_problem& p) {
    return distance_solve(p, DISTANCE_KL, "raking");
}
solver_outcome distance_kl_newton_solve(const calib_problem& p) {
    return distance_solve(p, DISTANCE_KL, "newton_kl");
}
solver_outcome distance_logit_solve(const calib_problem& p) {
    return distance_solve(p, DISTANCE_LOGIT, "logit");
}

}  // namespace tlm
