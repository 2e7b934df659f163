// Soft cell capacities of oris_soft: the augmented-Lagrangian pull of each
// cell towards its box after every sweep (one dual value per cell), the
// doubling of the penalty while the bound violation stays large, and the hard
// projection onto the boxes with the rescaling to total n at the end of the run.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

double clamp_to(double v, double lo, double hi) { return std::min(hi, std::max(lo, v)); }

}  // namespace

void oris_soft_setup(oris_state& s) {
    const calib_problem& p = s.p;
    oris_soft& soft = s.soft;
    soft = oris_soft{};
    soft.active = p.soft_capacity && p.capacity_penalty > 0;
    if (!soft.active) return;
    soft.mu0 = p.capacity_penalty;
    soft.mu = soft.mu0;
    soft.mu_level = soft.mu0;
    soft.eta_factor = 1.0;
    // A cell held at its bound settles at the dual 1 - P/x: below 1 at an
    // upper bound, unbounded below at a lower one. The bound on the duals only
    // guards against runaway growth where the bounds cannot be met; it must
    // not cut off the duals of a solution, or the final hard projection moves
    // the masses away from the targets.
    soft.dual_bound = std::max(10.0 * soft.mu0 * p.max_weight, 1e12);
    soft.dual.assign(static_cast<std::size_t>(s.M), 0.0);
}

void oris_soft_level_start(oris_state& s, double eta_factor) {
    if (!s.soft.active) return;
    // A schedule value that is not a positive number would turn the pull
    // towards the box into a push away from it; such a level keeps μ.
    if (!(eta_factor > 0) || !std::isfinite(eta_factor)) eta_factor = 1.0;
    s.soft.eta_factor = eta_factor;
    s.soft.mu_level = s.soft.mu * eta_factor;
    std::fill(s.soft.dual.begin(), s.soft.dual.end(), 0.0);
    s.soft.streak = 0;
}

double oris_soft_project(oris_state& s, int c, double x) {
    oris_soft& soft = s.soft;
    const double P = clamp_to(x, s.L[c], s.U[c]);
    const double mu = soft.mu_level;
    double& lam = soft.dual[c];
    // Minimiser over y of (y - x)^2 / (2x) + lam (y - P) + (mu / 2)(y - P)^2,
    // formed as x times a ratio so that a cell inside its box with lam = 0
    // keeps exactly its mass.
    const double y = x * ((1.0 - lam + mu * P) / (mu * x + 1.0));
    const double Xp = std::isfinite(y) && y > 0 ? y : P;
    const double D = soft.dual_bound;
    lam = clamp_to(lam + mu * (Xp - P), -D, D);
    return Xp;
}

void oris_soft_penalty_growth(oris_state& s) {
    oris_soft& soft = s.soft;
    if (!soft.active) return;
    const calib_problem& p = s.p;
    double viol = 0.0;
    for (int c = 0; c < s.M; ++c) {
        const double v = std::max(s.L[c] - s.X_proj[c], s.X_proj[c] - s.U[c]);
        if (std::isfinite(v) && v > viol) viol = v;
    }
    const double threshold = static_cast<double>(p.n) / std::max(1, s.M) * 0.01 * p.max_weight;
    if (!(viol > threshold)) {
        soft.streak = 0;
        return;
    }
    ++soft.streak;
    if (soft.streak > 4 && soft.mu < 1000.0 * soft.mu0) {
        soft.mu *= 2.0;
        soft.mu_level = soft.mu * soft.eta_factor;
        ++s.out.alm_n_growth_events;
        soft.streak = 0;
        if (p.verbose > 1) calib_logf(p, 128, "[oris_soft] mu growth: %.4e", soft.mu);
    }
}

void oris_soft_zero_duals(oris_state& s) {
    if (s.soft.active) std::fill(s.soft.dual.begin(), s.soft.dual.end(), 0.0);
}

void oris_soft_final_projection(oris_state& s) {
    const oris_soft& soft = s.soft;
    if (!soft.active) return;
    const calib_problem& p = s.p;
    solver_outcome& out = s.out;
    const double n = p.n;
    // The hard projection: clamped into the boxes and brought to total n
    // inside them (the checks measured the masses so).
    oris_fit_masses(s, s.X_proj.data());
    double S = 0.0;
    for (double x : s.X_proj) S += x;
    out.alm_sum_drift = std::fabs(S - n);
    // Boxes that cannot hold the total: the masses are scaled to it as they
    // are, and the weights' bound handling takes over.
    if (S > 0 && out.alm_sum_drift > 1e-12 * n)
        for (double& x : s.X_proj) x *= n / S;
    if (out.alm_sum_drift > n * 1e-6 && p.verbose > 0)
        calib_logf(p, 256, "[oris_soft] final projection sum drift = %.2e", out.alm_sum_drift);
    out.alm_capacity_mu_final = soft.mu;
    double dual_norm = 0.0;
    for (double v : soft.dual) dual_norm = std::max(dual_norm, std::fabs(v));
    out.alm_max_dual_norm = dual_norm;

    // The iteration measured its errors on the softly projected masses, which
    // may lie outside their boxes; the answer is the hard projection, so its
    // own error is the one reported, and a convergence that the hard
    // projection undoes is no convergence.
    if (s.M == 0) return;
    const double accepted = out.max_error;
    const double err = oris_max_error(s, s.X_proj.data());
    const double allowed = std::max(std::isfinite(accepted) ? accepted : 0.0, p.tol_abs) + 1e-12;
    if (!std::isnan(err)) out.max_error = err;
    if (err > allowed || std::isnan(err)) {
        if (out.status == CALIB_CONVERGED) {
            out.status = CALIB_STALLED;
            out.convergence_iter = -1;
        }
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf,
                      "oris_soft: %d iters; the masses projected onto the cell bounds miss the "
                      "targets by max_error=%.2e (%.2e before the final projection)",
                      out.iterations, err, accepted);
        copy_message(out.message, buf);
    }
}

}  // namespace tlm
