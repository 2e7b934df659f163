// Ratio steps of the minimax calibration with missing codes. Each step's
// programme (chebyshev_band.h) is solved by the interior point from the best
// point so far; the iterate of smallest share error is kept, and the step's
// row multipliers, divided by the rows' scales c_k, bound the smallest share
// error from below (share_bound).
#include "solvers/chebyshev/chebyshev_ratio.h"

#include <algorithm>
#include <cmath>

#include "base/cancel.h"

#include "solvers/chebyshev/chebyshev_band.h"
#include "solvers/chebyshev/chebyshev_bound.h"
#include "solvers/chebyshev/chebyshev_state.h"

namespace tlm {
namespace {

constexpr int MAX_STEPS = 8;            // ratio steps at most
constexpr double GAP_RELATIVE = 1e-7;   // duality gap that ends a step, relative to the level
constexpr double RESIDUAL_TOL = 1e-3;   // dual residuals allowed at a step's optimum, relative
constexpr double TOTAL_TOL = 1e-7;      // |sum x - 1| and box excess (relative) of a usable point
constexpr double DONE_GAP = 1e-7;       // error - bound, relative, that ends the steps
constexpr double MIN_GAIN = 1e-10;      // relative decrease below which a step changes nothing
constexpr int STALL_ITERATIONS = 30;    // iterations without a better point that end a step

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

double max_abs(const std::vector<double>& v) {
    double a = 0.0;
    for (double e : v) a = std::max(a, std::fabs(e));
    return a;
}

bool usable(const cheb_model& m, const std::vector<double>& x) {
    double W = 0.0;
    for (double v : x) {
        if (!std::isfinite(v)) return false;
        W += v;
    }
    if (!(std::fabs(W - 1.0) <= TOTAL_TOL)) return false;
    for (int i = 0; i < m.M; ++i) {
        const double tol = TOTAL_TOL * (std::fabs(x[sz(i)]) + 1.0 / m.M);
        if (x[sz(i)] < m.L[sz(i)] - tol || x[sz(i)] > m.U[sz(i)] + tol) return false;
    }
    return true;
}

}  // namespace

ratio_outcome minimise_share_error(const calib_problem& p, const cell_problem& cp,
                                   const cheb_model& m, const std::vector<double>& x,
                                   double bound, const std::vector<double>& lambda, int budget,
                                   int iterations_before) {
    ratio_outcome out;
    out.x = x;
    out.error = share_metrics(p, m, x.data())[metric::max_err];
    out.bound = bound;
    out.lambda = lambda;
    std::vector<double> V(sz(m.K));
    for (; out.steps < MAX_STEPS && out.iterations < budget; ++out.steps) {
        if (!(out.error > 0) || out.error - out.bound <= DONE_GAP * out.error) break;
        // A margin without valid mass has no share to move.
        const cheb_model b = band_model(m, out.x, out.error);
        bool empty = false;
        for (double v : b.inv_scale) empty = empty || !(std::isfinite(v) && v > 0);
        if (empty) break;
        cheb_state s;
        starting_point(p, cp, b, out.x, s);
        cheb_system sys;
        solver_outcome scratch;
        const double start = out.error;
        int last_better = 0;
        std::vector<double> y(sz(m.R));
        for (int iter = 1; out.iterations < budget; ++iter) {
            check_cancel(p);
            ++out.iterations;
            s.mu = mean_complementarity(s);
            if (usable(m, s.x)) {
                const double err = share_metrics(p, m, s.x.data())[metric::max_err];
                if (err < out.error) {
                    out.error = err;
                    out.x = s.x;
                    last_better = iter;
                }
            }
            dual_residuals(b, s, sys);
            double dual_scale = 0.0;
            for (const auto* v : {&s.zL, &s.zU, &s.yp, &s.ym})
                dual_scale = std::max(dual_scale, max_abs(*v));
            const bool duals_ok = std::fabs(sys.rnu) <= TOTAL_TOL &&
                                  std::fabs(sys.rt) <= RESIDUAL_TOL &&
                                  max_abs(sys.rX) <= RESIDUAL_TOL * (1.0 + dual_scale);
            const bool optimum = duals_ok && s.m_c * s.mu <= GAP_RELATIVE * s.t;
            if (optimum || iter - last_better >= STALL_ITERATIONS) break;
            bool stopped = false;
            if (!take_step(p, b, s, sys, iterations_before + out.iterations, scratch, &stopped) ||
                stopped)
                break;
        }
        // The multipliers of the rows over c_k are multipliers of T_r - share_r V_k.
        for (int r = 0; r < m.R; ++r)
            y[sz(r)] = (s.yp[sz(r)] - s.ym[sz(r)]) * b.inv_scale[sz(m.row_margin[sz(r)])];
        const double lb = share_bound(m, y, out.error);
        if (lb > out.bound) {
            out.bound = lb;
            out.lambda = y;
        }
        if (!(out.error < start * (1.0 - MIN_GAIN))) break;
    }
    return out;
}

}  // namespace tlm
