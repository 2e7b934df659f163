// chebyshev entry: set-up on the cell table, the interior starting point, the
// predictor-corrector iterations with their stopping test, and the finish
// (best point to weights, metrics of the returned weights, status).
//
// The run keeps the iterate of smallest objective (the max error when no code
// is missing); the returned weights come from it. Status 0 is returned only when those weights,
// after the bound step, meet the caller's tolerance; when the programme's optimum lies above it the
// targets cannot be met inside the bounds and the status says so (2) with the
// smallest max error in the message.
//
// The point returned at such an optimum is canonical (chebyshev_nearest.h):
// of the cell masses inside the boxes whose largest error is the optimum, the
// one nearest the initial masses in chi-square, sum (x_c - X_c)^2 / X_c, found
// exactly from the optimal point the iterations reached, so that the weights
// do not depend on the row order or the weights' scale however many optimal
// points there are. Where that active set does not settle within its rounds,
// and with missing codes, the interior point's (or last ratio step's) point
// is returned.
#include "solvers/chebyshev/chebyshev.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/cancel.h"
#include "base/cell_problem.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "solvers/chebyshev/chebyshev_bound.h"
#include "solvers/chebyshev/chebyshev_nearest.h"
#include "solvers/chebyshev/chebyshev_ratio.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {
namespace {

constexpr int MAX_ITERATIONS = 500;
constexpr double GAP_RELATIVE = 1e-5;  // duality gap that ends the run, relative to the level t
constexpr double CERTIFIED_GAP =
    1e-3;  // distance to a dual bound within which the best point is the optimum
constexpr double RESIDUAL_TOL = 1e-3;  // dual residuals allowed at the optimum, relative
constexpr double TOTAL_TOL =
    1e-7;  // |sum x - 1| and box excess (relative) a returned point may have
constexpr double POLISH_LEVEL =
    1e-3;  // objective below which the best point is corrected onto the rows
constexpr int POLISH_ROUNDS = 5;  // least-squares corrections tried at most
constexpr int STALL_ITERATIONS = 30;  // iterations without a better point that end the run
constexpr double STOP_GAP = 1e-7;  // distance to a dual bound, relative, that ends the run at the optimum
constexpr double TARGET_ERROR = 1e-8;  // max error a run aims at when the caller names no threshold

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

enum class stop_reason { none, optimum, threshold };

void fail(solver_outcome& out, int status, const char* msg) {
    out.status = status;
    copy_message(out.message, msg);
}

// x rounded to 20 significant bits. The interior point needs no more than a
// rough start, and a start that ignores rounding noise in the inputs (the
// noise a change of the weights' scale brings) keeps the whole path, and so
// the returned weights, independent of that scale.
double coarse(double x) {
    if (x == 0 || !std::isfinite(x)) return x;
    int e = 0;
    const double f = std::frexp(x, &e);
    return std::ldexp(std::nearbyint(std::ldexp(f, 20)), e - 20);
}

std::vector<double> coarse(std::vector<double> x) {
    for (double& v : x) v = coarse(v);
    return x;
}

// Masses brought into their boxes with total 1: clamp, then rescale the cells
// strictly inside their boxes to the remaining mass, and repeat. The boxes
// hold the total (the cell-bound check), so a few rounds settle it.
std::vector<double> fit_into_boxes(const cheb_model& m, std::vector<double> x) {
    for (int round = 0; round < 100; ++round) {
        double fixed = 0.0, free = 0.0;
        for (int i = 0; i < m.M; ++i) {
            x[sz(i)] = std::min(m.U[sz(i)], std::max(m.L[sz(i)], x[sz(i)]));
            const bool on_bound = x[sz(i)] <= m.L[sz(i)] || x[sz(i)] >= m.U[sz(i)];
            (on_bound ? fixed : free) += x[sz(i)];
        }
        if (std::fabs(fixed + free - 1.0) <= 1e-12) break;
        if (free > 0) {
            const double f = (1.0 - fixed) / free;
            for (int i = 0; i < m.M; ++i)
                if (x[sz(i)] > m.L[sz(i)] && x[sz(i)] < m.U[sz(i)]) x[sz(i)] *= f;
        } else {
            // Every cell on a bound: move them all by the same share of their room.
            double room = 0.0;
            const bool up = fixed < 1.0;
            for (int i = 0; i < m.M; ++i)
                room += up ? m.U[sz(i)] - x[sz(i)] : x[sz(i)] - m.L[sz(i)];
            if (!(room > 0)) break;
            const double f = std::min(1.0, std::fabs(1.0 - fixed) / room);
            for (int i = 0; i < m.M; ++i)
                x[sz(i)] += up ? f * (m.U[sz(i)] - x[sz(i)]) : -f * (x[sz(i)] - m.L[sz(i)]);
        }
    }
    return x;
}

// Starting masses over n: the pilot weights summed per cell, or the initial
// masses without a usable pilot, normalised and fitted into the boxes.
std::vector<double> starting_masses(const cell_problem& cp, const cheb_model& m,
                                    const double* warm) {
    if (!warm) return coarse(fit_into_boxes(m, m.X_init));
    const std::vector<double> P = cell_masses(cp.table, warm);
    std::vector<double> x(sz(m.M));
    double raw = 0.0;
    for (int i = 0; i < m.M; ++i) {
        x[sz(i)] = P[sz(m.table_cell[sz(i)])];
        raw += x[sz(i)];
    }
    if (!std::isfinite(raw) || !(raw > 0)) return coarse(fit_into_boxes(m, m.X_init));
    for (double& v : x) v /= raw;
    return coarse(fit_into_boxes(m, x));
}

bool all_finite(const std::vector<double>& v) {
    for (double a : v)
        if (!std::isfinite(a)) return false;
    return true;
}

// Masses inside their boxes and summing to 1, to rounding: only such a point
// may be handed back.
bool inside_boxes(const cheb_model& m, const std::vector<double>& x, double W) {
    if (!(std::fabs(W - 1.0) <= TOTAL_TOL)) return false;
    for (int i = 0; i < m.M; ++i) {
        const double tol = TOTAL_TOL * (std::fabs(x[sz(i)]) + 1.0 / m.M);
        if (x[sz(i)] < m.L[sz(i)] - tol || x[sz(i)] > m.U[sz(i)] + tol) return false;
    }
    return true;
}

double max_abs(const std::vector<double>& v) {
    double a = 0.0;
    for (double e : v) a = std::max(a, std::fabs(e));
    return a;
}

// The bounded expansion (bounds_mode 1 and 2): every weight of cell c becomes
// clip(lambda_c w_i, min_weight, max_weight), lambda_c chosen so that the cell
// keeps its mass X_c. The programme keeps L_c <= X_c <= U_c, so such weights
// exist; clamping proportional weights round by round can instead leave a
// cell short of its mass when it sits on its box, which moves the optimum.
// Non-positive input weights take clip(0). Reads the initial weights (kept
// apart, or in the caller's array) and writes the caller's weights. Returns
// the number of weights set on a bound.
int fit_weights_in_cells(const calib_problem& p, const cell_problem& cp, const double* X) {
    const int n = p.n, M = cp.table.n_cells;
    const double lo = p.min_weight, hi = p.max_weight;
    std::vector<int> start(sz(M) + 1, 0);
    for (int c = 0; c < M; ++c) start[sz(c) + 1] = start[sz(c)] + cp.table.n_per_cell[sz(c)];
    std::vector<int> fill(start.begin(), start.end() - 1), members(sz(n));
    for (int i = 0; i < n; ++i) members[sz(fill[sz(cp.table.obs_cell[sz(i)])]++)] = i;
    const double* w = initial_weights_of(p);
    double* w_out = p.weights;
    const double v0 = std::min(hi, std::max(lo, 0.0));
    int on_bound = 0;
    for (int c = 0; c < M; ++c) {
        const int* first = members.data() + start[sz(c)];
        const int* last = members.data() + start[sz(c) + 1];
        double Y = X[c], positive = 0.0;
        for (const int* it = first; it != last; ++it) {
            if (w[*it] > 0)
                positive += w[*it];
            else
                Y -= v0;
        }
        auto mass = [&](double lambda) {
            double sum = 0.0;
            for (const int* it = first; it != last; ++it)
                if (w[*it] > 0) sum += std::min(hi, std::max(lo, lambda * w[*it]));
            return sum;
        };
        double lambda = 0.0;
        if (positive > 0 && Y > 0) {
            // Bracket around the proportional factor, then bisect.
            double a = Y / positive, b = a;
            for (int k = 0; k < 200 && mass(a) > Y; ++k) a *= 0.5;
            for (int k = 0; k < 200 && mass(b) < Y; ++k) b *= 2.0;
            for (int k = 0; k < 100 && b - a > 1e-15 * b; ++k) {
                const double mid = 0.5 * (a + b);
                (mass(mid) < Y ? a : b) = mid;
            }
            lambda = 0.5 * (a + b);
        }
        for (const int* it = first; it != last; ++it) {
            const double raw = w[*it] > 0 ? lambda * w[*it] : 0.0;
            const double v = std::min(hi, std::max(lo, raw));
            on_bound += v != raw ? 1 : 0;
            w_out[*it] = v;
        }
    }
    return on_bound;
}

// The largest max error that counts as meeting the targets: absolute_tol or
// the rule::threshold rule's pct_tol when the caller gives one (both: the looser
// under stop_when::any, the tighter under stop_when::all), else tol_abs. A relative rule
// may end a run; it never makes a larger error a success.
double acceptance_threshold(const calib_problem& p) {
    const bool a = p.absolute_tol > 0, q = p.rule == rule::threshold && p.pct_tol > 0;
    if (a && q)
        return p.stop_when == stop_when::all ? std::min(p.absolute_tol, p.pct_tol)
                                             : std::max(p.absolute_tol, p.pct_tol);
    if (a) return p.absolute_tol;
    if (q) return p.pct_tol;
    return p.tol_abs;
}

double dual_scale(const cheb_state& s) {
    return std::max(std::max(max_abs(s.zL), max_abs(s.zU)), std::max(max_abs(s.yp), max_abs(s.ym)));
}

}  // namespace

