// The Newton system of one interior-point iteration and its directions.
//
// With the duals eliminated (dz = (c - z ds) / s for every pair), the step of
// the cell masses is dx = D (xi - G^T pi + dnu 1), where D is the inverse of
// the bound curvature and pi solves the row system
//
//   P pi = G D xi + dnu G D 1 - dt (psi / Omega),  P = diag(1 / Omega) + G D G^T,
//
// Omega_r = yp/sp + ym/sm and psi_r = yp/sp - ym/sm. The level step dt and
// the multiplier step dnu then follow from a 2 x 2 system (the t equation and
// the total). P is R x R with R the number of category rows (at most 2048);
// it is Jacobi-scaled and factorised once per iteration, and every solve is
// carried to the unshifted matrix by preconditioned conjugate gradients so
// that the factorisation's diagonal shift does not bend the direction.
#include <algorithm>
#include <cmath>

#include "base/linalg.h"
#include "solvers/chebyshev/chebyshev_band.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {
namespace {

constexpr double FLOOR = 1e-14;
constexpr int CG_STEPS = 50;

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// The rest of a direction once dx, dt and the rows' moves du are known: the
// slacks of the rows at level(r) +- du_r, their duals, and the duals of the
// cell bounds and of the level.
template <class Level>
void slack_and_dual_moves(const cheb_state& s, const cheb_targets& c, int R, int M,
                          const double* du, Level level, cheb_direction& d) {
    d.dsp.resize(sz(R));
    d.dsm.resize(sz(R));
    d.dyp.resize(sz(R));
    d.dym.resize(sz(R));
    for (int r = 0; r < R; ++r) {
        const double dl = level(r);
        d.dsp[sz(r)] = dl - du[sz(r)];
        d.dsm[sz(r)] = dl + du[sz(r)];
        d.dyp[sz(r)] = (c.cp[sz(r)] - s.yp[sz(r)] * d.dsp[sz(r)]) / s.sp[sz(r)];
        d.dym[sz(r)] = (c.cm[sz(r)] - s.ym[sz(r)] * d.dsm[sz(r)]) / s.sm[sz(r)];
    }
    d.dzL.resize(sz(M));
    d.dzU.resize(sz(M));
    for (int i = 0; i < M; ++i) {
        d.dzL[sz(i)] = (c.cL[sz(i)] - s.zL[sz(i)] * d.dx[sz(i)]) / s.sL[sz(i)];
        d.dzU[sz(i)] = (c.cU[sz(i)] + s.zU[sz(i)] * d.dx[sz(i)]) / s.sU[sz(i)];
    }
    d.dzt = (c.ct - s.zt * d.dt) / s.t;
}

// x = P^-1 b: conjugate gradients on the Jacobi-scaled matrix, preconditioned
// by its shifted Cholesky factor. Near the optimum the smallest eigenvalues of
// P fall to the size of the factorisation's shift; the preconditioned
// iteration removes the shift's error in a few steps.
void solve_rows(const cheb_system& sys, int R, const double* b, double* out) {
    std::vector<double> rhs(sz(R)), x(sz(R)), r(sz(R)), z(sz(R)), d(sz(R)), Ad(sz(R));
    double bnorm = 0.0;
    for (int i = 0; i < R; ++i) {
        rhs[sz(i)] = sys.g[sz(i)] * b[i];
        bnorm = std::max(bnorm, std::fabs(rhs[sz(i)]));
    }
    auto multiply = [&](const std::vector<double>& v, std::vector<double>& w) {
        for (int i = 0; i < R; ++i) {
            const double* row = sys.P.data() + sz(i) * sz(R);
            double acc = 0.0;
            for (int q = 0; q < R; ++q) acc += row[q] * v[sz(q)];
            w[sz(i)] = acc;
        }
    };
    x = rhs;
    cholesky_solve(sys.factor.data(), R, x.data());
    if (bnorm > 0) {
        multiply(x, Ad);
        for (int i = 0; i < R; ++i) r[sz(i)] = rhs[sz(i)] - Ad[sz(i)];
        z = r;
        cholesky_solve(sys.factor.data(), R, z.data());
        d = z;
        double rz = 0.0;
        for (int i = 0; i < R; ++i) rz += r[sz(i)] * z[sz(i)];
        for (int step = 0; step < CG_STEPS && rz > 0; ++step) {
            double rmax = 0.0;
            for (int i = 0; i < R; ++i) rmax = std::max(rmax, std::fabs(r[sz(i)]));
            if (!(rmax > 1e-15 * bnorm)) break;
            multiply(d, Ad);
            double dAd = 0.0;
            for (int i = 0; i < R; ++i) dAd += d[sz(i)] * Ad[sz(i)];
            if (!(dAd > 0)) break;
            const double alpha = rz / dAd;
            for (int i = 0; i < R; ++i) {
                x[sz(i)] += alpha * d[sz(i)];
                r[sz(i)] -= alpha * Ad[sz(i)];
            }
            z = r;
            cholesky_solve(sys.factor.data(), R, z.data());
            double rz_next = 0.0;
            for (int i = 0; i < R; ++i) rz_next += r[sz(i)] * z[sz(i)];
            const double beta = rz_next / rz;
            rz = rz_next;
            for (int i = 0; i < R; ++i) d[sz(i)] = z[sz(i)] + beta * d[sz(i)];
        }
    }
    for (int i = 0; i < R; ++i) out[i] = sys.g[sz(i)] * x[sz(i)];
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Shortens a against the pair (value, step): keeps value + a step >= 0.01 value.
inline void limit(double& a, double value, double step) {
    if (step < 0) a = std::min(a, -0.99 * value / step);
}

// Row slacks of the ratio step: the level of margin k is t + offset_k.
void refresh_band_slacks(const cheb_model& m, cheb_state& s, bool* raw_negative) {
    std::vector<double> offset(sz(m.K));
    band_rows(m, s.x.data(), s.u.data(), offset.data());
    bool negative = false;
    double need = 0.0;
    for (int r = 0; r < m.R; ++r) {
        const double o = offset[sz(m.row_margin[sz(r)])], u = s.u[sz(r)];
        const double up = s.t + o - u, um = s.t + o + u;
        const double noise = 1e-12 * (s.t + std::fabs(o) + std::fabs(u)) + 1e-13;
        if (up < -noise || um < -noise) negative = true;
        need = std::max(need, std::fabs(u) - o);
    }
    if (negative) s.t = std::max(s.t, need * (1.0 + 1e-12) + 1e-15);
    for (int r = 0; r < m.R; ++r) {
        const double o = offset[sz(m.row_margin[sz(r)])];
        s.sp[sz(r)] = std::max(FLOOR, s.t + o - s.u[sz(r)]);
        s.sm[sz(r)] = std::max(FLOOR, s.t + o + s.u[sz(r)]);
    }
    if (raw_negative) *raw_negative = negative;
}

// y (R + K) = [v_r; -(sum over the rows of margin k of w_r)].
std::vector<double> rows_and_margins(const cheb_model& m, const std::vector<double>& v,
                                     const std::vector<double>& w) {
    std::vector<double> y(sz(m.R + m.K), 0.0);
    for (int r = 0; r < m.R; ++r) {
        y[sz(r)] = v[sz(r)];
        y[sz(m.R + m.row_margin[sz(r)])] -= w[sz(r)];
    }
    return y;
}

// The Newton system of the ratio step (chebyshev_band.h): rows F = [G'; E],
// weights diag(Omega, gamma), the level's column [phi; -1].
bool factor_band_system(const cheb_model& m, const cheb_state& s, cheb_system& sys) {
    const int M = m.M, R = m.R, N = m.R + m.K;
    sys.D.assign(sz(M), 0.0);
    sys.sigma_D = 0.0;
    for (int c = 0; c < M; ++c) {
        const double theta = s.zL[sz(c)] / s.sL[sz(c)] + s.zU[sz(c)] / s.sU[sz(c)];
        sys.D[sz(c)] = theta > 1e-300 ? 1.0 / theta : 0.0;
        sys.sigma_D += sys.D[sz(c)];
    }
    sys.psi.resize(sz(R));
    sys.inv_omega.resize(sz(R));
    sys.shifted.resize(sz(R));
    sys.level_column.assign(sz(N), -1.0);
    std::vector<double> gamma(sz(m.K), 0.0), inv_w(sz(N));
    for (int r = 0; r < R; ++r) {
        const double a = s.yp[sz(r)] / s.sp[sz(r)], b = s.ym[sz(r)] / s.sm[sz(r)];
        const double omega = a + b;
        sys.psi[sz(r)] = a - b;
        sys.inv_omega[sz(r)] = 1.0 / (omega + 1e-300);
        const double phi = sys.psi[sz(r)] * sys.inv_omega[sz(r)];
        sys.level_column[sz(r)] = phi;
        sys.shifted[sz(r)] = m.share[sz(r)] + m.tau * phi;
        gamma[sz(m.row_margin[sz(r)])] += omega > 0 ? 4.0 * a * b / omega : 0.0;
        inv_w[sz(r)] = sys.inv_omega[sz(r)];
    }
    for (int k = 0; k < m.K; ++k) inv_w[sz(R + k)] = 1.0 / (gamma[sz(k)] + 1e-300);
    // The margins' level terms are rows of F: only the level's own dual stays here.
    sys.H_bar = s.zt / s.t;
    assemble_band_matrix(m, sys.shifted.data(), sys.D.data(), inv_w.data(), sys.P);
    sys.g.resize(sz(N));
    for (int r = 0; r < N; ++r)
        sys.g[sz(r)] = 1.0 / std::sqrt(std::max(1e-12, sys.P[sz(r) * sz(N) + sz(r)]));
    for (int r = 0; r < N; ++r)
        for (int q = 0; q < N; ++q) sys.P[sz(r) * sz(N) + sz(q)] *= sys.g[sz(r)] * sys.g[sz(q)];
    sys.factor = sys.P;
    if (cholesky_factor_shifted(sys.factor.data(), N, 1e-10) != 0) return false;
    sys.GD1.resize(sz(N));
    apply_band(m, sys.shifted.data(), sys.D.data(), sys.GD1.data());
    sys.pi_nu.resize(sz(N));
    solve_rows(sys, N, sys.GD1.data(), sys.pi_nu.data());
    sys.pi_t.resize(sz(N));
    solve_rows(sys, N, sys.level_column.data(), sys.pi_t.data());
    sys.schur_nu = sys.sigma_D - dot(sys.GD1, sys.pi_nu);
    return true;
}

// The level's and the total's moves, dt and dnu, from the 2 x 2 system the
// row solves leave (pi = pi0 + dnu pi_nu - dt pi_t); when the total cannot
// move, the level equation alone.
void level_and_total_moves(const cheb_system& sys, const std::vector<double>& a,
                           const std::vector<double>& pi0, double eta, double Dxi_sum,
                           double* dt, double* dnu) {
    const double a11 = sys.H_bar + dot(a, sys.pi_t);
    const double a12 = -dot(a, sys.pi_nu);
    const double a21 = dot(sys.GD1, sys.pi_t);
    const double a22 = sys.schur_nu;
    const double b1 = eta + dot(a, pi0);
    const double b2 = -sys.rnu - Dxi_sum + dot(sys.GD1, pi0);
    const double det = a11 * a22 - a12 * a21;
    if (std::fabs(det) > 1e-300 && std::fabs(a22) > 1e-300) {
        *dt = (b1 * a22 - a12 * b2) / det;
        *dnu = (a11 * b2 - a21 * b1) / det;
    } else {
        *dnu = 0.0;
        *dt = std::fabs(a11) > 1e-300 ? b1 / a11 : 0.0;
    }
}

void solve_band_direction(const cheb_model& m, const cheb_state& s, const cheb_system& sys,
                          const cheb_targets& c, cheb_direction& d) {
    const int M = m.M, R = m.R, N = m.R + m.K;
    std::vector<double> f(sz(R)), e(sz(R));
    double eta = -sys.rt + c.ct / s.t;
    for (int r = 0; r < R; ++r) {
        const double fp = c.cp[sz(r)] / s.sp[sz(r)], fm = c.cm[sz(r)] / s.sm[sz(r)];
        f[sz(r)] = fp - fm;
        e[sz(r)] = fp + fm;
        eta += fp + fm;
    }
    // xi = -r_X - G^T f + E^T S^T e + the box terms.
    std::vector<double> xi(sz(M));
    apply_band_transposed(m, m.share.data(), rows_and_margins(m, f, e).data(), xi.data());
    for (int i = 0; i < M; ++i)
        xi[sz(i)] =
            -sys.rX[sz(i)] - xi[sz(i)] + c.cL[sz(i)] / s.sL[sz(i)] - c.cU[sz(i)] / s.sU[sz(i)];
    std::vector<double> Dxi(sz(M)), b(sz(N)), pi0(sz(N));
    double Dxi_sum = 0.0;
    for (int i = 0; i < M; ++i) {
        Dxi[sz(i)] = sys.D[sz(i)] * xi[sz(i)];
        Dxi_sum += Dxi[sz(i)];
    }
    apply_band(m, sys.shifted.data(), Dxi.data(), b.data());
    solve_rows(sys, N, b.data(), pi0.data());
    const std::vector<double>& a = sys.level_column;
    double dt, dnu;
    level_and_total_moves(sys, a, pi0, eta, Dxi_sum, &dt, &dnu);
    std::vector<double> pi(sz(N));
    for (int r = 0; r < N; ++r)
        pi[sz(r)] = pi0[sz(r)] + dnu * sys.pi_nu[sz(r)] - dt * sys.pi_t[sz(r)];
    std::vector<double> Ftpi(sz(M));
    apply_band_transposed(m, sys.shifted.data(), pi.data(), Ftpi.data());
    d.dx.resize(sz(M));
    for (int i = 0; i < M; ++i) d.dx[sz(i)] = sys.D[sz(i)] * (xi[sz(i)] - Ftpi[sz(i)] + dnu);
    d.dt = dt;
    d.dnu = dnu;
    // Row values and margin levels move with dx: du = G dx, dlevel_k = dt + E_k dx.
    std::vector<double> du(sz(N));
    apply_band(m, m.share.data(), d.dx.data(), du.data());
    const auto level = [&](int r) { return dt + du[sz(R + m.row_margin[sz(r)])]; };
    slack_and_dual_moves(s, c, R, M, du.data(), level, d);
}

}  // namespace

double mean_complementarity(const cheb_state& s) {
    double sum = s.zt * s.t;
    for (std::size_t c = 0; c < s.x.size(); ++c) sum += s.sL[c] * s.zL[c] + s.sU[c] * s.zU[c];
    for (std::size_t r = 0; r < s.sp.size(); ++r) sum += s.sp[r] * s.yp[r] + s.sm[r] * s.ym[r];
    return sum / s.m_c;
}

void refresh_slacks(const cheb_model& m, cheb_state& s, bool* raw_negative) {
    for (int c = 0; c < m.M; ++c) {
        // A bound that cannot bind keeps a unit slack and a zero dual.
        s.sL[sz(c)] = m.lower[sz(c)] ? std::max(FLOOR, s.x[sz(c)] - m.L[sz(c)]) : 1.0;
        s.sU[sz(c)] = m.upper[sz(c)] ? std::max(FLOOR, m.U[sz(c)] - s.x[sz(c)]) : 1.0;
    }
    if (m.band()) {
        refresh_band_slacks(m, s, raw_negative);
        return;
    }
    apply_rows(m, s.x.data(), s.u.data());
    bool negative = false;
    double umax = 0.0;
    for (int r = 0; r < m.R; ++r) {
        const double up = s.t - s.u[sz(r)], um = s.t + s.u[sz(r)];
        // Below zero by more than rounding of the row value.
        const double noise = 1e-12 * (s.t + std::fabs(s.u[sz(r)])) + 1e-13;
        if (up < -noise || um < -noise) negative = true;
        umax = std::max(umax, std::fabs(s.u[sz(r)]));
    }
    // The level can always rise above every row: a negative raw slack is
    // repaired there, so the iterate stays inside the programme.
    if (negative) s.t = std::max(s.t, umax * (1.0 + 1e-12) + 1e-15);
    for (int r = 0; r < m.R; ++r) {
        s.sp[sz(r)] = std::max(FLOOR, s.t - s.u[sz(r)]);
        s.sm[sz(r)] = std::max(FLOOR, s.t + s.u[sz(r)]);
    }
    if (raw_negative) *raw_negative = negative;
}

void dual_residuals(const cheb_model& m, const cheb_state& s, cheb_system& sys) {
    std::vector<double> ydiff(sz(m.R));
    double ysum = 0.0;
    for (int r = 0; r < m.R; ++r) {
        ydiff[sz(r)] = s.yp[sz(r)] - s.ym[sz(r)];
        ysum += s.yp[sz(r)] + s.ym[sz(r)];
    }
    sys.rX.resize(sz(m.M));
    if (m.band()) {
        // The level of margin k rises with V_k: its rows' multipliers enter through E_k.
        std::vector<double> ysums(sz(m.R));
        for (int r = 0; r < m.R; ++r) ysums[sz(r)] = s.yp[sz(r)] + s.ym[sz(r)];
        apply_band_transposed(m, m.share.data(), rows_and_margins(m, ydiff, ysums).data(),
                              sys.rX.data());
    } else {
        apply_rows_transposed(m, ydiff.data(), sys.rX.data());
    }
    double W = 0.0;
    for (int c = 0; c < m.M; ++c) {
        sys.rX[sz(c)] += -s.zL[sz(c)] + s.zU[sz(c)] - s.nu;
        W += s.x[sz(c)];
    }
    sys.rt = 1.0 - ysum - s.zt;
    sys.rnu = W - 1.0;
}

bool factor_system(const cheb_model& m, const cheb_state& s, cheb_system& sys) {
    if (m.band()) return factor_band_system(m, s, sys);
    const int M = m.M, R = m.R;
    sys.D.assign(sz(M), 0.0);
    sys.sigma_D = 0.0;
    for (int c = 0; c < M; ++c) {
        const double theta = s.zL[sz(c)] / s.sL[sz(c)] + s.zU[sz(c)] / s.sU[sz(c)];
        sys.D[sz(c)] = theta > 1e-300 ? 1.0 / theta : 0.0;  // 0: frozen for this iteration
        sys.sigma_D += sys.D[sz(c)];
    }
    sys.psi.resize(sz(R));
    sys.inv_omega.resize(sz(R));
    sys.H_bar = s.zt / s.t;
    for (int r = 0; r < R; ++r) {
        const double a = s.yp[sz(r)] / s.sp[sz(r)], b = s.ym[sz(r)] / s.sm[sz(r)];
        const double omega = a + b;
        sys.psi[sz(r)] = a - b;
        sys.inv_omega[sz(r)] = 1.0 / (omega + 1e-300);
        // Omega - psi^2 / Omega = 4 a b / (a + b), without the cancellation.
        sys.H_bar += omega > 0 ? 4.0 * a * b / omega : 0.0;
    }
    assemble_row_matrix(m, sys.D.data(), sys.inv_omega.data(), sys.P);
    sys.g.resize(sz(R));
    for (int r = 0; r < R; ++r)
        sys.g[sz(r)] = 1.0 / std::sqrt(std::max(1e-12, sys.P[sz(r) * sz(R) + sz(r)]));
    for (int r = 0; r < R; ++r)
        for (int q = 0; q < R; ++q) sys.P[sz(r) * sz(R) + sz(q)] *= sys.g[sz(r)] * sys.g[sz(q)];
    sys.factor = sys.P;
    if (cholesky_factor_shifted(sys.factor.data(), R, 1e-10) != 0) return false;

    sys.GD1.resize(sz(R));
    apply_rows(m, sys.D.data(), sys.GD1.data());
    sys.pi_nu.resize(sz(R));
    solve_rows(sys, R, sys.GD1.data(), sys.pi_nu.data());
    std::vector<double> a(sz(R));
    for (int r = 0; r < R; ++r) a[sz(r)] = sys.psi[sz(r)] * sys.inv_omega[sz(r)];
    sys.pi_t.resize(sz(R));
    solve_rows(sys, R, a.data(), sys.pi_t.data());
    sys.schur_nu = sys.sigma_D - dot(sys.GD1, sys.pi_nu);
    return true;
}

void solve_direction(const cheb_model& m, const cheb_state& s, const cheb_system& sys,
                     const cheb_targets& c, cheb_direction& d) {
    if (m.band()) {
        solve_band_direction(m, s, sys, c, d);
        return;
    }
    const int M = m.M, R = m.R;
    // Right-hand sides of the x and t equations after the duals are eliminated.
    std::vector<double> f(sz(R));
    double eta = -sys.rt + c.ct / s.t;
    for (int r = 0; r < R; ++r) {
        const double fp = c.cp[sz(r)] / s.sp[sz(r)], fm = c.cm[sz(r)] / s.sm[sz(r)];
        f[sz(r)] = fp - fm;
        eta += fp + fm;
    }
    std::vector<double> xi(sz(M));
    apply_rows_transposed(m, f.data(), xi.data());
    for (int i = 0; i < M; ++i)
        xi[sz(i)] =
            -sys.rX[sz(i)] - xi[sz(i)] + c.cL[sz(i)] / s.sL[sz(i)] - c.cU[sz(i)] / s.sU[sz(i)];

    std::vector<double> Dxi(sz(M)), b(sz(R)), pi0(sz(R));
    double Dxi_sum = 0.0;
    for (int i = 0; i < M; ++i) {
        Dxi[sz(i)] = sys.D[sz(i)] * xi[sz(i)];
        Dxi_sum += Dxi[sz(i)];
    }
    apply_rows(m, Dxi.data(), b.data());
    solve_rows(sys, R, b.data(), pi0.data());

    // pi = pi0 + dnu pi_nu - dt pi_t; the t equation and the total give dt, dnu.
    std::vector<double> a(sz(R));
    for (int r = 0; r < R; ++r) a[sz(r)] = sys.psi[sz(r)] * sys.inv_omega[sz(r)];
    double dt, dnu;
    level_and_total_moves(sys, a, pi0, eta, Dxi_sum, &dt, &dnu);
    std::vector<double> pi(sz(R));
    for (int r = 0; r < R; ++r)
        pi[sz(r)] = pi0[sz(r)] + dnu * sys.pi_nu[sz(r)] - dt * sys.pi_t[sz(r)];
    std::vector<double> Gtpi(sz(M));
    apply_rows_transposed(m, pi.data(), Gtpi.data());

    d.dx.resize(sz(M));
    for (int i = 0; i < M; ++i) d.dx[sz(i)] = sys.D[sz(i)] * (xi[sz(i)] - Gtpi[sz(i)] + dnu);
    d.dt = dt;
    d.dnu = dnu;
    std::vector<double> du(sz(R));
    apply_rows(m, d.dx.data(), du.data());
    slack_and_dual_moves(s, c, R, M, du.data(), [dt](int) { return dt; }, d);
}

double primal_step(const cheb_model& m, const cheb_state& s, const cheb_direction& d) {
    double a = 1.0;
    for (std::size_t c = 0; c < s.x.size(); ++c) {
        if (m.lower[c]) limit(a, s.sL[c], d.dx[c]);
        if (m.upper[c]) limit(a, s.sU[c], -d.dx[c]);
    }
    for (std::size_t r = 0; r < s.sp.size(); ++r) {
        limit(a, s.sp[r], d.dsp[r]);
        limit(a, s.sm[r], d.dsm[r]);
    }
    limit(a, s.t, d.dt);
    return a;
}

double dual_step(const cheb_state& s, const cheb_direction& d) {
    double a = 1.0;
    for (std::size_t c = 0; c < s.x.size(); ++c) {
        limit(a, s.zL[c], d.dzL[c]);
        limit(a, s.zU[c], d.dzU[c]);
    }
    for (std::size_t r = 0; r < s.sp.size(); ++r) {
        limit(a, s.yp[r], d.dyp[r]);
        limit(a, s.ym[r], d.dym[r]);
    }
    limit(a, s.zt, d.dzt);
    return a;
}

double mu_after(const cheb_state& s, const cheb_direction& d, double ap, double ad) {
    double sum = (s.t + ap * d.dt) * (s.zt + ad * d.dzt);
    for (std::size_t c = 0; c < s.x.size(); ++c)
        sum += (s.sL[c] + ap * d.dx[c]) * (s.zL[c] + ad * d.dzL[c]) +
               (s.sU[c] - ap * d.dx[c]) * (s.zU[c] + ad * d.dzU[c]);
    for (std::size_t r = 0; r < s.sp.size(); ++r)
        sum += (s.sp[r] + ap * d.dsp[r]) * (s.yp[r] + ad * d.dyp[r]) +
               (s.sm[r] + ap * d.dsm[r]) * (s.ym[r] + ad * d.dym[r]);
    return sum / s.m_c;
}

bool polish_rows(const cheb_model& m, std::vector<double>& x) {
    // The smallest change of x, weighted by each cell's room to its nearer
    // bound, that zeroes every row: dx = -D G^T pi with (G D G^T) pi = G x.
    const int M = m.M, R = m.R;
    cheb_system sys;
    sys.D.resize(sz(M));
    for (int c = 0; c < M; ++c) {
        double room = 1.0;
        if (m.lower[sz(c)]) room = std::min(room, x[sz(c)] - m.L[sz(c)]);
        if (m.upper[sz(c)]) room = std::min(room, m.U[sz(c)] - x[sz(c)]);
        sys.D[sz(c)] = std::max(0.0, room);
    }
    std::vector<double> u(sz(R));
    apply_rows(m, x.data(), u.data());
    // A margin's rows sum to (nearly) zero: a small diagonal keeps the
    // matrix definite without moving the consistent solution.
    double dmax = 0.0;
    for (double d : sys.D) dmax = std::max(dmax, d);
    sys.inv_omega.assign(sz(R), 1e-12 * dmax);
    assemble_row_matrix(m, sys.D.data(), sys.inv_omega.data(), sys.P);
    sys.g.resize(sz(R));
    for (int r = 0; r < R; ++r)
        sys.g[sz(r)] = 1.0 / std::sqrt(std::max(1e-300, sys.P[sz(r) * sz(R) + sz(r)]));
    for (int r = 0; r < R; ++r)
        for (int q = 0; q < R; ++q) sys.P[sz(r) * sz(R) + sz(q)] *= sys.g[sz(r)] * sys.g[sz(q)];
    sys.factor = sys.P;
    if (cholesky_factor_shifted(sys.factor.data(), R, 1e-10) != 0) return false;
    std::vector<double> pi(sz(R)), step(sz(M));
    solve_rows(sys, R, u.data(), pi.data());
    apply_rows_transposed(m, pi.data(), step.data());
    // Stay inside the boxes.
    double a = 1.0;
    for (int c = 0; c < M; ++c) {
        const double dx = -sys.D[sz(c)] * step[sz(c)];
        step[sz(c)] = dx;
        if (dx < 0 && m.lower[sz(c)]) a = std::min(a, (x[sz(c)] - m.L[sz(c)]) / -dx);
        if (dx > 0 && m.upper[sz(c)]) a = std::min(a, (m.U[sz(c)] - x[sz(c)]) / dx);
    }
    if (!(a > 0)) return false;
    double W = 0.0;
    for (int c = 0; c < M; ++c) {
        x[sz(c)] += a * step[sz(c)];
        W += x[sz(c)];
    }
    // The rows are homogeneous: back to total 1 without moving any share.
    if (W > 0)
        for (double& v : x) v /= W;
    return true;
}

}  // namespace tlm
