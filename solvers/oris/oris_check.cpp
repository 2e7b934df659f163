// Convergence check of the main ORIS iteration: errors of the projected
// masses fitted into their boxes at total n, the watched value, best snapshot
// and check bookkeeping, SOR adaptation, metric record, trajectory, progress
// lines and stopping rules.
#include <algorithm>
#include <cmath>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// Dividing a natural logarithm by this gives the base-ten logarithm printed in progress_lines.
constexpr double LN10 = 2.302585092994046;

// errRp, per-margin errors and the marginal KL of the projected masses.
double projected_errors(oris_state& s, const double* X, double T, double* margin_error,
                        double* marginal_kl) {
    const calib_problem& p = s.p;
    *marginal_kl = 0.0;
    if (!(T > 0) || !std::isfinite(T)) {
        std::fill(margin_error, margin_error + s.K, INF);
        return INF;
    }
    double err = 0.0;
    double* tot = s.totals.data();
    for (int k = 0; k < s.K; ++k) {
        const int C = p.cat_counts[k];
        for (int j = 0; j < C; ++j) tot[j] = 0.0;
        double missing = 0.0;
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = 0; c < s.M; ++c) {
                const int j = codes[c];
                if (j < C)
                    tot[j] += X[c];
                else
                    missing += X[c];
            }
        });
        const double V = oris_valid_total(tot, C, missing, T);
        double e_k = 0.0;
        for (int j = 0; j < C; ++j) {
            const double t = p.targets[k][j];
            const double share = V > 0 ? tot[j] / V : 0.0;
            raise_max(e_k, std::fabs(share - t));
            if (t > 1e-300 && share > 1e-300) *marginal_kl += t * std::log(t / share);
        }
        margin_error[k] = e_k;
        raise_max(err, e_k);
    }
    return err;
}

// Called only for a finite value strictly below the best one, so a tie keeps the earlier snapshot.
void record_best(oris_state& s, double v) {
    s.best.value = v;
    s.best.objective = kl_objective(s.X_proj.data(), s.X_init.data(), s.M, s.p.n);
    s.best.iter = s.out.iterations;
    std::vector<double>().swap(s.best.ratios);  // never two snapshots at once
    s.best.ratios = cell_ratios(s.cells, s.X_proj.data());
}

void progress_lines(oris_state& s, double errRp) {
    const calib_problem& p = s.p;
    if (p.verbose <= 0) return;
    calib_logf(p, 256, "ORIS iter %d: errRp=%.3e", s.out.iterations, errRp);
    if (p.verbose <= 1) return;
    calib_logf(p, 256, "  n_cap_active=%d", s.n_cap_active);
    for (int k = 0; k < s.K; ++k) {
        double lo = INF, hi = -INF;
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            const double v = s.lambda[s.off[k] + j];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        calib_logf(p, 256, "  margin=%d: log10(f) range [%.2f, %.2f]", k + 1, lo / LN10, hi / LN10);
    }
}

// Stopping rules of the main iteration on the watched value v.
bool rules_met(oris_state& s, double v) {
    const calib_problem& p = s.p;
    const double pct = p.pct_tol;
    const double a = p.absolute_tol;
    const bool A = a > 0 && v < a;
    bool R = false;
    if (pct > 0 && std::isfinite(v)) {
        R = rule_test_passes(v, s.rule_ref, p.rule, pct);
        if (!R) s.rule_ref = v;
    }
    if (R) {
        if (a <= 0) return true;
        if (A) {
            s.abs_tol_flag = true;
            return true;
        }
        return p.stop_when == stop_when::any;
    }
    if (a > 0 && A && p.stop_when != stop_when::all) {
        s.abs_tol_flag = true;
        return true;
    }
    return false;
}

// Whether the stopping rules accept the watched value v without a previous
// check to compare with: where this holds, rules_met accepts v whatever its
// reference. Of the rule tests only the threshold stands alone; the floor of
// the improvement test (1e-15) is at the level of roundings, where the first
// iteration under it is an accident of them, and stays on the checks.
bool accepts_alone(const calib_problem& p, double v) {
    const double a = p.absolute_tol;
    const bool A = a > 0 && v < a;
    const bool R = p.pct_tol > 0 && p.rule == rule::threshold && v < p.pct_tol;
    if (R) return a <= 0 || A || p.stop_when == stop_when::any;
    return A && p.stop_when != stop_when::all;
}

}  // namespace

