// chebyshev entry: set-up on the cell table, the interior starting point, the
// predictor-corrector iterations with their stopping test, and the finish
// (best point to weights, metrics of the returned weights, status).
//
// The run keeps the iterate of smallest objective (the max error when no code
// is missing); the returned weights come from it. Status 0 is returned only when those weights,
// after the bound step, meet the caller's tolerance; when the programme's optimum lies above it the
// targets cannot be met inside the bounds and the status says so (2) with the
// smallest max error in the message.
#include "solvers/chebyshev/chebyshev.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/cancel.h"
#include "core/cell_problem.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {
namespace {

constexpr int MAX_ITERATIONS = 500;
constexpr double FLOOR = 1e-14;
constexpr double GAP_RELATIVE = 1e-5;  // duality gap that ends the run, relative to the level t
constexpr double CERTIFIED_GAP =
    1e-3;  // distance to a dual bound within which the best point is the optimum
constexpr double RESIDUAL_TOL = 1e-3;  // dual residuals allowed at the optimum, relative
constexpr double TOTAL_TOL =
    1e-7;  // |sum x - 1| and box excess (relative) a returned point may have
constexpr double POLISH_LEVEL =
    1e-6;  // objective below which the best point is corrected onto the rows
constexpr int STALL_ITERATIONS = 30;  // iterations without a better point that end the run

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

enum class stop_reason { none, optimum, threshold_metric, threshold_best };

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
std::vector<double> starting_masses(const calib_problem& p, const cell_problem& cp,
                                    const cheb_model& m, const std::vector<double>& warm) {
    if (warm.size() != sz(row_count(p))) return coarse(fit_into_boxes(m, m.X_init));
    const std::vector<double> P = cell_masses(cp.table, warm.data());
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

// Interior point: masses pulled inside their boxes, the level above every row
// value, duals centred (every product s z equal) with the level's dual
// equation met.
void starting_point(const calib_problem& p, const cell_problem& cp, const cheb_model& m,
                    const std::vector<double>& xs, cheb_state& s) {
    const int M = m.M, R = m.R;
    double widest = 0.0;
    // A box wider than the whole mass counts as the mass: an unbounded cell
    // must not push every other cell to the middle of its box.
    for (int i = 0; i < M; ++i) widest = std::max(widest, std::min(m.U[sz(i)] - m.L[sz(i)], 1.0));
    const double delta = std::max(1e-10 / p.n, 1e-8 * widest);
    s.x.resize(sz(M));
    for (int i = 0; i < M; ++i) {
        const double L = m.L[sz(i)], U = m.U[sz(i)];
        // One hundredth of the cell's mean-weight mass keeps a start that the
        // pilot left on a bound away from it.
        const double count = cp.table.n_per_cell[sz(m.table_cell[sz(i)])];
        const double d = std::max(delta, 0.01 * std::min(U - L, count / p.n));
        s.x[sz(i)] = U - L < 2 * d ? 0.5 * (L + U) : std::min(U - d, std::max(L + d, xs[sz(i)]));
    }
    s.u.resize(sz(R));
    apply_rows(m, s.x.data(), s.u.data());
    double umax = 0.0;
    for (int r = 0; r < R; ++r) umax = std::max(umax, std::fabs(s.u[sz(r)]));
    s.t = R > 0 ? 1.1 * umax + 1e-8 : 1e-8;
    s.t_min = s.t;
    s.sL.resize(sz(M));
    s.sU.resize(sz(M));
    s.sp.resize(sz(R));
    s.sm.resize(sz(R));
    refresh_slacks(m, s, nullptr);
    double inv = 1.0 / s.t;
    for (int r = 0; r < R; ++r) inv += 1.0 / s.sp[sz(r)] + 1.0 / s.sm[sz(r)];
    const double mu0 = 1.0 / inv;
    s.zL.resize(sz(M));
    s.zU.resize(sz(M));
    s.yp.resize(sz(R));
    s.ym.resize(sz(R));
    for (int i = 0; i < M; ++i) {
        s.zL[sz(i)] = m.lower[sz(i)] ? mu0 / s.sL[sz(i)] : 0.0;
        s.zU[sz(i)] = m.upper[sz(i)] ? mu0 / s.sU[sz(i)] : 0.0;
    }
    for (int r = 0; r < R; ++r) {
        s.yp[sz(r)] = mu0 / s.sp[sz(r)];
        s.ym[sz(r)] = mu0 / s.sm[sz(r)];
    }
    s.zt = mu0 / s.t;
    s.nu = 0.0;
    s.m_c = 2 * R + m.n_box_pairs + 1;
}

// Predictor targets (-s z) or corrector targets (tau - s z - ds_aff dz_aff).
cheb_targets pair_targets(const cheb_model& m, const cheb_state& s, const cheb_direction* aff,
                          double tau) {
    cheb_targets c;
    const std::size_t M = s.x.size(), R = s.sp.size();
    c.cL.resize(M);
    c.cU.resize(M);
    c.cp.resize(R);
    c.cm.resize(R);
    for (std::size_t i = 0; i < M; ++i) {
        c.cL[i] = -s.sL[i] * s.zL[i];
        c.cU[i] = -s.sU[i] * s.zU[i];
        if (aff) {
            c.cL[i] += tau - aff->dx[i] * aff->dzL[i];
            c.cU[i] += tau + aff->dx[i] * aff->dzU[i];
        }
        if (!m.lower[i]) c.cL[i] = 0.0;
        if (!m.upper[i]) c.cU[i] = 0.0;
    }
    for (std::size_t r = 0; r < R; ++r) {
        c.cp[r] = -s.sp[r] * s.yp[r];
        c.cm[r] = -s.sm[r] * s.ym[r];
        if (aff) {
            c.cp[r] += tau - aff->dsp[r] * aff->dyp[r];
            c.cm[r] += tau - aff->dsm[r] * aff->dym[r];
        }
    }
    c.ct = -s.t * s.zt;
    if (aff) c.ct += tau - aff->dt * aff->dzt;
    return c;
}

// One predictor-corrector step. Returns false when the factorisation fails.
bool take_step(const calib_problem& p, const cheb_model& m, cheb_state& s, cheb_system& sys,
               int iter, solver_outcome& out, bool* stopped) {
    if (!factor_system(m, s, sys)) return false;
    cheb_direction aff;
    solve_direction(m, s, sys, pair_targets(m, s, nullptr, 0.0), aff);
    const double a_aff = primal_step(m, s, aff);
    const double mu_aff = mu_after(s, aff, a_aff, dual_step(s, aff));
    const double mu = s.mu;
    double sigma = 1.0;
    if (mu > 1e-300)
        sigma = std::max(1e-8, std::pow(std::min(100 * mu, std::max(0.0, mu_aff)) / mu, 3));
    sigma = std::min(sigma, 1.0);
    if (a_aff < 1e-4 && sigma < 0.1) sigma = 0.1;
    const double tau = sigma * mu;
    if (iter == 1 && p.verbose >= 2)
        calib_logf(p, 160, "chebyshev: schur_nu=%.4e dnu=%.4e r_nu=%.4e (iter 0, Phase A)",
                   sys.schur_nu, aff.dnu, sys.rnu * p.n);

    cheb_direction d;
    solve_direction(m, s, sys, pair_targets(m, s, &aff, tau), d);
    const double ap = primal_step(m, s, d), ad = dual_step(s, d);

    for (int i = 0; i < m.M; ++i) s.x[sz(i)] += ap * d.dx[sz(i)];
    s.t = std::max(FLOOR, s.t + ap * d.dt);
    bool negative = false;
    refresh_slacks(m, s, &negative);
    s.negative_slack_run = negative ? s.negative_slack_run + 1 : 0;
    // The programme is always feasible (the level can rise); six repairs in a
    // row mean the steps no longer hold the rows, and the run stops at its
    // best point without claiming infeasibility.
    if (s.negative_slack_run >= 6) {
        char msg[MESSAGE_SIZE];
        std::snprintf(
            msg, sizeof msg,
            "chebyshev: %d consecutive iters with negative slacks; stopped at the best point", 6);
        copy_message(out.message, msg);
        *stopped = true;
        return true;
    }
    for (int i = 0; i < m.M; ++i) {
        if (m.lower[sz(i)]) s.zL[sz(i)] = std::max(FLOOR, s.zL[sz(i)] + ad * d.dzL[sz(i)]);
        if (m.upper[sz(i)]) s.zU[sz(i)] = std::max(FLOOR, s.zU[sz(i)] + ad * d.dzU[sz(i)]);
    }
    for (int r = 0; r < m.R; ++r) {
        s.yp[sz(r)] = std::max(FLOOR, s.yp[sz(r)] + ad * d.dyp[sz(r)]);
        s.ym[sz(r)] = std::max(FLOOR, s.ym[sz(r)] + ad * d.dym[sz(r)]);
    }
    s.zt = std::max(FLOOR, s.zt + ad * d.dzt);
    s.nu += ad * d.dnu;
    // A hundredfold jump of the complementarity: re-centre the duals on the old mean.
    if (mean_complementarity(s) > 100 * mu) {
        if (p.verbose >= 3) calib_log(p, "chebyshev: duals re-centred");
        s.zt = mu / s.t;
        for (int i = 0; i < m.M; ++i) {
            if (m.lower[sz(i)]) s.zL[sz(i)] = mu / s.sL[sz(i)];
            if (m.upper[sz(i)]) s.zU[sz(i)] = mu / s.sU[sz(i)];
        }
        for (int r = 0; r < m.R; ++r) {
            s.yp[sz(r)] = mu / s.sp[sz(r)];
            s.ym[sz(r)] = mu / s.sm[sz(r)];
        }
    }
    s.t_min = std::min(s.t_min, s.t);
    return true;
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
// Non-positive input weights take clip(0). Returns the number of weights set
// on a bound.
int fit_weights_in_cells(const calib_problem& p, const cell_problem& cp, const double* X) {
    const int n = p.n, M = cp.table.n_cells;
    const double lo = p.min_weight, hi = p.max_weight;
    std::vector<int> start(sz(M) + 1, 0);
    for (int c = 0; c < M; ++c) start[sz(c) + 1] = start[sz(c)] + cp.table.n_per_cell[sz(c)];
    std::vector<int> fill(start.begin(), start.end() - 1), members(sz(n));
    for (int i = 0; i < n; ++i) members[sz(fill[sz(cp.table.obs_cell[sz(i)])]++)] = i;
    double* w = p.weights;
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
            w[*it] = v;
        }
    }
    return on_bound;
}

double dual_scale(const cheb_state& s) {
    return std::max(std::max(max_abs(s.zL), max_abs(s.zU)), std::max(max_abs(s.yp), max_abs(s.ym)));
}

}  // namespace

