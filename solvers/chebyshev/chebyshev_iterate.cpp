// The interior-point iteration of the minimax programmes: the centred
// starting point and one Mehrotra predictor-corrector step with its
// safeguards (floors, repairs of negative row slacks, re-centring).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/logging.h"
#include "solvers/chebyshev/chebyshev_band.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {
namespace {

constexpr double FLOOR = 1e-14;

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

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

}  // namespace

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
    double umax = 0.0;
    if (m.band()) {
        // The level each row needs: |u_r| less its margin's offset.
        std::vector<double> offset(sz(m.K));
        band_rows(m, s.x.data(), s.u.data(), offset.data());
        for (int r = 0; r < R; ++r)
            umax = std::max(umax, std::fabs(s.u[sz(r)]) - offset[sz(m.row_margin[sz(r)])]);
    } else {
        apply_rows(m, s.x.data(), s.u.data());
        for (int r = 0; r < R; ++r) umax = std::max(umax, std::fabs(s.u[sz(r)]));
    }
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

}  // namespace tlm
