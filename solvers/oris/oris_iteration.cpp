// The main ORIS iteration of one homotopy level: starvation damping, margin
// order, the rebuild and bound projection of the cell masses, and the
// safeguards of both representations (log-factor overflow stop, T1.B
// renormalisation, linear overflow trip).
#include <algorithm>
#include <cmath>

#include "base/cancel.h"
#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

double iteration_alpha(const oris_state& s) {
    if (s.force_damping == oris_force::on) return 0.5;
    if (s.force_damping == oris_force::off || s.S == 0) return 1.0;
    int m = 0;
    for (int v : s.starve) m = std::max(m, v);
    return oris_damping(m, s.g);
}

// Unprojected log-path masses X_init * e^Lambda, exponent clamped to +-700.
void log_masses(oris_state& s) {
    for (int c = 0; c < s.M; ++c) {
        if (s.X_init[c] > 0) {
            const double l = s.logX_init[c] + s.Lambda[c];
            s.X[c] = std::exp(std::min(700.0, std::max(-700.0, l)));
        } else {
            s.X[c] = 0.0;
        }
    }
}

// Updates one margin (next: the margin updated right after it, or -1); true
// on a linear trip.
bool update_margin(oris_state& s, int k, int next = -1) {
    const int exact = oris_missing_step(s, k);
    if (exact != 0) {
        s.step_error = INF;  // the exact step measures no error before it
        return exact == 2;
    }
    if (!s.log_path) return oris_update_linear(s, k, next);
    oris_update_log(s, k);
    return false;
}

const double* current_masses(oris_state& s, double* T) {
    if (s.log_path) log_masses(s);
    const double* Y = s.log_path ? s.X.data() : s.X_lin.data();
    double sum = 0.0;
    for (int c = 0; c < s.M; ++c) sum += Y[c];
    *T = sum;
    return Y;
}

// Margin updates in round-robin or greedy order. Returns true on a linear trip.
bool margin_updates(oris_state& s) {
    const int K = s.K;
    if (!s.p.greedy_scheduler) {
        for (int k = 0; k < K; ++k)
            if (update_margin(s, k, k + 1 < K ? k + 1 : -1)) return true;
        return false;
    }
    s.step_error = INF;  // the greedy order may leave margins out
    double T = 0.0;
    const double* Y = current_masses(s, &T);
    std::vector<double>& e = s.margin_error;
    double E0 = 0.0;
    for (int k = 0; k < K; ++k) E0 += (e[k] = oris_margin_error(s, k, Y, T));
    for (int made = 0; made < K;) {
        int worst = 0;
        for (int k = 1; k < K; ++k)
            if (e[k] > e[worst]) worst = k;
        if (update_margin(s, worst)) return true;
        ++s.out.greedy_sweeps_taken;
        ++made;
        Y = current_masses(s, &T);
        e[worst] = oris_margin_error(s, worst, Y, T);
        double sum = 0.0;
        for (int k = 0; k < K; ++k) sum += e[k];
        if (sum < s.p.greedy_stop_fraction * E0) break;
    }
    return false;
}

// Bound projection of one cell from its unprojected mass x > 0.
double project_cell(oris_state& s, int c, double x, bool* hard) {
    if (s.soft.active) {
        *hard = false;
        return oris_soft_project(s, c, x);
    }
    *hard = true;
    return std::min(s.U[c], std::max(s.L[c], x));
}

void mark_bound(oris_state& s, int c, double Xp) {
    s.at_bound[c] = (Xp >= 0.999999999 * s.U[c] || Xp <= 1.000000001 * s.L[c]) ? 1 : 0;
}

// Log path: rebuild the masses from the log factors and project them. Returns
// false on the log-factor overflow stop.
bool project_log(oris_state& s) {
    const calib_problem& p = s.p;
    const int M = s.M;
    double max_l = -INF;
    bool overflow = false;
    for (int c = 0; c < M; ++c) {
        if (!(s.X_init[c] > 0)) continue;
        const double l = s.logX_init[c] + s.Lambda[c];
        max_l = std::max(max_l, l);
        if (l > 700 && s.U[c] >= 1e299) overflow = true;
    }
    if (overflow) {
        s.out.status = CALIB_NOCONV;
        s.out.max_error = INF;
        s.overflow_stop = true;
        if (p.verbose > 1)
            calib_logf(
                p, 256,
                "ORIS: log-factor overflow (max_log_X_tilde=%.1f > 700) indicates "
                "ill-conditioning; try looser max_weight or tighter tol_abs, or method=raking.",
                max_l);
        return false;
    }
    log_masses(s);
    int n_cap = 0;
    for (int c = 0; c < M; ++c) {
        const double x = s.X[c];
        double Xp;
        bool hard = true;
        if (x > 0)
            Xp = project_cell(s, c, x, &hard);
        else
            Xp = std::min(s.U[c], std::max(s.L[c], x));
        s.X_proj[c] = Xp;
        const double r = x > 0 ? Xp / x : 1.0;
        s.rho[c] = r;
        s.log_rho[c] = r > 0 ? std::log(r) : ORIS_LOG_TINY;
        if (hard) mark_bound(s, c, Xp);
        if (r != 1.0) ++n_cap;
    }
    s.n_cap_active = n_cap;
    s.have_projection = true;
    return true;
}

