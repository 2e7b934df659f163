// sinkhorn: cyclic scaling of the cell masses, margin after margin, with a
// capacity projection that brings the total mass back to n by one common
// factor when the boxes bind.
//
// The margin factors are computed on the unclamped masses and clamped
// afterwards (see scaling_model.h), so the capacity projection works on the
// unclamped masses too: it finds the common log-scale u with
// sum_c clip(Z_c e^u, L_c, U_c) = n by bisection. The ratio of a cell's
// unclamped mass to its clamped one is the capacity factor that biases later
// projections; it is carried in Z itself, so no separate per-cell state (or
// hysteresis on it) is needed and the end point does not depend on the path.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/cancel.h"
#include "base/logging.h"
#include "solvers/scaling/scaling.h"
#include "solvers/scaling/scaling_model.h"

namespace tlm {
namespace {

// Upper box of the projection: an infinite max_weight counts as 1e300.
inline double capacity_upper(const scaling_model& m, int c) {
    const double U = m.cp.U[static_cast<std::size_t>(c)];
    return std::isfinite(U) ? U : 1e300 * m.cp.table.n_per_cell[static_cast<std::size_t>(c)];
}

// Some unclamped mass lies outside its box by more than 1e-12.
bool leaves_boxes(const scaling_model& m, const double* Z) {
    for (int c = 0; c < m.M; ++c) {
        const std::size_t ci = static_cast<std::size_t>(c);
        if (Z[c] < m.cp.L[ci] - 1e-12 || Z[c] > m.cp.U[ci] + 1e-12) return true;
    }
    return false;
}

// Total of clip(Z e^u) minus n.
double capacity_gap(const scaling_model& m, const double* Zt, double u) {
    const double s = std::exp(u);
    double F = -m.N;
    for (int c = 0; c < m.M; ++c)
        F += std::min(capacity_upper(m, c),
                      std::max(m.cp.L[static_cast<std::size_t>(c)], Zt[c] * s));
    return F;
}

// The capacity projection. Returns false with the message in out when the
// boxes cannot hold the mass n or the scaling cannot be bracketed.
bool capacity_projection(const scaling_model& m, double* Z, double* X, std::vector<double>& Zt,
                         solver_outcome& out) {
    double SL = 0.0, SU = 0.0;
    for (int c = 0; c < m.M; ++c) {
        SL += m.cp.L[static_cast<std::size_t>(c)];
        SU += capacity_upper(m, c);
    }
    char buf[MESSAGE_SIZE];
    if (SL > m.N + 1e-9 || SU < m.N - 1e-9) {
        std::snprintf(buf, sizeof buf,
                      "sinkhorn: infeasible \xE2\x80\x94 cell capacity interval [%.6g, %.6g] "
                      "excludes target mass %.6g; loosen weight bounds",
                      SL, SU, m.N);
        copy_message(out.message, buf);
        return false;
    }
    // Masses already at the target total need no scaling (the margin steps
    // hold the total at n whenever the boxes let them).
    for (int c = 0; c < m.M; ++c) Zt[static_cast<std::size_t>(c)] = std::max(1e-300, Z[c]);
    if (std::fabs(capacity_gap(m, Zt.data(), 0.0)) <= 1e-13 * m.N) return true;
    double lo = INF, hi = -INF;
    for (int c = 0; c < m.M; ++c) {
        const std::size_t ci = static_cast<std::size_t>(c);
        const double lz = std::log(Zt[ci]);
        lo = std::min(lo, std::log(std::max(1e-300, m.cp.L[ci])) - lz);
        hi = std::max(hi, std::log(std::max(1e-300, capacity_upper(m, c))) - lz);
    }
    lo -= 1.0;
    hi += 1.0;
    bool bracketed = std::isfinite(lo) && std::isfinite(hi) && lo < hi;
    if (bracketed)
        bracketed = !(capacity_gap(m, Zt.data(), lo) > 0) && !(capacity_gap(m, Zt.data(), hi) < 0);
    if (!bracketed) {
        std::snprintf(buf, sizeof buf,
                      "sinkhorn: infeasible \xE2\x80\x94 capacity bisection failed to bracket "
                      "the scaling at target mass %.6g",
                      m.N);
        copy_message(out.message, buf);
        return false;
    }
    for (int it = 0; it < 80 && hi - lo >= 1e-12; ++it) {
        const double mid = 0.5 * (lo + hi);
        if (capacity_gap(m, Zt.data(), mid) < 0)
            lo = mid;
        else
            hi = mid;
    }
    const double s = std::exp(0.5 * (lo + hi));
    for (int c = 0; c < m.M; ++c) scale_cell(m, c, s, Z, X);
    return true;
}

void write_metrics(const metric_record& rec, solver_outcome& out) {
    out.max_error = rec[metric::max_err];
    out.mean_error = rec[metric::mean_err];
    out.kl = rec[metric::kl];
    out.chi2 = rec[metric::chi2];
    out.l1_weight_change = rec[metric::l1_weight];
    out.grake_norm = rec[metric::grake_norm];
}

// Metric record of X with metric::l1_weight against the previous check's masses.
metric_record check_metrics(const scaling_model& m, const std::vector<double>& X,
                            const std::vector<double>& X_prev) {
    const double W = sum_of(X.data(), m.M);
    metric_record rec{};
    if (W > 0) rec = scaling_metrics(m, X.data(), W);
    double change = 0.0;
    for (std::size_t c = 0; c < X.size(); ++c) change += std::fabs(X[c] - X_prev[c]);
    rec[metric::l1_weight] = change / m.N;
    return rec;
}

}  // namespace

solver_outcome sinkhorn_solve(const calib_problem& p) {
    solver_outcome out;
    out.convergence_rule = 0;
    out.convergence_solver_objective = INF;
    scaling_model m(p);
    if (scaling_setup(m, out) != 0) return out;

    const stopping_settings rules = stopping_settings_of(p);
    out.convergence_tol =
        p.pct_tol > 0 ? p.pct_tol : (p.absolute_tol > 0 ? p.absolute_tol : p.tol_abs);
    const int budget = p.inner_max_iter;

    std::vector<double> Z = m.cp.X_init;  // unclamped masses
    std::vector<double> X = Z;            // clamped masses (no initial clamp)
    std::vector<double> X_prev = Z;       // masses at the previous check
    std::vector<double> Zt(static_cast<std::size_t>(m.M));
    bool projecting = false;
    double prev = INF;
    double best_value = INF, best_objective = INF;
    int best_iter = -1;
    // Between checks an iteration whose margins came close to their targets
    // measures itself and may stop on the watched value alone: the errors
    // of the margins before their steps fall by about one ratio per
    // iteration, so the largest times that ratio estimates the error after it.
    const bool measurable = p.metric == metric::max_err || p.metric == metric::mean_err;
    const double value_only = measurable ? value_only_threshold(rules) : 0.0;
    double step_error_before = INF;

    for (int i = 1; i <= budget; ++i) {
        check_cancel(p);
        out.iterations = i;
        double step_error = 0.0;
        for (int k = 0; k < p.K; ++k) {
            project_margin(m, k, Z.data(), X.data());
            step_error = std::max(step_error, m.step_error);
        }
        if (projecting || leaves_boxes(m, Z.data())) {
            if (!capacity_projection(m, Z.data(), X.data(), Zt, out)) {
                out.status = CALIB_INFEASIBLE;
                write_metrics(check_metrics(m, X, X_prev), out);
                break;
            }
            projecting = true;
        }
        const double rate = std::isfinite(step_error_before) && step_error_before > 0
                                ? std::min(1.0, step_error / step_error_before)
                                : 1.0;
        step_error_before = step_error;
        const bool scheduled = is_check_point(i, budget);
        if (!scheduled && !(value_only > 0 && step_error * rate < value_only)) continue;
        const metric_record rec = check_metrics(m, X, X_prev);
        const double v = rec[static_cast<std::size_t>(p.metric)];
        if (!scheduled) {
            // Measured between checks: the run ends here when the value
            // alone meets the tolerance, else goes on as if unmeasured.
            double no_prev = INF;
            if (!stopping_rule_met(v, &no_prev, rules)) continue;
        }
        write_metrics(rec, out);
        X_prev = X;
        if (std::isfinite(v) && v < best_value) {
            best_value = v;
            best_iter = i;
            const double D = kl_objective(X.data(), m.cp.X_init.data(), m.M, p.n);
            best_objective = std::isfinite(D) ? D : 0.0;
        }
        if (stopping_rule_met(v, &prev, rules)) {
            out.status = CALIB_CONVERGED;
            out.convergence_metric = p.metric;
            out.convergence_rule = p.rule;
            out.convergence_tol = reported_tolerance(rules);
            out.convergence_iter = i;
            break;
        }
    }

    out.convergence_minimized_metric = p.metric;
    out.best_error = best_value;
    out.best_iter = best_iter;
    out.convergence_solver_objective = best_objective;
    // The caller's weights come from the last iterate, brought to total n
    // inside the boxes (a run that did not converge may miss it).
    total_inside_boxes(m, X.data());
    expand_to_weights(p, m.cp, X.data(), &out);
    return out;
}

}  // namespace tlm
