// The end of every ORIS run: status mapping, best-snapshot weights, final
// weights with their bound handling, the closing report and the trajectory.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// Factor that brings weights of sum S to total n. A sum that overflowed or
// vanished below 1e-100 (degenerate masses after a numerical breakdown) is
// first brought into range by dividing the weights by the largest of them, so
// that the weights still end up summing to n.
double factor_to_n(double* w, int n, double S) {
    if (std::isfinite(S) && S > 1e-100) return n / S;
    double big = 0.0;
    for (int i = 0; i < n; ++i)
        if (std::isfinite(w[i])) big = std::max(big, std::fabs(w[i]));
    if (!(big > 0) || (std::isfinite(S) && S <= 0)) return 1.0;
    double S2 = 0.0;
    for (int i = 0; i < n; ++i) S2 += (w[i] /= big);
    return std::isfinite(S2) && S2 > 1e-100 ? n / S2 : 1.0;
}

// Metric record of the final weights summed per cell; false when their total
// is not positive.
bool final_record(const oris_state& s, metric_record* rec) {
    if (s.M == 0) return false;
    const std::vector<double> sums = cell_masses(s.table, s.p.weights);
    double T = 0.0;
    for (double v : sums) T += v;
    if (!(T > 0)) return false;
    *rec = cell_metrics(s.p, s.table, sums.data(), T);
    return true;
}

// The ORIS log lines name 0, 1 and 2 and call every other code an error.
const char* oris_status_word(int status) {
    return status <= CALIB_INFEASIBLE ? status_word(status) : "error";
}

}  // namespace

std::string oris_infeasible_line(const std::vector<std::pair<int, int>>& cats) {
    char buf[256];
    int len = std::snprintf(buf, sizeof buf, "ORIS persistent infeasible cells: ");
    const std::size_t count = cats.size();
    for (std::size_t e = 0; e < count && len <= 223; ++e) {
        const int w = std::snprintf(buf + len, sizeof buf - static_cast<std::size_t>(len), "margin=%d cat=%d%s",
                                    cats[e].first + 1, cats[e].second + 1, e + 1 < count ? ", " : "");
        if (w < 0) break;
        len = std::min(len + w, static_cast<int>(sizeof buf) - 1);
    }
    return std::string(buf);
}

