// The logit family: start offsets, cell weights, residual, attainability of
// the targets within the boxes, and the objective.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/block_groups.h"
#include "base/cell_table.h"
#include "base/parallel_blocks.h"
#include "base/logging.h"
#include "solvers/linear/logit_state.h"

namespace tlm {
namespace {

// The clamp keeps exp(-e) finite, since a double overflows a little above exp(709). At the low end
// the result stays strictly positive, while a large eta rounds to exactly 1.
double sigma(double eta) {
    const double e = std::min(700.0, std::max(-700.0, eta));
    return 1.0 / (1.0 + std::exp(-e));
}

// Cells with a valid code whose category's target is 0 in some margin.
std::vector<char> zero_target_cells(const logit_state& s) {
    const int M = s.cp.table.n_cells;
    std::vector<char> emptied(static_cast<std::size_t>(M), 0);
    for (int k = 0; k < s.p.K; ++k) {
        const int C = s.p.cat_counts[k];
        const double* t = s.p.targets[k];
        with_margin_codes(s.cp.table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                // One zero target in one margin is enough to empty the cell. A code outside 0..C-1
                // counts as missing, so that margin cannot empty it.
                if (j >= 0 && j < C && t[j] == 0.0) emptied[static_cast<std::size_t>(c)] = 1;
            }
        });
    }
    return emptied;
}

}  // namespace

// Needs the cells and the rows in place, because it sizes the vectors from M and S. It only sizes
// w, d and r; logit_weights and logit_residual fill them.
void logit_start(logit_state& s) {
    const int M = s.cp.table.n_cells;
    const std::size_t MM = static_cast<std::size_t>(M);
    s.eta0.assign(MM, 0.0);
    s.p0.assign(MM, 0.5);
    s.moves.assign(MM, 0);
    s.fixed = s.cp.X_init;
    const std::vector<char> emptied = zero_target_cells(s);
    for (std::size_t c = 0; c < MM; ++c) {
        const double X = s.cp.X_init[c], L = s.cp.L[c], U = s.cp.U[c];
        // A cell that does not move takes its mass from fixed: 0 when a zero target empties it,
        // otherwise its initial mass.
        s.moves[c] = X > LOGIT_TINY_MASS && !emptied[c];
        if (emptied[c]) s.fixed[c] = 0.0;
        // A box narrower than 1e-12 keeps p0 = 0.5 and eta0 = 0, which avoids dividing by a
        // vanishing width. Otherwise X = 2 in the box [1, 5] gives p = 0.25 and eta0 = ln(1/3),
        // about -1.099, and logit_weights at mu = 0 returns 1 + 0.25 * 4 = 2.
        if (U - L >= 1e-12) {
            double p = (X - L) / (U - L);
            // Both edge tests keep the logarithm below finite. A mass on its lower bound gets p =
            // 1e-6 and eta0 of about -13.8.
            if (!(p > 0.0)) p = LOGIT_EDGE;
            if (!(p < 1.0)) p = 1.0 - LOGIT_EDGE;
            s.p0[c] = p;
            s.eta0[c] = std::log(p / (1.0 - p));
        }
    }
    s.mu.assign(static_cast<std::size_t>(s.rows.S), 0.0);
    s.w.assign(MM, 0.0);
    s.d.assign(MM, 0.0);
    s.r.assign(static_cast<std::size_t>(s.rows.S), 0.0);
}

