// SRAA-m: Anderson-type extrapolation over the last 5 sweep steps, kept only
// when the extrapolated point sweeps to an error no worse than the plain sweep.
//
// Iterates and residuals are the logs of the unclamped cell masses. A sweep
// multiplies every unclamped mass by a product of category factors, so those
// logs stay in the affine set log X_init + span(category indicators), and
// every extrapolation (an affine combination of sweep results) stays in it
// too; the cell masses are the unclamped masses clamped into the cell bounds.
// Extrapolating the masses themselves, or their clamped values, would leave
// that set, and the run would settle on a different calibrated point than
// plain raking.
#include <algorithm>
#include <cmath>

#include "base/cancel.h"
#include "base/logging.h"
#include "base/sraa.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Log of a cell mass; empty cells sit at a floor far below any real mass.
inline double log_mass(double v) { return v > 1e-300 ? std::log(v) : -690.7755278982137; }

}  // namespace

void raking_sraa_loop(raking_state& s) {
    const calib_problem& p = s.p;
    const int budget = p.inner_max_iter;
    if (budget <= 0) return;
    const int C = s.table.n_cells;
    const std::size_t Cs = static_cast<std::size_t>(C);
    sraa_history h(C);
    std::vector<double> g(Cs), gy(Cs), z(Cs), zy(Cs), lx(Cs), lg(Cs), f(Cs);
    int f_evals = 0;
    int over_best = 0;
    metric_record m_g{}, m_z{};

    for (;;) {
        check_cancel(s.p);
        // Plain sweep of the current iterate and its residual in log space.
        std::copy(s.x.begin(), s.x.end(), g.begin());
        std::copy(s.y.begin(), s.y.end(), gy.begin());
        const double e_g = raking_sweep(s, g.data(), gy.data(), &m_g, true);
        for (std::size_t c = 0; c < Cs; ++c) {
            lx[c] = log_mass(s.y[c]);
            lg[c] = log_mass(gy[c]);
            f[c] = lg[c] - lx[c];
        }
        const double rho = sraa_dot(f.data(), f.data(), C);

        int evals = 1;
        int aa = 0;
        bool keep_z = false;
        double gamma[sraa_history::MEMORY];
        if (sraa_record(h, lx.data(), f.data(), rho) && h.count > 1 &&
            sraa_coefficients(h, f.data(), gamma)) {
            // Extrapolate the unclamped masses and clamp them into the cell
            // bounds; a cell the sweep left empty stays empty.
            for (int c = 0; c < C; ++c) {
                const std::size_t ci = static_cast<std::size_t>(c);
                const double lv = sraa_extrapolate(h, gamma, lx[ci], f[ci], c);
                zy[ci] = gy[ci] > 0 ? std::exp(lv) : 0.0;
                const double v = std::max(zy[ci], s.box.L(ci));
                z[ci] = std::min(v, s.box.U(ci));
            }
            // Safeguard: keep G(z) only when it is no worse than G(x).
            const double e_z = raking_sweep(s, z.data(), zy.data(), &m_z, true);
            evals = 2;
            if (std::isfinite(e_z) && std::isfinite(e_g) && e_z <= e_g) {
                keep_z = true;
                aa = 1;
            } else {
                h.clear();
            }
        }
        // A rejected step keeps g, so its check uses the metric vector of the
        // plain sweep rather than the one the evaluation of z left behind.
        s.x.swap(keep_z ? z : g);
        s.y.swap(keep_z ? zy : gy);
        metric_record& mv = keep_z ? m_z : m_g;
        const double e = keep_z ? m_z[metric::max_err] : e_g;

        // Bookkeeping and checks: every step is a check.
        f_evals += evals;
        mv[metric::l1_weight] = raking_weight_change(s, s.x.data());
        s.out.l1_weight_change = mv[metric::l1_weight];
        s.last_metrics = mv;
        s.have_last_metrics = true;
        const double v = mv[static_cast<std::size_t>(p.metric)];
        s.out.max_error = e;
        s.out.iterations = f_evals;
        if (v < s.best_value) {
            s.best_value = v;
            s.best_sweep = f_evals;
            s.best_objective = kl_objective(s.x.data(), s.X_init.data(), C, p.n);
            s.best = s.x;
            s.best_y = s.y;
        }
        if (v > 1.1 * s.best_value) {
            if (++over_best >= 5) {
                s.x = s.best;
                s.y = s.best_y;
                h.clear();
                over_best = 0;
            }
        } else {
            over_best = 0;
        }
        if (raking_accepts(s, v, e, f_evals)) return;
        if (raking_stalled(s, v)) {
            s.out.status = CALIB_STALLED;
            calib_logf(p, 256,
                       "raking[sraa]: stalled for %d consecutive checks (metric=%.2e); aborting at "
                       "f_evals=%d.",
                       5, v, f_evals);
            return;
        }
        calib_logf(p, 128, "raking[sraa] f_evals=%d errRp=%.2e aa=%d", f_evals, e, aa);
        if (f_evals >= budget) return;
    }
}

}  // namespace tlm
