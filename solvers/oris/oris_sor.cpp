// Adaptation of the per-margin over-relaxation factors: the per-margin rule
// of modes 0 and 1, the global estimate of mode 2 with its fallbacks,
// cool-downs and latch, and the error-ratio rule of the SRAA-m iteration.
#include <algorithm>
#include <cmath>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

void set_all(oris_sor& sor, double v) { std::fill(sor.omega.begin(), sor.omega.end(), v); }

// Called where a factor is lowered or estimated; the plain resets to 1.0 skip it, since min_omega
// starts at 1.0 and only falls.
void fold(oris_sor& sor, double v) { sor.min_omega = std::min(sor.min_omega, v); }

void damp_all(oris_sor& sor, const calib_problem& p) {
    for (double& w : sor.omega) {
        w = std::max(0.7 * w, p.sor_omega_min);
        fold(sor, w);
    }
}

// Mode 2: one global step from the squared change of the free cells.
void global_step(oris_sor& sor, const calib_problem& p, const double* X_proj, const char* at_bound,
                 int M) {
    int N_F = 0;
    double m = 0.0, s = 0.0;
    for (int c = 0; c < M; ++c) {
        // Cells at a bound are left out of s and m, yet save() copies all M masses, so a cell that
        // comes free later still has a previous value to compare with.
        if (at_bound[c]) continue;
        ++N_F;
        m += X_proj[c];
        const double d = X_proj[c] - sor.R[c];
        s += d * d;
    }
    auto save = [&]() {
        std::copy(X_proj, X_proj + M, sor.R.begin());
        sor.s_prev = s;
    };
    // Tested before the other branches because some of them clear latch; a latched run therefore
    // stays at factor 1.
    if (N_F == 0 || sor.latch) {
        set_all(sor, 1.0);
        ++sor.n_pinned_fb;
        save();
        sor.rho_prev = -1.0;
        return;
    }
    if (sor.countdown > 0) {
        set_all(sor, 1.0);
        --sor.countdown;
        ++sor.n_monotone_cd;
        save();
        sor.latch = false;
        sor.rho_prev = -1.0;
        return;
    }
    // R holds no earlier masses yet, so s is not a change. Storing INF makes the next ratio 0,
    // hence rho 0 and a factor of 1 (unless sor_omega_min is larger).
    if (!sor.have_previous) {
        set_all(sor, 1.0);
        ++sor.n_warmup_fb;
        std::copy(X_proj, X_proj + M, sor.R.begin());
        sor.s_prev = INF;
        sor.rho_prev = -1.0;
        sor.latch = false;
        sor.have_previous = true;
        return;
    }
    // Keeps the ratio below from dividing by a vanished change or using a non-finite one.
    if (!std::isfinite(s) || sor.s_prev < 1e-12 || m < 1e-100) {
        set_all(sor, 1.0);
        ++sor.n_conv_fb;
        save();
        sor.latch = false;
        sor.rho_prev = -1.0;
        return;
    }
    // The first growth after an estimate only damps the factors. Clearing decreased sends a second
    // growth in a row to the branch below.
    if (s >= sor.s_prev && sor.decreased) {
        damp_all(sor, p);
        save();
        sor.decreased = false;
        sor.rho_prev = -1.0;
        return;
    }
    if (s / sor.s_prev >= 1.0) {
        ++sor.growth;
        ++sor.n_resid_grew;
        set_all(sor, 1.0);
        // The third counted growth without a new estimate starts five steps at factor 1; the third
        // such cool-down sets the latch for good.
        if (sor.growth > 2) {
            ++sor.cooldowns;
            ++sor.n_monotone_cd;
            sor.growth = 0;
            sor.countdown = 5;
            if (sor.cooldowns > 2) sor.latch = true;
        }
        save();
        sor.decreased = false;
        sor.rho_prev = -1.0;
        return;
    }
    // The tenth root turns the ratio of squared changes of two checks ten
    // iterations apart into a per-iteration ratio; 2 / (1 + sqrt(1 - rho)) is
    // the classical optimal over-relaxation factor for it.
    const double rho_hat = std::min(0.999999999, std::max(0.0, std::pow(s / sor.s_prev, 0.1)));
    const double rho = sor.rho_prev >= 0 ? 0.2 * rho_hat + 0.8 * sor.rho_prev : rho_hat;
    const double v = std::max(p.sor_omega_min, std::min(1.8, 2.0 / (1.0 + std::sqrt(1.0 - rho))));
    set_all(sor, v);
    sor.growth = 0;
    ++sor.estimate_count;
    sor.estimate_sum += v;
    fold(sor, v);
    save();
    sor.decreased = true;
    sor.rho_prev = rho;
}

}  // namespace

void oris_sor_adapt(oris_sor& sor, const calib_problem& p, const double* e, const double* X_proj,
                    const char* at_bound, int M) {
    const int mode = p.sor_omega_mode_id;
    const int K = static_cast<int>(sor.omega.size());
    // Mode 2 also passes through here to keep prev_error and improved current, but its factors are
    // left to global_step.
    for (int k = 0; k < K; ++k) {
        double& w = sor.omega[k];
        if (e[k] < sor.prev_error[k]) {
            if (mode == 0)
                w = std::min(1.05 * w, p.sor_omega_max);
            else if (mode == 1)
                w = p.sor_omega_max;
            sor.improved[k] = 1;
        } else {
            // Damps once per run of failures: in mode 0, within the limits, 1.0 grows to 1.05, the
            // next rise cuts it to 0.735, and further rises leave it there.
            if (sor.improved[k] && (mode == 0 || mode == 1)) {
                w = std::max(0.7 * w, p.sor_omega_min);
                ++sor.n_damped;
            }
            sor.improved[k] = 0;
        }
        sor.prev_error[k] = e[k];
        if (mode == 0 || mode == 1) fold(sor, w);
    }
    if (mode == 2) global_step(sor, p, X_proj, at_bound, M);
}

void oris_sraa_relax(oris_sor& sor, const calib_problem& p, double e) {
    if (sor.omega.empty()) return;
    const int mode = p.sor_omega_mode_id;
    // One error drives all margins, so entry 0 of prev_error and improved serves for the whole
    // sweep.
    double& e_prev = sor.prev_error[0];
    if (e < e_prev) {
        if (mode == 2) {
            const double r = e / e_prev;
            // The initial INF gives no usable ratio, so the factors go to 1.99 until an estimate
            // exists. A first ratio of 0.9 gives 0.81 squared and a factor of about 1.39.
            if (e_prev > 0 && e > 0 && std::isfinite(e_prev) && r < 1) {
                const double r2 = r * r;
                sor.rho2_prev = sor.rho2_prev < 0 ? r2 : 0.2 * r2 + 0.8 * sor.rho2_prev;
                const double v = 2.0 / (1.0 + std::sqrt(1.0 - sor.rho2_prev));
                set_all(sor, std::max(p.sor_omega_min, std::min(1.99, v)));
            } else if (sor.rho2_prev < 0) {
                set_all(sor, 1.99);
            }
        } else if (mode == 1) {
            set_all(sor, p.sor_omega_max);
        } else if (mode == 0) {
            for (double& w : sor.omega) w = std::min(1.05 * w, p.sor_omega_max);
        }
        sor.improved[0] = 1;
    } else {
        if (sor.improved[0]) {
            damp_all(sor, p);
            ++sor.n_damped;
        }
        sor.improved[0] = 0;
    }
    e_prev = e;
}

}  // namespace tlm