// The array w serves twice: it first receives the predictors and is then overwritten cell by cell
// with the weights, so each predictor must be read before its slot is written. Pass a null d when
// only the weights are needed, as the line search does for its trials.
void logit_weights(const logit_state& s, const double* mu, double* w, double* d) {
    const int M = s.cp.table.n_cells;
    row_predictors(s.rows, s.cp.table, mu, w);  // w holds z_c' mu for now
    for_each_block(M, s.rows.threads, [&](std::int64_t, std::int64_t from, std::int64_t to) {
        for (std::int64_t c = from; c < to; ++c) {
            const std::size_t u = static_cast<std::size_t>(c);
            if (!s.moves[u]) {
                w[c] = s.fixed[u];
                if (d) d[c] = 0.0;
                continue;
            }
            const double L = s.cp.L[u], width = s.cp.U[u] - L;
            const double q = sigma(s.eta0[u] + w[c]);
            w[c] = L + q * width;
            // The product q (1 - q) vanishes as a cell nears a bound. The floor keeps such a cell
            // present in the Newton matrix: q = 1e-9 would give about 1e-9 of the width and gets
            // 1e-6 of it instead. Near the bounds d is therefore not the exact derivative.
            if (d) d[c] = std::max(q * (1.0 - q) * width, 1e-6 * width);
        }
    });
}

// Scalar Newton iteration that changes only the total row's entry of mu, in place, and recomputes
// all weights at each step. It stops after 30 steps at the latest, so callers must evaluate the
// weights again at the final mu.
void logit_hold_total(const logit_state& s, double* mu) {
    const int M = s.cp.table.n_cells;
    const std::size_t tr = static_cast<std::size_t>(s.rows.total_row);
    std::vector<double> w(static_cast<std::size_t>(M));
    const double n = s.p.n;
    for (int step = 0; step < 30; ++step) {
        logit_weights(s, mu, w.data(), nullptr);
        double sums[2];  // W and the slope
        sum_over_blocks(M, s.rows.threads, 2, sums,
                        [&](std::int64_t from, std::int64_t to, double* part) {
                            double W = 0.0, slope = 0.0;
                            for (std::int64_t c = from; c < to; ++c) {
                                const std::size_t u = static_cast<std::size_t>(c);
                                W += w[u];
                                if (!s.moves[u]) continue;
                                // Exact derivative of the cell's weight in its predictor.
                                const double width = s.cp.U[u] - s.cp.L[u];
                                // Position in the box recovered from the weight itself, with 0 for
                                // a box without width so that nothing is divided by zero.
                                const double q = width > 0 ? (w[u] - s.cp.L[u]) / width : 0.0;
                                slope += q * (1.0 - q) * width;
                            }
                            part[0] = W;
                            part[1] = slope;
                        });
        const double W = sums[0], slope = sums[1];
        const double gap = n - W;
        // The negated comparisons also stop on NaN. A slope of 0, with no movable cell or all of
        // them at their bounds, leaves nothing to divide by. With n = 100, W = 98 and slope 20 the
        // coefficient rises by 0.1.
        if (!(std::fabs(gap) > 1e-15 * n) || !(slope > 0)) return;
        mu[tr] += gap / slope;
    }
}

// The outputs sum_sq and error may be null. Newton takes its damping from the returned maximum,
// the line search compares sum_sq, and convergence is judged on error.
double logit_residual(const logit_state& s, const double* w, double* r, double* sum_sq,
                      double* error) {
    row_totals tot;
    compute_row_totals(s.rows, s.cp.table, w, &tot);
    row_residual(s.rows, tot, s.p.n, r);
    double inf = 0.0, sq = 0.0;
    for (int i = 0; i < s.rows.S; ++i) {
        const double a = std::fabs(r[i]);
        if (!(a <= inf)) inf = a;  // NaN stays the largest
        sq += r[i] * r[i];
    }
    if (sum_sq) *sum_sq = sq;
    // The iteration also holds the total at n.
    if (error) *error = std::max(share_error(s.rows, tot), std::fabs(tot.W - s.p.n) / s.p.n);
    return inf;
}