solver_outcome chebyshev_solve(const calib_problem& problem, const double* warm_start) {
    solver_outcome out;
    out.convergence_rule = 0;
    out.convergence_tol = 0.0;
    out.best_iter = 1;
    out.convergence_solver_objective = INF;
    if (problem.inner_max_iter < 1) {
        char msg[MESSAGE_SIZE];
        std::snprintf(msg, sizeof msg, "chebyshev: inner_max_iter (%d) must be >= 1",
                      problem.inner_max_iter);
        fail(out, CALIB_INVALID, msg);
        return out;
    }
    calib_problem p = problem;
    if (p.metric == metric::l1_weight) p.metric = metric::max_err;

    cell_problem cp;
    cell_setup setup;
    setup.column_limit = true;
    if (prepare_cells(p, &cp, &out, setup) != 0) return out;

    const cheb_model m = build_model(p, cp);
    const double threshold = acceptance_threshold(p);
    // The caller who names a threshold is done there; otherwise the run goes
    // on to 1e-8 (or the threshold below it) at no great cost.
    const bool named = p.absolute_tol > 0 || (p.rule == rule::threshold && p.pct_tol > 0);
    const double aim = named ? threshold : std::min(threshold, TARGET_ERROR);
    cheb_state s;
    starting_point(p, cp, m, starting_masses(cp, m, warm_start), s);
    std::vector<double> best_x = s.x;
    double best = INF;
    double best_level = INF;    // the programme's objective, max |u_r|, at the best point
    double lower_bound = -INF;  // largest dual bound on the optimum seen
    int bound_iter = -1;        // iteration of that bound
    std::vector<double> bound_lambda;  // the row multipliers of that bound
    const int budget = std::min(p.inner_max_iter, MAX_ITERATIONS);
    stop_reason reason = stop_reason::none;
    cheb_system sys;
    std::vector<double> lambda(sz(m.R));
    bool stalled = false;  // the run broke off (breakdown, repairs) rather than ran out

    for (int iter = 1; iter <= budget; ++iter) {
        check_cancel(p);
        out.iterations = iter;
        s.mu = mean_complementarity(s);
        double W = 0.0;
        for (double v : s.x) W += v;
        if (W * p.n < 1e-300) {  // NaN goes on to the metric test below
            stalled = true;
            break;
        }
        const metric_record rec = share_metrics(p, m, s.x.data());
        const double err = rec[metric::max_err];
        if (!std::isfinite(err)) break;
        dual_residuals(m, s, sys);
        const bool duals_ok = std::fabs(sys.rnu) <= TOTAL_TOL &&
                              std::fabs(sys.rt) <= RESIDUAL_TOL &&
                              max_abs(sys.rX) <= RESIDUAL_TOL * (1.0 + dual_scale(s));
        const double gap = s.m_c * s.mu;
        // The best point is the one of smallest objective max |u_r|: the max
        // error itself without missing codes, its V_k / n-weighted form with them.
        const double lvl = max_abs(s.u);
        const bool usable = all_finite(s.x) && inside_boxes(m, s.x, W);
        if (lvl < best_level && usable) {
            best = err;
            best_x = s.x;
            out.best_iter = iter;
            best_level = lvl;
        }
        // Every set of row multipliers bounds the optimum from below.
        for (int r = 0; r < m.R; ++r) lambda[sz(r)] = s.yp[sz(r)] - s.ym[sz(r)];
        const double lb = level_bound(m, lambda);
        if (lb > lower_bound) {
            lower_bound = lb;
            bound_iter = iter;
            bound_lambda = lambda;
        }
        if (iter - out.best_iter >= STALL_ITERATIONS) break;

        const bool optimum = (duals_ok && gap <= GAP_RELATIVE * s.t) ||
                             (std::isfinite(best_level) &&
                              best_level - lower_bound <= STOP_GAP * best_level);
        if (p.verbose >= 3)
            calib_logf(p, 200,
                       "chebyshev: iter %d mu=%.3e gap/t=%.3e t=%.9e max_error=%.9e r_x=%.2e "
                       "r_t=%.2e r_nu=%.2e",
                       iter, s.mu, s.m_c * s.mu / s.t, s.t, err, max_abs(sys.rX), sys.rt, sys.rnu);
        if (usable && err <= aim)
            reason = stop_reason::threshold;
        else if (optimum)
            reason = stop_reason::optimum;
        if (reason != stop_reason::none) {
            out.convergence_iter = iter;
            break;
        }

        bool stopped = false;
        if (!take_step(p, m, s, sys, iter, out, &stopped)) {
            // A numerical breakdown, not an input fault: the run ends at its
            // best point and says so.
            stalled = true;
            char msg[MESSAGE_SIZE];
            std::snprintf(msg, sizeof msg,
                          "chebyshev: the Newton system could not be factored at iter %d; "
                          "stopped at the best point",
                          iter);
            copy_message(out.message, msg);
            break;
        }
        if (stopped) {
            stalled = true;
            break;
        }
    }

    // Targets that can be met leave a degenerate optimum (t = 0, every row
    // active) that the interior point approaches only so far; a few
    // least-squares corrections of the best point finish the job. Targets a
    // dual bound rules out are not tried.
    if (std::isfinite(best) && best > aim && best_level <= POLISH_LEVEL && !(lower_bound > aim)) {
        std::vector<double> x = best_x;
        for (int k = 0; k < POLISH_ROUNDS; ++k) {
            if (!polish_rows(m, x)) break;
            std::vector<double> u(sz(m.R));
            apply_rows(m, x.data(), u.data());
            const double lvl = max_abs(u);
            double W = 0.0;
            for (double v : x) W += v;
            if (!(lvl < best_level) || !all_finite(x) || !inside_boxes(m, x, W)) break;
            best_x = x;
            best_level = lvl;
            best = share_metrics(p, m, x.data())[metric::max_err];
            if (best <= aim) break;
        }
        if (best <= aim && reason != stop_reason::threshold) {
            reason = stop_reason::threshold;
            out.convergence_iter = out.iterations;
            out.message[0] = '\0';
        }
    }

    // A run cut short by rounding near the end (no better point for a while,
    // the budget, a breakdown) still has the optimum when its best point lies
    // within a thousandth of a dual bound seen on the way.
    if (reason == stop_reason::none && std::isfinite(best) &&
        best_level - lower_bound <= CERTIFIED_GAP * best_level) {
        reason = stop_reason::optimum;
        out.convergence_iter = std::max(bound_iter, out.best_iter);
        out.message[0] = '\0';
    }

    // Targets out of reach: of the optimal masses, the one nearest the
    // initial masses in chi-square (chebyshev_nearest.h), whatever point the
    // iterations reached.
    if (!m.any_missing && std::isfinite(best) && best > aim &&
        (reason == stop_reason::optimum || lower_bound > aim)) {
        const nearest_outcome near = nearest_optimal_point(m, best_x, best_level);
        if (near.found) {
            best_x = near.x;
            best_level = near.level;
            best = share_metrics(p, m, best_x.data())[metric::max_err];
        }
        if (p.verbose >= 3)
            calib_logf(p, 200, "chebyshev: nearest optimal point %s after %d rounds, level %.12e",
                       near.found ? "found" : "not certified", near.rounds, near.level);
    }

    // With missing codes the level programme minimises max |T_r - share_r V_k|,
    // not the share error |T_r / V_k - share_r| (a ratio): ratio steps from its
    // best point reach the smallest share error, and only their dual bound
    // makes it the optimum.
    const bool ratio = m.any_missing && std::isfinite(best) && best > aim;
    double share_lower = -INF;
    if (ratio) {
        if (reason == stop_reason::optimum) reason = stop_reason::none;
        const double known = bound_lambda.empty() ? -INF : share_bound(m, bound_lambda, best);
        const ratio_outcome r =
            minimise_share_error(p, cp, m, fit_into_boxes(m, best_x), known, bound_lambda,
                                 budget - out.iterations, out.iterations);
        out.iterations += r.iterations;
        if (r.error < best) {
            best = r.error;
            best_x = r.x;
            out.best_iter = out.iterations;
        }
        share_lower = r.bound;
        if (!r.lambda.empty()) bound_lambda = r.lambda;
        if (best - share_lower <= CERTIFIED_GAP * best) {
            reason = stop_reason::optimum;
            out.convergence_iter = out.iterations;
            out.message[0] = '\0';
        }
        if (p.verbose >= 3)
            calib_logf(p, 200, "chebyshev: %d ratio steps, %d iters: max_error=%.9e, bound %.9e",
                       r.steps, r.iterations, best, share_lower);
    }

    // Finish: the best point becomes the weights; every metric field describes
    // the weights handed back.
    out.convergence_rule = p.rule;
    out.convergence_tol = threshold;
    out.convergence_metric = 0;
    out.convergence_minimized_metric = 0;
    // The programme's objective at the returned point (t_min of a run whose
    // last steps broke down would report a level no returned point has).
    // After ratio steps the programme minimised is the share error itself.
    out.convergence_solver_objective =
        ratio ? best : std::isfinite(best_level) ? best_level : s.t_min;
    out.best_error = best;
    // The best point may lie outside its boxes by the interior point's
    // tolerance (1e-7 relative): brought exactly inside, total 1, so that every
    // cell's weights can hold its mass.
    best_x = fit_into_boxes(m, best_x);
    std::vector<double> X(sz(cp.table.n_cells), 0.0);
    for (int i = 0; i < m.M; ++i) X[sz(m.table_cell[sz(i)])] = best_x[sz(i)] * p.n;
    // Cells given by the caller have no weights inside them to fit: the
    // expansion's cell-level bound handling applies.
    // Nor does a cell under bounds on the initial weight: its weights share
    // its factor, which its box keeps inside the bounds.
    if (p.bounds_mode == 0 || p.given_cells || p.bounds_on == BOUNDS_ON_INITIAL) {
        expand_to_weights(p, cp, X.data(), &out);
    } else {
        double total = 0.0;
        for (double v : X) total += v;
        if (total > 0)
            for (double& v : X) v *= p.n / total;
        out.n_bounds_clamped = fit_weights_in_cells(p, cp, X.data());
        out.n_bounds_violated = 0;
        if (p.weights_written) *p.weights_written = true;
    }
    const std::vector<double> final_mass = cell_masses(cp.table, p.weights);
    std::vector<double> xf(sz(m.M));
    for (int i = 0; i < m.M; ++i) xf[sz(i)] = final_mass[sz(m.table_cell[sz(i)])] / p.n;
    const metric_record fin = share_metrics(p, m, xf.data());
    out.max_error = fin[metric::max_err];
    out.mean_error = fin[metric::mean_err];
    out.kl = fin[metric::kl];
    out.chi2 = fin[metric::chi2];
    out.grake_norm = fin[metric::grake_norm];
    out.l1_weight_change = 0.0;

    // Status: 0 only when the returned weights meet the threshold; 2 when the
    // optimum (or a dual bound) lies above it; otherwise the run is honest
    // about not getting there.
    char msg[MESSAGE_SIZE];
    const double met_limit = threshold * (1.0 + 1e-9);
    const double proven = bound_lambda.empty()
                              ? -INF
                              : std::max(share_bound(m, bound_lambda, fin[metric::max_err]),
                                         m.any_missing ? share_lower : lower_bound);
    if (fin[metric::max_err] <= met_limit) {
        out.status = CALIB_CONVERGED;
        if (reason != stop_reason::threshold) out.convergence_iter = out.iterations;
        out.message[0] = '\0';
    } else if (reason == stop_reason::optimum || proven > threshold) {
        out.status = CALIB_INFEASIBLE;
        out.convergence_iter = -1;
        if (reason == stop_reason::optimum)
            std::snprintf(msg, sizeof msg,
                          "chebyshev: targets cannot be met within the weight bounds; smallest "
                          "max_error=%.6e (optimum at iter %d, tolerance %.3g)",
                          fin[metric::max_err], out.iterations, threshold);
        else
            std::snprintf(msg, sizeof msg,
                          "chebyshev: targets cannot be met within the weight bounds; "
                          "max_error=%.6e, no weights reach below %.6e (tolerance %.3g)",
                          fin[metric::max_err], proven, threshold);
        copy_message(out.message, msg);
    } else {
        out.convergence_iter = -1;
        out.status = stalled || out.iterations < budget ? CALIB_STALLED : CALIB_NOCONV;
        if (reason == stop_reason::threshold) {
            std::snprintf(
                msg, sizeof msg,
                "chebyshev: the returned weights miss the targets: max_error=%.3e above the "
                "tolerance %.3g after the bound step",
                fin[metric::max_err], threshold);
            copy_message(out.message, msg);
        } else if (out.message[0] == '\0') {
            std::snprintf(msg, sizeof msg,
                          "chebyshev: %d iters without reaching the optimum; best max_error=%.6e",
                          out.iterations, fin[metric::max_err]);
            copy_message(out.message, msg);
        }
    }
    return out;
}

}  // namespace tlm