void oris_raise_step_error(oris_state& s, int k, const double* mass) {
    const int C = s.p.cat_counts[k];
    const double* t = s.p.targets[k];
    double V = 0.0;
    for (int j = 0; j < C; ++j) V += mass[j];
    if (!(V > 0) || !std::isfinite(V)) {
        s.step_error = INF;
        return;
    }
    for (int j = 0; j < C; ++j) raise_max(s.step_error, std::fabs(mass[j] / V - t[j]));
}

bool oris_measure(oris_state& s, int i, bool* converged) {
    const calib_problem& p = s.p;
    if (p.metric != metric::max_err || !accepts_alone(p, s.step_error)) return false;
    std::vector<double> measured = s.X_proj;  // the check fits X_proj itself
    double* X = measured.data();
    oris_fit_masses(s, X);
    double T = 0.0;
    for (int c = 0; c < s.M; ++c) T += X[c];
    std::vector<double> errors(static_cast<std::size_t>(s.K), 0.0);
    double marginal_kl = 0.0;
    const double errRp = projected_errors(s, X, T, errors.data(), &marginal_kl);
    if (!accepts_alone(p, errRp)) return false;
    return oris_check(s, i, converged);
}

bool oris_check(oris_state& s, int i, bool* converged) {
    const calib_problem& p = s.p;
    const int M = s.M;
    // The masses the run would return: every check measures those.
    oris_fit_masses(s, s.X_proj.data());
    double T = 0.0;
    for (int c = 0; c < M; ++c) T += s.X_proj[c];
    const bool positive = T > 0 && std::isfinite(T);
    double marginal_kl = 0.0;
    const double errRp =
        projected_errors(s, s.X_proj.data(), T, s.margin_error.data(), &marginal_kl);
    s.out.max_error = errRp;

    double d = 0.0;
    for (int c = 0; c < M; ++c) d += std::fabs(s.X_proj[c] - s.X_prev[c]);
    if (s.W > 0) d /= s.W;

    const int metric = p.metric;
    const bool full_record = metric != metric::max_err || i == s.lv.budget;
    metric_record rec{};
    if (full_record && positive) rec = cell_metrics(p, s.table, s.X_proj.data(), T);
    double v = errRp;
    if (metric == metric::marginal_kl)
        v = marginal_kl;
    else if (metric == metric::l1_weight)
        v = d;
    else if (metric != metric::max_err)
        v = positive ? rec[metric] : INF;

    const bool book = !(metric >= 1 && metric <= 5 && !positive);
    if (book) {
        if (s.out.iterations == 1 && s.out.metric_first_check == INF) s.out.metric_first_check = v;
        if (std::isfinite(s.prev_check_value)) {
            s.out.metric_prev_check = s.prev_check_value;
            s.out.prev_check_iter = s.prev_check_iteration;
        }
        if (std::isfinite(v) && v < s.best.value) record_best(s, v);
        s.prev_check_value = v;
        s.prev_check_iteration = s.out.iterations;
    }

    if (p.sor_enabled && s.out.iterations >= p.sor_burnin && s.sor.auto_active && T > 0)
        oris_sor_adapt(s.sor, p, s.margin_error.data(), s.X_proj.data(), s.at_bound.data(), M);

    if (full_record) {
        s.out.mean_error = rec[metric::mean_err];
        s.out.kl = rec[metric::kl];
        s.out.chi2 = rec[metric::chi2];
        s.out.grake_norm = rec[metric::grake_norm];
    } else {
        s.out.mean_error = s.out.kl = s.out.chi2 = s.out.grake_norm = 0.0;
    }
    s.out.l1_weight_change = d;
    s.X_prev = s.X_proj;

    oris_record_trajectory(s, s.out.iterations, errRp);
    progress_lines(s, errRp);

    *converged = rules_met(s, v);
    if (*converged) return true;
    return s.level < s.levels - 1 && errRp < s.lv.tau;
}

}  // namespace tlm