// Tests each category on its own, so a true result does not prove that all the targets can be met
// together. It needs only the cells and their boxes, hence it can run before logit_start.
bool logit_targets_attainable(logit_state& s) {
    const calib_problem& p = s.p;
    const int M = s.cp.table.n_cells;
    std::vector<double> SLk, SUk;  // box totals of the margin's categories (and its missing slot)
    for (int k = 0; k < p.K; ++k) {
        // Range of the margin's valid mass V_k: what the valid cells can hold,
        // and what the total n leaves after the cells missing in k.
        double valid_L = 0.0, valid_U = 0.0, miss_L = 0.0, miss_U = 0.0;
        with_margin_codes(s.cp.table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const std::size_t u = static_cast<std::size_t>(c);
                const int j = codes[u];
                const bool valid = j >= 0 && j < p.cat_counts[k];
                (valid ? valid_L : miss_L) += s.cp.L[u];
                (valid ? valid_U : miss_U) += s.cp.U[u];
            }
        });
        // With n = 100, at most 30 in the missing cells and at least 50 in the valid ones, the
        // valid mass is at least max(50, 70) = 70.
        const double V_lo = std::max(valid_L, p.n - miss_U);
        const double V_hi = std::min(valid_U, p.n - miss_L);
        SLk.assign(static_cast<std::size_t>(p.cat_counts[k]) + 1, 0.0);
        SUk.assign(static_cast<std::size_t>(p.cat_counts[k]) + 1, 0.0);
        add_category_totals(s.cp.table, k, s.cp.L.data(), SLk.data());
        add_category_totals(s.cp.table, k, s.cp.U.data(), SUk.data());
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            const double SL = SLk[static_cast<std::size_t>(j)];
            const double SU = SUk[static_cast<std::size_t>(j)];
            const double t = p.targets[k][j];
            // The target is a share of the valid mass, so the mass it asks for spans t V_lo to t
            // V_hi. With t = 0.4 and V_lo = 70 that is at least 28, out of reach if the category's
            // upper boxes sum to 25. The relative slack of 1e-9 keeps rounding from refusing a
            // target that lies on the limit.
            const double m_lo = t * V_lo, m_hi = t * V_hi;
            double m = 0.0;
            if (m_lo > SU * 1.000000001)
                m = m_lo;
            else if (m_hi < SL * 0.999999999)
                m = m_hi;
            else
                continue;
            // The message reports m, the end of the required range closest to the boxes, as a mass
            // and not as the target share.
            s.out.status = CALIB_INFEASIBLE;
            char buf[MESSAGE_SIZE];
            std::snprintf(
                buf, sizeof buf,
                "logit: infeasible \xe2\x80\x94 margin %d category %d: target %.6g outside "
                "achievable [%.6g, %.6g] (relax min_weight/max_weight)",
                k, j, m, SL, SU);
            copy_message(s.out.message, buf);
            return false;
        }
    }
    return true;
}

double logit_objective(const logit_state& s, const double* W) {
    double f = 0.0;
    sum_over_blocks(s.cp.table.n_cells, s.rows.threads, 1, &f,
                    [&](std::int64_t from, std::int64_t to, double* sum) {
                        double part = 0.0;
                        for (std::int64_t c = from; c < to; ++c) {
                            const std::size_t i = static_cast<std::size_t>(c);
                            const double L = s.cp.L[i], width = s.cp.U[i] - L;
                            // Cells that cannot move, or whose p0 is just the placeholder of a
                            // thin box, add nothing.
                            if (!(width >= 1e-12) || !s.moves[i]) continue;
                            // Clamped because cell sums taken from the expanded weights can round
                            // slightly past a bound, which would put a negative number in a
                            // logarithm.
                            const double u = std::min(1.0, std::max(0.0, (W[c] - L) / width));
                            const double p = s.p0[i];
                            double term = 0.0;
                            // u ln u tends to 0 with u, so skipping the term gives the limit where
                            // 0 * log(0) would give NaN. For width 4, p = 0.25 and u = 0.5 the two
                            // terms sum to about 0.144 and the cell adds 0.575.
                            if (u > 1e-300) term += u * std::log(u / p);
                            if (1.0 - u > 1e-300) term += (1.0 - u) * std::log((1.0 - u) / (1.0 - p));
                            part += width * term;
                        }
                        *sum = part;
                    });
    return f;
}

}  // namespace tlm