// T1.B: shifts every log factor down so that the largest unprojected cell
// mass stays below sqrt(F_cap); shares do not change.
void renormalise(oris_state& s) {
    const calib_problem& p = s.p;
    if (!(s.max_log_X_tilde >= s.log_sqrt_F_cap)) return;
    const double shift = s.max_log_X_tilde - s.log_sqrt_F_cap;
    const double lf = -shift / s.K;
    for (int k = 0; k < s.K; ++k) {
        for (int q = s.off[k]; q < s.off[k + 1]; ++q) s.lambda[q] += lf;
        if (p.verbose > 1)
            calib_logf(p, 128, "T1B lf_correction[%d]=%.6f iter=%d", k, lf, s.out.iterations);
    }
    for (int q = 0; q < s.S; ++q) s.F[q] = std::exp(s.lambda[q]);
    const double cell_shift = s.K * lf;
    const double factor = std::exp(cell_shift);
    for (int c = 0; c < s.M; ++c) {
        s.Lambda[c] += cell_shift;
        s.X_lin[c] *= factor;
    }
    s.max_log_X_tilde = ORIS_NO_LOG_MAX;
    oris_soft_zero_duals(s);
    if (p.verbose > 1) calib_logf(p, 128, "ORIS T1.B renorm shift=%.2e", shift);
}

// Linear path: renormalise and project. Returns false on the overflow trip.
bool project_linear(oris_state& s) {
    renormalise(s);
    int n_cap = 0;
    int projected = 0;
    for (int c = 0; c < s.M; ++c) {
        if (s.X_init[c] > 0 && s.rho[c] > 0) {
            const double u = s.X_lin[c] / s.rho[c];
            if (!std::isfinite(u) || u > s.F_cap) {
                s.n_cap_active = n_cap;
                return false;
            }
            if (u > 0) {
                bool hard = true;
                const double Xp = project_cell(s, c, u, &hard);
                s.X_proj[c] = Xp;
                s.rho[c] = Xp / u;
                s.X_lin[c] = Xp;
                if (hard) mark_bound(s, c, Xp);
                if (hard ? u != Xp : s.rho[c] != 1.0) ++n_cap;
                ++projected;
                continue;
            }
        }
        s.X_proj[c] = 0.0;
        s.X_lin[c] = 0.0;
        s.rho[c] = 1.0;
    }
    s.n_cap_active = n_cap;
    s.out.n_cells_active = projected;
    s.have_projection = true;
    return true;
}

// After a linear overflow trip: all factors back to 1 in log space.
void linear_overflow_trip(oris_state& s) {
    std::fill(s.X_lin.begin(), s.X_lin.end(), 0.0);
    std::fill(s.X_proj.begin(), s.X_proj.end(), 0.0);
    oris_log_arrays(s);
    std::fill(s.lambda.begin(), s.lambda.end(), 0.0);
    std::fill(s.Lambda.begin(), s.Lambda.end(), 0.0);
    oris_soft_zero_duals(s);
    std::fill(s.rho.begin(), s.rho.end(), 1.0);
    std::fill(s.F.begin(), s.F.end(), 1.0);
    std::fill(s.starve.begin(), s.starve.end(), 0);
    s.max_log_X_tilde = ORIS_NO_LOG_MAX;
    s.out.n_cells_active = 0;
    s.X_prev = s.X_proj;
    s.have_projection = false;
    s.log_path = true;
    s.linear_abandoned = true;
    calib_log(s.p, "ORIS: linear-space overflow trip; fallback to log-space.");
}

}  // namespace

double oris_damping(int max_starvation, double g) {
    if (max_starvation <= 0) return 1.0;
    return 1.0 / (std::min(max_starvation, 5) * g + 1.0);
}

// The run's iteration count decides the first and every tenth check; the
// level's counter i its last (the level ends at the run count iterations - i
// + budget).
bool oris_is_check(int iterations, int i, int budget) {
    return is_check_point(iterations, iterations - i + budget);
}

void oris_run_level(oris_state& s) {
    const int B = s.lv.budget;
    const bool last = s.level == s.levels - 1;
    int i = 1;
    while (i <= B) {
        check_cancel(s.p);
        s.out.iterations = i + s.iter_base;
        s.alpha = iteration_alpha(s);
        s.out.min_alpha_seen = std::min(s.out.min_alpha_seen, s.alpha);
        s.step_error = 0.0;
        if (margin_updates(s)) {
            oris_reset_to_log(s);
            i = 1;
            continue;
        }
        if (s.log_path) {
            if (!project_log(s)) return;
        } else if (!project_linear(s)) {
            linear_overflow_trip(s);
            ++i;
            continue;
        }
        if (s.soft.active) oris_soft_penalty_growth(s);
        s.out.final_alpha = s.alpha;
        const bool check = oris_is_check(s.out.iterations, i, B);
        if (check || last) {
            bool converged = false;
            if (check ? oris_check(s, i, &converged) : oris_measure(s, i, &converged)) {
                if (converged && last) {
                    s.out.convergence_iter = s.out.iterations;
                    s.out.status = s.empty_categories.empty() ? CALIB_CONVERGED : CALIB_INFEASIBLE;
                }
                return;
            }
        }
        ++i;
    }
}

}  // namespace tlm