solver_outcome chebyshev_solve(const calib_problem& problem,
                               const std::vector<double>& warm_start) {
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
    if (p.metric == L1_WEIGHT) p.metric = MAX_ERR;

    cell_problem cp;
    cell_setup setup;
    setup.column_limit = true;
    if (prepare_cells(p, &cp, &out, setup) != 0) return out;

    const cheb_model m = build_model(p, cp);
    cheb_state s;
    starting_point(p, cp, m, starting_masses(p, cp, m, warm_start), s);
    std::vector<double> best_x = s.x;
    double best = INF;
    double best_level = INF;    // the programme's objective, max |u_r|, at the best point
    double lower_bound = -INF;  // largest dual bound on the optimum seen
    int bound_iter = -1;        // iteration of that bound
    const int budget = std::min(p.inner_max_iter, MAX_ITERATIONS);
    const double a_tol = p.absolute_tol, p_tol = p.pct_tol;
    stop_reason reason = stop_reason::none;
    cheb_system sys;

    for (int iter = 1; iter <= budget; ++iter) {
        check_cancel(p);
        out.iterations = iter;
        s.mu = mean_complementarity(s);
        double W = 0.0;
        for (double v : s.x) W += v;
        if (W * p.n < 1e-300) {  // NaN goes on to the metric test below
            out.status = CALIB_INFEASIBLE;
            break;
        }
        const metric_record rec = share_metrics(p, m, s.x.data());
        const double err = rec[MAX_ERR];
        if (!std::isfinite(err)) break;
        dual_residuals(m, s, sys);
        const bool duals_ok = std::fabs(sys.rnu) <= TOTAL_TOL &&
                              std::fabs(sys.rt) <= RESIDUAL_TOL &&
                              max_abs(sys.rX) <= RESIDUAL_TOL * (1.0 + dual_scale(s));
        const double gap = s.m_c * s.mu;
        // The best point is the one of smallest objective max |u_r|: the max
        // error itself without missing codes, its V_k / n-weighted form with them.
        const double lvl = max_abs(s.u);
        if (lvl < best_level && all_finite(s.x) && inside_boxes(m, s.x, W)) {
            best = err;
            best_x = s.x;
            out.best_iter = iter;
            best_level = lvl;
        }
        // With the dual equations met, t - gap bounds the optimum from below.
        if (duals_ok && s.t - gap > lower_bound) {
            lower_bound = s.t - gap;
            bound_iter = iter;
        }
        if (iter - out.best_iter >= STALL_ITERATIONS) break;

        const double v = rec[p.metric];
        const bool optimum = duals_ok && gap <= GAP_RELATIVE * s.t;
        if (p.verbose >= 3)
            calib_logf(p, 200,
                       "chebyshev: iter %d mu=%.3e gap/t=%.3e t=%.9e max_error=%.9e r_x=%.2e "
                       "r_t=%.2e r_nu=%.2e",
                       iter, s.mu, s.m_c * s.mu / s.t, s.t, err, max_abs(sys.rX), sys.rt, sys.rnu);
        const bool later = iter > 1;
        if (optimum)
            reason = stop_reason::optimum;
        else if (a_tol > 0 && v < a_tol)
            reason = stop_reason::threshold_metric;
        else if (later && (best < 1e-8 || (p_tol > 0 && best < p_tol)))
            reason = stop_reason::threshold_best;
        if (reason != stop_reason::none) {
            out.status = CALIB_CONVERGED;
            out.convergence_rule = p.rule;
            out.convergence_tol = reported_tolerance(stopping_settings_of(p));
            out.convergence_iter = iter;
            break;
        }

        bool stopped = false;
        if (!take_step(p, m, s, sys, iter, out, &stopped)) {
            // A numerical breakdown, not an input fault: the run ends at its
            // best point and says so.
            out.status = CALIB_STALLED;
            char msg[MESSAGE_SIZE];
            std::snprintf(msg, sizeof msg,
                          "chebyshev: the Newton system could not be factored at iter %d; "
                          "stopped at the best point",
                          iter);
            copy_message(out.message, msg);
            break;
        }
        if (stopped) break;
    }

    // Targets that can be met leave a degenerate optimum (t = 0, every row
    // active) that the interior point approaches only so far; a few
    // least-squares corrections of the best point finish the job.
    if (std::isfinite(best) && best >= 1e-8 && best_level <= POLISH_LEVEL) {
        std::vector<double> x = best_x;
        for (int k = 0; k < 3; ++k) {
            if (!polish_rows(m, x)) break;
            std::vector<double> u(sz(m.R));
            apply_rows(m, x.data(), u.data());
            const double lvl = max_abs(u);
            double W = 0.0;
            for (double v : x) W += v;
            if (!(lvl < best_level) || !all_finite(x) || !inside_boxes(m, x, W)) break;
            best_x = x;
            best_level = lvl;
            best = share_metrics(p, m, x.data())[MAX_ERR];
        }
        if (best < 1e-8 && out.status != CALIB_CONVERGED) {
            out.status = CALIB_CONVERGED;
            out.convergence_rule = p.rule;
            out.convergence_tol = reported_tolerance(stopping_settings_of(p));
            out.convergence_iter = out.iterations;
            reason = stop_reason::threshold_best;
            out.message[0] = '\0';
        }
    }

    // A run cut short by rounding near the end (no better point for a while,
    // the budget) still has the optimum when its best point lies within a
    // thousandth of a dual bound seen on the way.
    if (out.status == CALIB_NOCONV && std::isfinite(best) &&
        best_level - lower_bound <= CERTIFIED_GAP * best_level) {
        out.status = CALIB_CONVERGED;
        out.convergence_rule = p.rule;
        out.convergence_tol = reported_tolerance(stopping_settings_of(p));
        out.convergence_iter = std::max(bound_iter, out.best_iter);
        reason = stop_reason::optimum;
        out.message[0] = '\0';
    }

    // Finish: the best point becomes the weights; every metric field describes
    // the weights handed back.
    out.convergence_metric = 0;
    out.convergence_minimized_metric = 0;
    // The programme's objective at the returned point (t_min of a run whose
    // last steps broke down would report a level no returned point has).
    out.convergence_solver_objective = std::isfinite(best_level) ? best_level : s.t_min;
    out.best_error = best;
    std::vector<double> X(sz(cp.table.n_cells), 0.0);
    for (int i = 0; i < m.M; ++i) X[sz(m.table_cell[sz(i)])] = best_x[sz(i)] * p.n;
    // Cells given by the caller have no weights inside them to fit: the
    // expansion's cell-level bound handling applies.
    if (p.bounds_mode == 0 || p.given_cells) {
        expand_to_weights(p, cp, X.data(), &out);
    } else {
        double total = 0.0;
        for (double v : X) total += v;
        if (total > 0)
            for (double& v : X) v *= p.n / total;
        out.n_bounds_clamped = fit_weights_in_cells(p, cp, X.data());
        out.n_bounds_violated = 0;
    }
    const std::vector<double> final_mass = cell_masses(cp.table, p.weights);
    std::vector<double> xf(sz(m.M));
    for (int i = 0; i < m.M; ++i) xf[sz(i)] = final_mass[sz(m.table_cell[sz(i)])] / p.n;
    const metric_record fin = share_metrics(p, m, xf.data());
    out.max_error = fin[MAX_ERR];
    out.mean_error = fin[MEAN_ERR];
    out.kl = fin[KL];
    out.chi2 = fin[CHI2];
    out.grake_norm = fin[GRAKE_NORM];
    out.l1_weight_change = 0.0;
    out.weights.assign(p.weights, p.weights + row_count(p));

    char msg[MESSAGE_SIZE];
    const double slack = 1.0 + 1e-9;
    if (out.status == CALIB_CONVERGED) {
        // The tolerance the caller asked for, on the weights actually returned:
        // absolute_tol on the watched metric when it decides alone, else a
        // threshold on the max error.
        const bool on_metric = reason == stop_reason::threshold_metric ||
                               (reason == stop_reason::optimum && a_tol > 0 && p_tol == 0);
        double limit = on_metric ? a_tol : out.convergence_tol;
        if (reason == stop_reason::threshold_best) limit = std::max(limit, 1e-8);
        const bool met = on_metric ? fin[p.metric] < limit * slack : fin[MAX_ERR] <= limit * slack;
        if (!met && reason == stop_reason::optimum) {
            out.status = CALIB_INFEASIBLE;
            out.convergence_iter = -1;
            std::snprintf(msg, sizeof msg,
                          "chebyshev: targets cannot be met within the weight bounds; smallest "
                          "max_error=%.6e (optimum at iter %d, tolerance %.3g)",
                          fin[MAX_ERR], out.iterations, limit);
            copy_message(out.message, msg);
        } else if (!met) {
            out.status = CALIB_STALLED;
            out.convergence_iter = -1;
            std::snprintf(
                msg, sizeof msg,
                "chebyshev: the returned weights miss the targets: max_error=%.3e above the "
                "tolerance %.3g after the bound step",
                fin[MAX_ERR], limit);
            copy_message(out.message, msg);
        }
    } else if (out.status == CALIB_NOCONV && out.message[0] == '\0') {  // the budget or no progress
        std::snprintf(msg, sizeof msg,
                      "chebyshev: %d iters without reaching the optimum; best max_error=%.6e",
                      out.iterations, fin[MAX_ERR]);
        copy_message(out.message, msg);
    }
    return out;
}

}  // namespace tlm
