// logit: bounded logistic calibration on cells by damped Newton steps.
//
// The coefficients mu of the centred logistic family (logit_state.h) start at
// 0, where every cell sits at its initial mass, and follow Newton steps on the
// calibration equations b - Z w(mu) = 0: J dmu = r with J = sum d_c z_c z_c'
// factorised with a shift of at least half the residual, a cap on the change
// of any cell's predictor, and an Armijo search on the squared residual. The
// targets are tested before every step, so that weights which already meet
// them take none. The iterate of the smallest residual is kept, its total
// held at n by the coefficient every cell shares and its masses brought inside
// their boxes at total n; its weights are written into the caller's array,
// expanded from the initial weights (kept apart by the entry, or read from
// that array).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/cell_problem.h"
#include "base/linalg.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "solvers/linear/linear.h"
#include "solvers/linear/linear_finish.h"
#include "solvers/linear/logit_state.h"

namespace tlm {
namespace {

constexpr int LOGIT_MAX_NEWTON = 50;
constexpr int LOGIT_ARMIJO_TRIALS = 10;

bool refuse(solver_outcome& out, const char* msg) {
    out.status = CALIB_INVALID;
    copy_message(out.message, msg);
    return false;
}

bool validate(const calib_problem& p, solver_outcome& out) {
    char buf[MESSAGE_SIZE];
    if (!std::isfinite(p.max_weight) || p.max_weight <= 0)
        return refuse(out, "logit: max_weight must be finite and positive");
    if (p.min_weight >= p.max_weight) {
        std::snprintf(buf, sizeof buf, "logit: min_weight (%.4g) >= max_weight (%.4g)",
                      p.min_weight, p.max_weight);
        return refuse(out, buf);
    }
    if (p.inner_max_iter < 1) {
        std::snprintf(buf, sizeof buf, "logit: inner_max_iter (%d) must be >= 1", p.inner_max_iter);
        return refuse(out, buf);
    }
    return true;
}

bool set_up(logit_state& s) {
    if (!validate(s.p, s.out)) return false;
    cell_setup setup;
    setup.column_limit = true;
    if (prepare_cells(s.p, &s.cp, &s.out, setup) != 0) return false;
    s.rows = make_calibration_rows(s.p, s.cp.table);
    if (!logit_targets_attainable(s)) return false;
    logit_start(s);
    logit_weights(s, s.mu.data(), s.w.data(), s.d.data());
    return true;
}

void remember_if_best(logit_state& s, double res, int it) {
    if (!(res < s.best_res)) return;
    s.best_res = res;
    s.best_mu = s.mu;
    s.have_best = true;
    s.out.best_iter = it;
}

// Largest change of a movable cell's predictor along dmu.
double predictor_change(const logit_state& s, const std::vector<double>& dmu,
                        std::vector<double>& scratch) {
    row_predictors(s.rows, s.cp.table, dmu.data(), scratch.data());
    double D = 0.0;
    for (std::size_t c = 0; c < scratch.size(); ++c)
        if (s.moves[c]) D = std::max(D, std::fabs(scratch[c]));
    return D;
}

// Armijo backtracking along dmu from alpha0; moves mu, w and d.
void line_search(logit_state& s, const std::vector<double>& dmu, double alpha0) {
    const std::size_t S = dmu.size();
    std::vector<double> mu_t(S), w_t(s.w.size()), r_t(S);
    double alpha = alpha0, best_alpha = alpha0, best_phi = INF;
    bool accepted = false;
    for (int trial = 0; trial < LOGIT_ARMIJO_TRIALS; ++trial) {
        for (std::size_t i = 0; i < S; ++i) mu_t[i] = s.mu[i] + alpha * dmu[i];
        logit_weights(s, mu_t.data(), w_t.data(), nullptr);
        double phi = 0.0;
        logit_residual(s, w_t.data(), r_t.data(), &phi, nullptr);
        if (phi < best_phi) {
            best_phi = phi;
            best_alpha = alpha;
        }
        if (phi < (1.0 - 0.01 * alpha) * s.res_sq) {
            s.mu.swap(mu_t);
            accepted = true;
            break;
        }
        alpha *= 0.5;
    }
    if (!accepted) {
        if (s.p.verbose > 0)
            std::fprintf(
                stderr, "[logit] Newton step: Armijo exhausted, accepting best tested alpha=%.2e\n",
                best_alpha);
        for (std::size_t i = 0; i < S; ++i) s.mu[i] += best_alpha * dmu[i];
    }
    logit_weights(s, s.mu.data(), s.w.data(), s.d.data());
}

void mark_converged(logit_state& s, int it) {
    const calib_problem& p = s.p;
    s.out.status = CALIB_CONVERGED;
    s.out.convergence_metric = p.metric;
    s.out.convergence_rule = p.rule;
    if (p.absolute_tol > 0 && p.pct_tol == 0)
        s.out.convergence_tol = p.absolute_tol;
    else if (p.pct_tol > 0)
        s.out.convergence_tol = p.pct_tol;
    else
        s.out.convergence_tol = p.tol_abs;
    s.out.convergence_iter = it;
    s.best_mu = s.mu;
    s.have_best = true;
}

void newton(logit_state& s) {
    const calib_problem& p = s.p;
    const int S = s.rows.S;
    const std::size_t SS = static_cast<std::size_t>(S);
    const int budget = std::min(p.inner_max_iter, LOGIT_MAX_NEWTON);
    std::vector<double> J(SS * SS), dmu(SS), scratch(s.w.size());
    s.best_res = INF;
    double initial_res = INF;
    int it = 0;  // Newton steps taken
    for (;; ++it) {
        check_cancel(p);
        s.out.iterations = it;
        s.res_inf = logit_residual(s, s.w.data(), s.r.data(), &s.res_sq, &s.error);
        if (it == 0) initial_res = s.res_inf;
        remember_if_best(s, s.res_inf, it);
        if (s.error <= p.tol_abs) {
            mark_converged(s, it);
            return;
        }
        if (it >= budget) break;

        if (row_normal_matrix(s.rows, s.cp.table, s.d.data(), J.data()) != 0 ||
            cholesky_factor_shifted(J.data(), S, std::max(0.5 * s.res_inf, 1e-10)) != 0) {
            s.out.status = CALIB_INFEASIBLE;
            copy_message(s.out.message, "logit: LDLT factorization failed (degenerate bounds)");
            return;
        }
        dmu = s.r;
        cholesky_solve(J.data(), S, dmu.data());

        const double D = predictor_change(s, dmu, scratch);
        const double alpha0 = D > 0 ? std::min(1.0, 2.0 / D) : 1.0;
        line_search(s, dmu, alpha0);
    }
    const bool improving = initial_res * 0.999 > s.best_res;
    s.out.status = improving ? CALIB_BUDGET_EXHAUSTED : CALIB_STALLED;
    char buf[MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf, "logit: %s after %d Newton steps",
                  improving ? "budget exhausted" : "stall", it);
    copy_message(s.out.message, buf);
}

void finish(logit_state& s) {
    const calib_problem& p = s.p;
    std::vector<double> mu = s.have_best ? s.best_mu : s.mu;
    logit_hold_total(s, mu.data());
    std::vector<double> W(s.w.size());
    logit_weights(s, mu.data(), W.data(), nullptr);
    // Cells that keep their initial mass may sit outside their boxes, and a
    // run that stopped short of the targets may have left the total: the
    // masses are brought to total n inside their boxes in every ending, so
    // that the weights sum to n and the clamping inside the cells keeps
    // every cell where it is.
    rescale_within_boxes(W.data(), s.cp.table.n_cells, p.n, s.cp.L.data(), s.cp.U.data());
    // The change against the initial weights needs them after the expansion:
    // those kept apart, else a copy of the array the expansion overwrites.
    std::vector<double> kept;
    const double* initial = p.initial_weights;
    if (!initial) {
        kept.assign(p.weights, p.weights + row_count(p));
        initial = kept.data();
    }
    expand_to_weights(p, s.cp, W.data(), &s.out);
    std::vector<double> masses;
    const double err = final_metrics(p, s.cp, s.rows, p.weights, &s.out, &masses);
    s.out.best_error = s.out.max_error;
    s.out.convergence_solver_objective = logit_objective(s, masses.data());
    // Change against the initial weights in units of the mean weight.
    double l1 = 0.0;
    const double scale = s.cp.mass_scale;
    for (int i = 0; i < row_count(p); ++i) l1 += std::fabs(p.weights[i] - initial[i] * scale);
    s.out.l1_weight_change = l1 / p.n;
    demote_missed_targets("logit", p, err, &s.out);
}

}  // namespace

solver_outcome logit_solve(const calib_problem& problem) {
    logit_state s(problem);
    start_linear_outcome(&s.out);
    if (!set_up(s)) return s.out;
    newton(s);
    finish(s);
    return std::move(s.out);
}

}  // namespace tlm
