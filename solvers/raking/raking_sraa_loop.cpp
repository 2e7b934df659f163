// SRAA-m: Anderson-type extrapolation over the last 5 sweep steps, kept only
// when the extrapolated point sweeps to an error no worse than the plain sweep.
//
// Iterates and residuals are taken in log-mass space. A sweep multiplies every
// cell mass by a product of category factors, so the log masses of plain
// raking stay in the affine set log X_init + span(category indicators), and
// every extrapolation (an affine combination of sweep results) stays in it
// too. Extrapolating the masses themselves would leave that set, and the run
// would settle on a different calibrated point than plain raking.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "../../core/linalg.h"
#include "../../core/logging.h"
#include "raking_state.h"

namespace tlm {
namespace {

constexpr int MEMORY = 5;

// Log of a cell mass; empty cells sit at a floor far below any real mass.
inline double log_mass(double v) { return v > 1e-300 ? std::log(v) : -690.7755278982137; }

double dot(const double* a, const double* b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

struct sraa_history {
    int dim = 0;
    int head = 0;
    int count = 0;
    bool has_previous = false;
    std::vector<double> dX, dF;  // MEMORY columns of dim values
    std::vector<double> x_prev, f_prev, g, f;  // x_prev, f_prev and f in log space
    std::vector<double> lx, lg;                 // log masses of x and g
    double gram[MEMORY][MEMORY] = {};
    double rho_prev = 0.0;

    explicit sraa_history(int C) : dim(C) {
        try {
            const std::size_t c = static_cast<std::size_t>(C);
            dX.assign(MEMORY * c, 0.0);
            dF.assign(MEMORY * c, 0.0);
            x_prev.assign(c, 0.0);
            f_prev.assign(c, 0.0);
            g.assign(c, 0.0);
            f.assign(c, 0.0);
            lx.assign(c, 0.0);
            lg.assign(c, 0.0);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("SRAA: out of memory");
        }
    }
    double* dX_col(int j) { return dX.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim); }
    double* dF_col(int j) { return dF.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim); }
    void clear() {
        head = 0;
        count = 0;
        has_previous = false;
        rho_prev = 0.0;
    }
};

}  // namespace

void raking_sraa_loop(raking_state& s) {
    const calib_problem& p = s.p;
    const int budget = p.inner_max_iter;
    if (budget <= 0) return;
    const int C = s.table.n_cells;
    sraa_history h(C);
    std::vector<double> z(static_cast<std::size_t>(C));
    int f_evals = 0;
    int over_best = 0;
    metric_record m_g{}, m_z{};

    for (;;) {
        // 1-2. Plain sweep of the current iterate and its residual.
        std::copy(s.x.begin(), s.x.end(), h.g.begin());
        const double e_g = raking_sweep(s, h.g.data(), &m_g);
        for (std::size_t c = 0; c < static_cast<std::size_t>(C); ++c) {
            h.lx[c] = log_mass(s.x[c]);
            h.lg[c] = log_mass(h.g[c]);
            h.f[c] = h.lg[c] - h.lx[c];
        }
        const double rho = dot(h.f.data(), h.f.data(), C);

        int evals = 1;
        int aa = 0;
        bool plain = true;  // x <- g
        metric_record* m = &m_g;
        double e = e_g;

        bool restarted = false;
        if (h.has_previous) {
            if (rho > 4.0 * h.rho_prev) {
                h.clear();
                restarted = true;
            } else {
                const int slot = h.head;
                double* dx = h.dX_col(slot);
                double* df = h.dF_col(slot);
                for (int c = 0; c < C; ++c) {
                    dx[c] = h.lx[static_cast<std::size_t>(c)] - h.x_prev[static_cast<std::size_t>(c)];
                    df[c] = h.f[static_cast<std::size_t>(c)] - h.f_prev[static_cast<std::size_t>(c)];
                }
                h.head = (h.head + 1) % MEMORY;
                h.count = std::min(h.count + 1, MEMORY);
                for (int j = 0; j < h.count; ++j) {
                    const double v = dot(df, h.dF_col(j), C);
                    h.gram[slot][j] = v;
                    h.gram[j][slot] = v;
                }
            }
        }
        if (!restarted) {
            h.x_prev = h.lx;
            h.f_prev = h.f;
            h.has_previous = true;
            h.rho_prev = rho;
        }
        if (!restarted && h.count > 1) {
            // 6. Regularised least squares for the mixing coefficients.
            const int q = h.count;
            double diag_max = h.gram[0][0];
            for (int j = 1; j < q; ++j) diag_max = std::max(diag_max, h.gram[j][j]);
            const double delta = diag_max > 0 ? 1e-10 * diag_max : 1e-10;
            double A[MEMORY * MEMORY];
            double gamma[MEMORY];
            for (int i = 0; i < q; ++i) {
                for (int j = 0; j < q; ++j) A[i * q + j] = h.gram[i][j] + (i == j ? delta : 0.0);
                gamma[i] = dot(h.dF_col(i), h.f.data(), C);
            }
            if (cholesky_factor_shifted(A, q, 0.0) != 0) {
                h.clear();
            } else {
                cholesky_solve(A, q, gamma);
                // 7. Extrapolate and project on the cell bounds.
                for (int c = 0; c < C; ++c) {
                    double lv = h.lx[static_cast<std::size_t>(c)] + h.f[static_cast<std::size_t>(c)];
                    for (int j = 0; j < q; ++j) lv -= gamma[j] * (h.dX_col(j)[c] + h.dF_col(j)[c]);
                    // A cell the sweep left empty stays empty.
                    double v = h.g[static_cast<std::size_t>(c)] > 0 ? std::exp(lv) : 0.0;
                    v = std::max(v, s.L[static_cast<std::size_t>(c)]);
                    v = std::min(v, s.U[static_cast<std::size_t>(c)]);
                    z[static_cast<std::size_t>(c)] = v;
                }
                // 8. Safeguard: keep G(z) only when it is no worse than G(x).
                const double e_z = raking_sweep(s, z.data(), &m_z);
                evals = 2;
                if (std::isfinite(e_z) && std::isfinite(e_g) && e_z <= e_g) {
                    plain = false;
                    aa = 1;
                    m = &m_z;
                    e = e_z;
                } else {
                    // The check of a rejected step describes the point it keeps,
                    // g, so it uses the metric vector of the plain sweep.
                    h.clear();
                }
            }
        }
        if (plain)
            s.x.swap(h.g);
        else
            s.x.swap(z);

        // 9. Bookkeeping and checks.
        f_evals += evals;
        metric_record& mv = *m;
        mv[L1_WEIGHT] = raking_weight_change(s, s.x.data());
        s.out.l1_weight_change = mv[L1_WEIGHT];
        s.last_metrics = mv;
        s.have_last_metrics = true;
        const double v = mv[static_cast<std::size_t>(p.metric)];
        s.out.max_error = e;
        s.out.iterations = f_evals;
        if (v < s.best_value) {
            s.best_value = v;
            s.best_sweep = f_evals;
            s.best_objective = raking_objective(s, s.x.data());
            s.best = s.x;
        }
        if (v > 1.1 * s.best_value) {
            if (++over_best >= 5) {
                s.x = s.best;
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
                       "raking[sraa]: stalled for %d consecutive checks (metric=%.2e); aborting at f_evals=%d.",
                       5, v, f_evals);
            return;
        }
        calib_logf(p, 128, "raking[sraa] f_evals=%d errRp=%.2e aa=%d", f_evals, e, aa);
        if (f_evals >= budget) return;
    }
}

}  // namespace tlm