void oris_finish(oris_state& s) {
    const calib_problem& p = s.p;
    solver_outcome& out = s.out;
    const int n = p.n;
    double* w = p.weights;

    // A run that never formed projected masses (no iteration ran) leaves the
    // initial weights, rescaled to total n.
    if (!s.have_projection) s.X_proj = s.X_init;

    if (s.soft.active) oris_soft_final_projection(s);
    if (out.status == CALIB_NOCONV) out.status = s.best.iter >= 0 ? CALIB_BUDGET_EXHAUSTED : CALIB_STALLED;

    out.convergence_metric = p.metric;
    out.convergence_rule = p.rule;
    out.convergence_tol = s.abs_tol_flag ? p.absolute_tol : p.pct_tol;
    if (out.status != CALIB_CONVERGED) out.convergence_iter = -1;
    out.best_error = s.best.value;
    out.best_iter = s.best.iter;
    out.convergence_solver_objective = s.best.objective;
    out.convergence_minimized_metric = p.metric;

    const int* cell = s.table.obs_cell.data();

    // Weights of the best snapshot and final weights, formed in one pass over
    // the observations: each takes its cell's ratio of masses.
    out.weights.assign(n, 0.0);
    const bool have_best = s.best.iter >= 0 && static_cast<int>(s.best.ratios.size()) == s.M;
    std::vector<double> r(s.M, 0.0);
    for (int c = 0; c < s.M; ++c) r[c] = s.X_init[c] > 0 ? s.X_proj[c] / s.X_init[c] : 0.0;
    double* v = out.weights.data();
    double Sv = 0.0, Sw = 0.0;
    if (have_best) {
        const double* br = s.best.ratios.data();
        for (int i = 0; i < n; ++i) {
            const int c = cell[i];
            const double wi = w[i];
            v[i] = br[c] * wi;
            Sv += v[i];
            w[i] = wi * r[c];
            Sw += w[i];
        }
    } else {
        for (int i = 0; i < n; ++i) {
            w[i] *= r[cell[i]];
            Sw += w[i];
        }
    }
    const double fv = have_best ? factor_to_n(v, n, Sv) : 1.0;
    const double fw = factor_to_n(w, n, Sw);
    if (have_best && fv != 1.0)
        for (int i = 0; i < n; ++i) v[i] *= fv;

    if (p.bounds_mode == 0) {
        int violated = 0;
        for (int i = 0; i < n; ++i) {
            w[i] *= fw;
            if (w[i] > p.max_weight || w[i] < p.min_weight) ++violated;
        }
        out.n_bounds_violated = violated;
        out.n_bounds_clamped = 0;
    } else {
        // Clipping inside each cell with the clamped mass handed back to the
        // cell's free weights (the best-snapshot weights without counting).
        if (fw != 1.0)
            for (int i = 0; i < n; ++i) w[i] *= fw;
        if (have_best) apply_weight_bounds(v, n, p, s.table);
        out.n_bounds_clamped = apply_weight_bounds(w, n, p, s.table).n_bounds_clamped;
        out.n_bounds_violated = 0;
        double S = 0.0;
        for (int i = 0; i < n; ++i) S += w[i];
        if (std::isfinite(S) && S > 0 && std::fabs(n / S - 1.0) > 1e-15) {
            const double f = n / S;
            for (int i = 0; i < n; ++i) w[i] *= f;
        }
        for (int i = 0; i < n; ++i) w[i] = std::max(std::min(w[i], p.max_weight), p.min_weight);
    }

    if (p.accelerate) {
        metric_record rec{};
        if (final_record(s, &rec)) {
            out.max_error = rec[MAX_ERR];
            out.best_error = rec[p.metric];
        } else {
            double t_max = 0.0;
            for (int k = 0; k < p.K; ++k)
                for (int j = 0; j < p.cat_counts[k]; ++j) t_max = std::max(t_max, p.targets[k][j]);
            out.max_error = out.best_error = t_max;
        }
    }

    // A stopping rule that fired on a plateau far from the targets (the bounds
    // bind, or extrapolation settled on the unprojected point) is no success:
    // the same 0.01 guard raking applies to rule-only acceptance. Clipped
    // weights under bounds_mode 1 get their stricter test below.
    if (out.status == CALIB_CONVERGED && p.bounds_mode != 1 && std::isfinite(out.max_error) &&
        out.max_error > 0.01) {
        out.status = CALIB_STALLED;
        out.convergence_iter = -1;
    }

    if (out.status != CALIB_CONVERGED && (p.metric == MAX_ERR || p.metric == MEAN_ERR) &&
        p.pct_tol > 0 && out.max_error > 10 * p.pct_tol && p.log_fn) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "PCT convergence stall: pct_change < %.3g but max_error=%.3g (%.0fx pct_tol). "
                      "Possible contradictory or infeasible targets.",
                      p.pct_tol, out.max_error, out.max_error / p.pct_tol);
        p.log_fn(buf, p.log_user_data);
    }

    if (!s.empty_categories.empty() &&
        (out.status == CALIB_CONVERGED || out.status == CALIB_NOCONV ||
         out.status == CALIB_BUDGET_EXHAUSTED || out.status == CALIB_STALLED))
        out.status = CALIB_INFEASIBLE;

    if (p.bounds_mode == 1) {
        metric_record rec{};
        if (final_record(s, &rec) && out.status == CALIB_CONVERGED && std::isfinite(rec[MAX_ERR]) &&
            rec[MAX_ERR] > p.tol_abs) {
            out.status = CALIB_STALLED;
            out.convergence_iter = -1;
        }
    }

    if (p.verbose > 0) {
        calib_logf(p, 256, "ORIS %s in %d iters, errRp=%.3e", oris_status_word(out.status), out.iterations,
                   out.max_error);
        if (!s.empty_categories.empty()) calib_log(p, oris_infeasible_line(s.empty_categories).c_str());
    }

    const oris_sor& sor = s.sor;
    out.sor_min_omega = sor.min_omega;
    out.sor_omega_mean = sor.estimate_count > 0 ? sor.estimate_sum / sor.estimate_count : 1.0;
    out.sor_n_damped = sor.n_damped;
    out.sor_any_latched = sor.latch ? 1 : 0;
    out.sor_n_pinned_fb = sor.n_pinned_fb;
    out.sor_n_warmup_fb = sor.n_warmup_fb;
    out.sor_n_conv_fb = sor.n_conv_fb;
    out.sor_n_resid_grew = sor.n_resid_grew;
    out.sor_n_monotone_cd = sor.n_monotone_cd;

    write_trajectory(s.recorded);
}

}  // namespace tlm
