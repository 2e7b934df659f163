// The end of every ORIS run: status mapping, best-snapshot weights, final
// weights with their bound handling, the closing report and the trajectory.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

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

// Factor of its initial mass below which a cell of a zero-target category
// counts as weighted out.
constexpr double ZERO_RATIO = 1e-12;
// Cells in a category whose target is 0 (the category is weighted out) that
// may reach 0 and that the iteration drove there get exactly 0: the log path
// leaves them at a mass near the smallest double, which no share can tell
// from 0 but a weight can.
void zero_weighted_out_cells(oris_state& s) {
    const calib_problem& p = s.p;
    for (int k = 0; k < p.K; ++k) {
        const int C = p.cat_counts[k];
        const double* t = p.targets[k];
        bool any = false;
        for (int j = 0; j < C; ++j) any = any || t[j] == 0.0;
        if (!any) continue;
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = 0; c < s.M; ++c) {
                const int j = codes[c];
                if (j < C && t[j] == 0.0 && !(s.L[c] > 0) &&
                    s.X_proj[c] <= ZERO_RATIO * s.X_init[c])
                    s.X_proj[c] = 0.0;
            }
        });
    }
}

// The projected masses brought into the boxes of the last level at total n
// (oris_fit_masses). The checks measured them so already; a run that ended
// between checks, or whose last check came before the weighted-out cells went
// to 0, has its error measured again on the masses handed on.
void fit_final_masses(oris_state& s) {
    if (!oris_fit_masses(s, s.X_proj.data())) return;
    double T = 0.0;
    for (int c = 0; c < s.M; ++c) T += s.X_proj[c];
    s.out.max_error = cell_metrics(s.p, s.table, s.X_proj.data(), T)[metric::max_err];
}

// The iteration's per-cell arrays are not read past the final projection:
// they go before the weights are expanded.
void release_work_arrays(oris_state& s) {
    for (std::vector<double>* v : {&s.logX_init, &s.U, &s.Lambda, &s.X_lin, &s.X, &s.rho, &s.log_rho,
                                   &s.X_prev, &s.sor.R, &s.soft.dual, &s.unprojected})
        std::vector<double>().swap(*v);
    std::vector<std::vector<std::vector<int>>>().swap(s.category_cells);
    std::vector<std::vector<std::vector<std::uint32_t>>>().swap(s.breakpoint_orders);
    std::vector<char>().swap(s.at_bound);
    for (std::vector<int>& cells : s.slot_cells) std::vector<int>().swap(cells);
}

}  // namespace

std::string oris_infeasible_line(const std::vector<std::pair<int, int>>& cats) {
    char buf[256];
    int len = std::snprintf(buf, sizeof buf, "ORIS persistent infeasible cells: ");
    const std::size_t count = cats.size();
    for (std::size_t e = 0; e < count && len <= 223; ++e) {
        const int w = std::snprintf(buf + len, sizeof buf - static_cast<std::size_t>(len),
                                    "margin=%d cat=%d%s", cats[e].first + 1, cats[e].second + 1,
                                    e + 1 < count ? ", " : "");
        if (w < 0) break;
        len = std::min(len + w, static_cast<int>(sizeof buf) - 1);
    }
    return std::string(buf);
}

void oris_finish(oris_state& s) {
    const calib_problem& p = s.p;
    solver_outcome& out = s.out;
    const int n = row_count(p);
    double* w = p.weights;

    // A run that never formed projected masses (no iteration ran) leaves the
    // initial weights, rescaled to total n.
    if (!s.have_projection) s.X_proj = s.X_init;

    if (s.soft.active) oris_soft_final_projection(s);
    if (s.have_projection) {
        zero_weighted_out_cells(s);
        fit_final_masses(s);
    }
    release_work_arrays(s);
    if (out.status == CALIB_NOCONV)
        out.status = s.best.iter >= 0 ? CALIB_BUDGET_EXHAUSTED : CALIB_STALLED;

    out.convergence_metric = p.metric;
    out.convergence_rule = p.rule;
    out.convergence_tol = s.abs_tol_flag ? p.absolute_tol : p.pct_tol;
    if (out.status != CALIB_CONVERGED) out.convergence_iter = -1;
    out.best_error = s.best.value;
    out.best_iter = s.best.iter;
    out.convergence_solver_objective = s.best.objective;
    out.convergence_minimized_metric = p.metric;

    // Asked for the best snapshot: its weights (n zeros without one), from
    // the input weights, in place of the final ones; with bounds_mode != 0
    // clipped inside their cells, uncounted.
    if (p.best_snapshot_weights) {
        if (s.best.iter >= 0 && static_cast<int>(s.best.ratios.size()) == s.M) {
            expand_by_ratios(p, s.cells, s.best.ratios.data(), initial_weights_of(p), w, nullptr);
        } else {
            std::fill(w, w + n, 0.0);
            if (p.weights_written) *p.weights_written = true;
        }
    }
    std::vector<double>().swap(s.best.ratios);

    // Final weights in place, with the bound counts of bounds_mode.
    if (!p.best_snapshot_weights) expand_to_weights(p, s.cells, s.X_proj.data(), &out);
    if (p.bounds_mode != 0 && !p.best_snapshot_weights) {
        // Cells whose bounds could not hold their total leave the sum off n:
        // restore it without pushing a weight past a bound (not counted).
        double S = 0.0;
        for (int i = 0; i < n; ++i) S += w[i];
        if (std::isfinite(S) && S > 0 && std::fabs(p.n / S - 1.0) > 1e-15) {
            if (p.given_cells)
                rescale_within_boxes(w, n, p.n, s.cells.L.data(), s.cells.U.data());
            else if (p.bounds_on == BOUNDS_ON_INITIAL)
                rescale_within_row_bounds(w, p);
            else
                rescale_within_bounds(w, n, p.min_weight, p.max_weight);
        }
    }

    if (p.accelerate) {
        metric_record rec{};
        if (final_record(s, &rec)) {
            out.max_error = rec[metric::max_err];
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

    if (out.status != CALIB_CONVERGED &&
        (p.metric == metric::max_err || p.metric == metric::mean_err) && p.pct_tol > 0 &&
        out.max_error > 10 * p.pct_tol && p.log_fn) {
        char buf[256];
        std::snprintf(
            buf, sizeof buf,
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
        if (final_record(s, &rec) && out.status == CALIB_CONVERGED &&
            std::isfinite(rec[metric::max_err]) && rec[metric::max_err] > p.tol_abs) {
            out.status = CALIB_STALLED;
            out.convergence_iter = -1;
        }
    }

    if (p.verbose > 0) {
        calib_logf(p, 256, "ORIS %s in %d iters, errRp=%.3e", oris_status_word(out.status),
                   out.iterations, out.max_error);
        if (!s.empty_categories.empty())
            calib_log(p, oris_infeasible_line(s.empty_categories).c_str());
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
