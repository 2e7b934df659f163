// Set-up, the margin step on unclamped masses and share errors among valid
// cells, shared by greenkhorn and sinkhorn.
#include "solvers/scaling/scaling_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/cancel.h"
#include "base/logging.h"

namespace tlm {

// Adds in cell order with no guard, so a NaN or infinite cell shows up in the total; callers test
// the result, not the cells.
double sum_of(const double* x, int M) {
    double s = 0.0;
    for (int c = 0; c < M; ++c) s += x[c];
    return s;
}

// Fills what later steps reuse without recounting: cells per category, cells with a missing code
// per margin, and box totals per group. None of these depend on the current masses. When
// prepare_cells fails, its status is returned before the model is filled, so the model must not be
// used; greenkhorn_solve returns at once in that case.
int scaling_setup(scaling_model& m, solver_outcome& out) {
    const calib_problem& p = m.p;
    cell_setup setup;
    setup.column_limit = true;
    const int status = prepare_cells(p, &m.cp, &out, setup);
    if (status != 0) return status;

    m.M = m.cp.table.n_cells;
    m.N = static_cast<double>(p.n);
    m.offsets = margin_offsets(p.K, p.cat_counts);
    m.cells_of.assign(static_cast<std::size_t>(m.offsets.back()), 0);
    m.missing_cells.assign(static_cast<std::size_t>(p.K), 0);
    int C_max = 0;
    for (int k = 0; k < p.K; ++k) {
        const unsigned C = static_cast<unsigned>(p.cat_counts[k]);
        C_max = std::max(C_max, p.cat_counts[k]);
        int* count = m.cells_of.data() + m.offsets[static_cast<std::size_t>(k)];
        int missing = 0;
        with_margin_codes(m.cp.table, k, [&](const auto* codes) {
            for (int c = 0; c < m.M; ++c) {
                // A negative code turns into a very large unsigned value, so the one test j < C
                // sends both negative and too large codes to the missing count.
                const unsigned j = static_cast<unsigned>(codes[c]);
                if (j < C)
                    ++count[j];
                else
                    ++missing;
            }
        });
        m.missing_cells[static_cast<std::size_t>(k)] = missing;
        if (missing > 0) m.any_missing = true;
    }
    // Sized for the margin with the most categories, because one factor buffer serves all margins
    // in turn.
    m.factors.assign(static_cast<std::size_t>(C_max), 1.0);
    // Each margin owns one group per category plus a last one for its missing cells, so margin k
    // starts at offsets[k] + k. With 3 and 2 categories the offsets are 0, 3, 5: there are 7
    // groups, and margin 1 starts at 3 + 1 = 4. box_factors and project_margin use the same
    // indexing and must change together with it.
    const std::size_t groups = static_cast<std::size_t>(m.offsets.back()) + static_cast<std::size_t>(p.K);
    m.box_L.assign(groups, 0.0);
    m.box_U.assign(groups, 0.0);
    for (int k = 0; k < p.K; ++k) {
        const std::size_t first = static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)] + k);
        add_category_totals(m.cp.table, k, m.cp.L.data(), m.box_L.data() + first);
        add_category_totals(m.cp.table, k, m.cp.U.data(), m.box_U.data() + first);
    }
    // One positive lower bound or one finite upper bound is enough. While the flag stays false,
    // project_margin skips the box solver and total_inside_boxes has nothing to do.
    for (std::size_t c = 0; c < m.cp.L.size(); ++c)
        if (m.cp.L[c] > 0 || std::isfinite(m.cp.U[c])) m.boxed = true;
    return 0;
}

// Tries the common factor N / S without applying it and calls the box-aware rescaling only if some
// cell would leave its box. With N = 100 and S = 80 the factor is 1.25, so a cell of 10 under an
// upper bound of 12 would reach 12.5 and trigger it. If no cell would leave, X keeps its present
// total S.
void total_inside_boxes(const scaling_model& m, double* X) {
    if (!m.boxed) return;
    const double S = sum_of(X, m.M);
    // Stops before the division for a zero, negative, infinite or NaN total; X is then left
    // untouched.
    if (!(std::isfinite(S) && S > 0)) return;
    const double f = m.N / S;
    bool leaves = false;
    for (int c = 0; c < m.M && !leaves; ++c) {
        const double v = X[c] * f;
        leaves = v < m.cp.L[static_cast<std::size_t>(c)] || v > m.cp.U[static_cast<std::size_t>(c)];
    }
    if (leaves) rescale_within_boxes(X, m.M, m.N, m.cp.L.data(), m.cp.U.data());
}

// Z is left as it is, so the part a box cuts off is not lost: a later factor applied to Z can
// bring the cell back off its bound.
void clamp_masses(const scaling_model& m, const double* Z, double* X) {
    for (int c = 0; c < m.M; ++c) X[c] = box(m, c, Z[c]);
}

namespace {

// What the next pass over the cells computes for a group.
enum group_state : char { GROUP_DONE, GROUP_LOW, GROUP_HIGH, GROUP_NEWTON };

// Group of a cell in margin k: its category, or C for a missing code.
template <class Code>
inline std::size_t group_of(const Code* codes, int c, unsigned C) {
    const unsigned j = static_cast<unsigned>(codes[c]);
    return j < C ? j : C;
}

}  // namespace

// Finds for each requested group the factor a for which the masses a Z, clamped to [L, U], add up
// to the group's target. The caller must have set target, solve and sumZ in m.groups, the missing
// cells being group C. Neither Z nor X is changed; results go to m.groups.a, where groups not
// asked for get 1.
void box_factors(scaling_model& m, int k, const double* Z) {
    const unsigned C = static_cast<unsigned>(m.p.cat_counts[k]);
    const std::size_t G = C + 1;
    group_factors& f = m.groups;
    const margin_codes& margin = m.cp.table.cell_codes[static_cast<std::size_t>(k)];
    const double* L = m.cp.L.data();
    const double* U = m.cp.U.data();
    const int M = m.M;
    // target and solve are inputs, so they are resized, which keeps the caller's values, while a
    // and state start afresh on each call.
    f.target.resize(G, 0.0);
    f.solve.resize(G, 0);
    f.a.assign(G, 1.0);
    f.g.resize(G);
    f.state.assign(G, GROUP_DONE);
    const double* sumL = m.box_L.data() + m.offsets[static_cast<std::size_t>(k)] + k;
    const double* sumU = m.box_U.data() + m.offsets[static_cast<std::size_t>(k)] + k;

    bool bound = false, newton = false;
    for (std::size_t q = 0; q < G; ++q) {
        if (!f.solve[q]) continue;
        const int cells = q < C ? m.cells_of[static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)]) + q]
                                : m.missing_cells[static_cast<std::size_t>(k)];
        const double target = f.target[q];
        // The order of the cases matters: targets the boxes cannot exceed or undercut are settled
        // first, so that Newton runs only where the target lies strictly between the box totals
        // and some mass can be scaled.
        if (cells == 0) {
            f.a[q] = 1.0;
        } else if (!(target > sumL[q])) {  // every cell on its lower bound
            // Infinity is the neutral start for the minimum taken over the cells below; the upper
            // case starts from 0 for its maximum.
            f.a[q] = INF;
            f.state[q] = GROUP_LOW;
            bound = true;
        } else if (!(target < sumU[q])) {  // every cell on its upper bound
            f.a[q] = 0.0;
            f.state[q] = GROUP_HIGH;
            bound = true;
        } else if (!(f.sumZ[q] > 0)) {
            f.a[q] = 1.0;
        } else {
            // This start is already the answer if no box binds, and the first Newton pass then
            // stops at once.
            f.a[q] = target / f.sumZ[q];
            f.state[q] = GROUP_NEWTON;
            newton = true;
        }
    }
    char* state = f.state.data();
    double* a = f.a.data();
    if (bound) {
        with_codes(margin, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const std::size_t q = group_of(codes, c, C);
                if (state[q] == GROUP_LOW) {
                    // The smallest ratio pushes all cells of the group down to their lower bounds.
                    // With L = 2, 3 and Z = 4, 12 the ratios are 0.5 and 0.25; a = 0.25 gives 1
                    // and 3, which clamp to 2 and 3. Cells with Z = 0 are skipped, since no factor
                    // moves them.
                    if (Z[c] > 0) a[q] = std::min(a[q], std::max(L[c], 0.0) / Z[c]);
                } else if (state[q] == GROUP_HIGH) {
                    // The mirror case needs the largest ratio: with U = 8, 9 and Z = 4, 3 the
                    // ratios are 2 and 3, and a = 3 gives 12 and 9, clamped to 8 and 9.
                    if (Z[c] > 0) a[q] = std::max(a[q], U[c] / Z[c]);
                }
            }
        });
        for (std::size_t q = 0; q < G; ++q) {
            if (state[q] == GROUP_LOW) {
                // Still infinite means that no cell of the group had positive Z; 1 keeps infinity
                // out of the later products.
                a[q] = std::isfinite(a[q]) ? a[q] : 1.0;
                state[q] = GROUP_DONE;
            } else if (state[q] == GROUP_HIGH) {
                a[q] = a[q] > 0 ? a[q] : 1.0;
                state[q] = GROUP_DONE;
            }
        }
    }
    if (!newton) return;
    // The clamped total is piecewise linear and nondecreasing in a: Newton
    // steps on it, kept inside the bracket, end on the right piece. Each
    // group iterates on its own cells, gathered once by a counting pass over
    // the codes (in increasing cell order), so that its sums stay in
    // registers and a group that needs few steps reads its cells few times.
    std::vector<int>& order = f.cells;
    std::vector<int>& start = f.start;
    // Slots are reserved for all groups, including those not iterated, whose slots may hold old
    // indices. The loop over groups must therefore skip any that are not in the Newton state.
    start.assign(G + 1, 0);
    for (std::size_t q = 0; q < G; ++q)
        start[q + 1] = start[q] + (q < C ? m.cells_of[static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)]) + q]
                                         : m.missing_cells[static_cast<std::size_t>(k)]);
    order.resize(static_cast<std::size_t>(M));
    {
        // A separate write position per group, so that start still marks the group limits when the
        // groups are read back.
        std::vector<int> next(start.begin(), start.end() - 1);
        with_codes(margin, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const std::size_t q = group_of(codes, c, C);
                if (state[q] == GROUP_NEWTON) order[static_cast<std::size_t>(next[q]++)] = c;
            }
        });
    }
    for (std::size_t q = 0; q < G; ++q) {
        if (state[q] != GROUP_NEWTON) continue;
        const int* cells = order.data() + start[q];
        const int count = start[q + 1] - start[q];
        const double target = f.target[q];
        double aq = a[q];
        double lo = 0.0, hi = INF;
        const double tol = 1e-14 * std::fabs(target);
        for (int it = 0; it < 200; ++it) {
            // gq is the clamped total minus the target and sq its slope, the sum of Z over cells
            // strictly inside their boxes. Take target 9, Z = 2, 4 and an upper bound of 5 on the
            // second cell. The start 9 / 6 = 1.5 gives 3 + 5, so gq = -1 and sq = 2; the next
            // factor is 1.5 + 0.5 = 2, which gives 4 + 5 = 9.
            double gq = -target, sq = 0.0;
            for (int i = 0; i < count; ++i) {
                const int c = cells[i];
                const double v = Z[c] * aq;
                if (v <= L[c]) {
                    gq += L[c];
                } else if (v >= U[c]) {
                    gq += U[c];
                } else {
                    gq += v;
                    sq += Z[c];
                }
            }
            if (std::fabs(gq) <= tol) break;
            // Since the total never falls as a grows, the sign of gq tells on which side of aq the
            // solution lies.
            if (gq < 0)
                lo = aq;
            else
                hi = aq;
            // With all cells on a bound the slope is 0 and Newton has no direction. Taking lo
            // makes the strict bracket test below fail on purpose, which leads to bisection, or to
            // doubling while no upper end is known.
            double next = sq > 0 ? aq - gq / sq : lo;
            if (!(next > lo && next < hi)) next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * aq;
            // Ends when a step or the bracket is down to rounding size; aq is kept as it stands,
            // as it is after the 200th pass.
            if (std::fabs(next - aq) <= 1e-16 * aq || (std::isfinite(hi) && hi - lo <= 1e-16 * hi))
                break;
            aq = next;
        }
        a[q] = aq;
        state[q] = GROUP_DONE;
    }
}

// Scales margin k towards its target shares, updating Z and X in place. Without missing codes each
// category gets its own target mass; with them the valid and missing masses must also be balanced.
// Totals and errors the caller holds are stale afterwards, which is why greedy_step calls refresh.
void project_margin(scaling_model& m, int k, double* Z, double* X) {
    const calib_problem& p = m.p;
    check_cancel(p);  // a margin of a large table is long enough to ask on its own
    const int C = p.cat_counts[k];
    const unsigned Cu = static_cast<unsigned>(C);
    const double* t = p.targets[k];
    const margin_codes& margin = m.cp.table.cell_codes[static_cast<std::size_t>(k)];
    const int* cells_of = m.cells_of.data() + m.offsets[static_cast<std::size_t>(k)];
    const bool has_missing = m.missing_cells[static_cast<std::size_t>(k)] > 0;
    const int M = m.M;
    std::vector<double>& a = m.factors;

    // Clamped and unclamped category totals, one pass over the margin's
    // codes; categories that vanish are left alone.
    std::vector<double>& Tz = m.Tz;
    std::vector<double>& Tx = m.Tx;
    std::vector<char>& active = m.active;
    Tz.assign(static_cast<std::size_t>(C), 0.0);
    Tx.assign(static_cast<std::size_t>(C), 0.0);
    double W = 0.0, Zmiss = 0.0;
    {
        double* tx = Tx.data();
        double* tz = Tz.data();
        with_codes(margin, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const unsigned j = static_cast<unsigned>(codes[c]);
                if (j < Cu) {
                    tx[j] += X[c];
                    tz[j] += Z[c];
                } else {
                    // W holds just the missing cells' mass at this point; the valid mass V is
                    // added after the pass.
                    W += X[c];
                    Zmiss += Z[c];
                }
            }
        });
    }
    double V = 0.0;  // the mass valid in the margin
    for (int j = 0; j < C; ++j) V += Tx[static_cast<std::size_t>(j)];
    W += V;
    // Records the margin's largest share error as it was before this step; it stays 0 if the
    // margin has no valid mass.
    m.step_error = 0.0;
    if (V > 0) {
        for (int j = 0; j < C; ++j) {
            const double e = std::fabs(Tx[static_cast<std::size_t>(j)] / V - t[j]);
            m.step_error = std::max(m.step_error, e);
        }
    }
    // An active category has cells, a clamped mass that is not negligible against the total, and
    // positive unclamped mass. The last condition protects the divisions by Tz and the logarithms
    // further down.
    active.assign(static_cast<std::size_t>(C), 0);
    for (int j = 0; j < C; ++j)
        active[static_cast<std::size_t>(j)] = cells_of[j] > 0 &&
                                              Tx[static_cast<std::size_t>(j)] >= W * 1e-15 &&
                                              Tz[static_cast<std::size_t>(j)] > 0;
    group_factors& f = m.groups;
    f.target.assign(static_cast<std::size_t>(C) + 1, 0.0);
    f.solve.assign(static_cast<std::size_t>(C) + 1, 0);
    f.sumZ.assign(Tz.begin(), Tz.end());
    // The missing cells' mass goes last, at index C, where group_of places those cells.
    f.sumZ.push_back(Zmiss);

    if (!has_missing) {
        for (int j = 0; j < C; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            // With n = 200, a share of 0.3 and an unclamped total of 40, the target is 60 and the
            // unboxed factor 1.5.
            f.target[js] = m.N * t[j];
            f.solve[js] = active[js];
        }
        if (m.boxed) {
            box_factors(m, k, Z);
            for (int j = 0; j < C; ++j)
                if (active[static_cast<std::size_t>(j)])
                    a[static_cast<std::size_t>(j)] = f.a[static_cast<std::size_t>(j)];
        } else {
            for (int j = 0; j < C; ++j)
                if (active[static_cast<std::size_t>(j)])
                    a[static_cast<std::size_t>(j)] = f.target[static_cast<std::size_t>(j)] /
                                                     Tz[static_cast<std::size_t>(j)];
        }
        const char* on = active.data();
        const double* factor = a.data();
        with_codes(margin, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const unsigned j = static_cast<unsigned>(codes[c]);
                // The factor buffer is shared between margins, so inactive entries may be left
                // from another one; the test on[j] keeps them from being applied.
                if (j < Cu && on[j]) scale_cell(m, c, factor[j], Z, X);
            }
        });
        return;
    }

    // Exact projection without boxes: factor kappa t_j / T_j with kappa the
    // t-weighted geometric mean of T_j / t_j, then every cell rescaled so
    // that the total is n.
    double logk = 0.0, tsum = 0.0, other = Zmiss;
    for (int j = 0; j < C; ++j) {
        const std::size_t js = static_cast<std::size_t>(j);
        if (active[js] && t[j] > 0) {
            // Example without boxes: t = 0.5, 0.5, T = 20, 80, missing mass 20, n = 120. The
            // geometric mean of 40 and 160 is kappa = 80, so the factors are 2 and 0.5 and the
            // total becomes 40 + 40 + 20 = 100. Then s = 1.2 gives 48, 48 and 24, which add up to
            // 120.
            logk += t[j] * (std::log(Tz[js]) - std::log(t[j]));
            tsum += t[j];
        } else if (!active[js]) {
            other += Tz[js];
        }
    }
    // Factors in logarithms: a target near the smallest double must not
    // overflow T_j / t_j on the way.
    const double log_kappa = tsum > 0 ? logk / tsum : 0.0;
    double after = other;
    for (int j = 0; j < C; ++j) {
        const std::size_t js = static_cast<std::size_t>(j);
        a[js] = !active[js] ? 1.0
                : t[j] > 0  ? std::exp(log_kappa + std::log(t[j]) - std::log(Tz[js]))
                            : 0.0;
        if (active[js]) after += a[js] * Tz[js];
    }
    const double s = after > 0 ? m.N / after : 1.0;
    // Tests the closed-form factors on all cells first. If none crosses a bound, clamping would
    // change nothing and the costlier split is not needed; a cell exactly on its bound counts as
    // inside.
    bool inside = true;
    if (m.boxed) {
        std::vector<double>& scaled = f.g;  // a_j s per category, s for the missing cells
        scaled.resize(static_cast<std::size_t>(C) + 1);
        for (int j = 0; j < C; ++j)
            scaled[static_cast<std::size_t>(j)] = a[static_cast<std::size_t>(j)] * s;
        scaled[static_cast<std::size_t>(C)] = s;
        const double* L = m.cp.L.data();
        const double* U = m.cp.U.data();
        with_codes(margin, [&](const auto* codes) {
            for (int c = 0; c < M && inside; ++c) {
                const double v = Z[c] * scaled[group_of(codes, c, Cu)];
                if (v < L[c] || v > U[c]) inside = false;
            }
        });
    }
    // Factor of the missing cells. It is s both when the closed form holds and when the split
    // fails; a successful split replaces it.
    double b = s;
    if (inside) {
        for (int j = 0; j < C; ++j) a[static_cast<std::size_t>(j)] *= s;
    } else {
        // Under binding boxes: the valid mass V splits into t_j V per
        // category and T - V for the missing cells, each by its box factor,
        // where the missing cells' factor is the t-weighted geometric mean of
        // the category factors (see base/valid_mass_split.h). Categories
        // left alone keep their mass, and those of target 0 go to their lower
        // box totals; the rest of n is split.
        const double* sumL = m.box_L.data() + m.offsets[static_cast<std::size_t>(k)] + k;
        const double* sumU = m.box_U.data() + m.offsets[static_cast<std::size_t>(k)] + k;
        std::vector<split_group>& groups = m.split;
        groups.assign(static_cast<std::size_t>(C) + 1, split_group{});
        double held = 0.0;  // mass of the categories outside the split
        for (int j = 0; j < C; ++j) {
            const std::size_t js = static_cast<std::size_t>(j);
            split_group& q = groups[js];
            if (!active[js]) {
                held += Tx[js];
                continue;
            }
            q.lowest = sumL[js];
            q.highest = sumU[js];
            if (t[j] > 0 && tsum > 0) {
                // Dividing by tsum makes the split shares add up to 1 even if categories were left
                // out: active shares 0.2 and 0.3 become 0.4 and 0.6.
                q.coef = t[j] / tsum;
                q.slope = t[j] / tsum;
            } else {
                held += sumL[js];
            }
        }
        split_group& miss = groups[static_cast<std::size_t>(C)];
        // The slope of -1 gives the missing cells offset - V. With n = 100, held = 10 and V = 60
        // they get 30, and shares of 0.4 and 0.6 get 24 and 36, 90 in all. The coefficient of -1
        // sets their log factor against the weighted mean of the category log factors.
        miss.coef = -1.0;
        miss.slope = -1.0;
        miss.offset = m.N - held;
        miss.lowest = sumL[C];
        miss.highest = sumU[C];
        // Evaluates one trial split: group targets in, log factors out. Z and sumZ must stay
        // unchanged until the split is settled, because each trial starts again from the same
        // masses; the cells are scaled only in the last loop.
        auto solve = [&](const double* target, double* v) {
            for (int q = 0; q <= C; ++q) {
                const std::size_t qs = static_cast<std::size_t>(q);
                f.target[qs] = target[qs];
                f.solve[qs] = q == C || active[qs];
            }
            box_factors(m, k, Z);
            for (int q = 0; q <= C; ++q)
                v[static_cast<std::size_t>(q)] = split_log(f.a[static_cast<std::size_t>(q)]);
        };
        double V = 0.0;
        if (split_valid_mass(groups, m.splitting, solve, &V)) {
            for (int j = 0; j < C; ++j) {
                const std::size_t js = static_cast<std::size_t>(j);
                // A factor of 0 for a zero target leaves the clamp to lift those cells to their
                // lower bounds, which is the mass already counted in held.
                a[js] = !active[js] ? 1.0 : t[j] > 0 ? std::exp(m.splitting.v[js]) : 0.0;
            }
            b = std::exp(m.splitting.v[static_cast<std::size_t>(C)]);
        } else {
            // No split keeps every group within its box totals (targets the
            // boxes cannot hold): the unbounded step, clamped.
            for (int j = 0; j < C; ++j) a[static_cast<std::size_t>(j)] *= s;
        }
    }
    const char* on = active.data();
    const double* factor = a.data();
    with_codes(margin, [&](const auto* codes) {
        for (int c = 0; c < M; ++c) {
            const unsigned j = static_cast<unsigned>(codes[c]);
            if (j < Cu) {
                if (on[j]) scale_cell(m, c, factor[j], Z, X);
            } else {
                scale_cell(m, c, b, Z, X);
            }
        }
    });
}

// Shares are taken of the mass valid in each margin, not of the total, so missing cells do not
// count as an error. Totals 30 and 50 against targets of 0.5 each give 0.375 and 0.625, an error
// of 0.125.
void margin_errors(const scaling_model& m, const std::vector<double>& totals, double* e) {
    const calib_problem& p = m.p;
    for (int k = 0; k < p.K; ++k) {
        const int C = p.cat_counts[k];
        const double* t = p.targets[k];
        const double* T = totals.data() + m.offsets[static_cast<std::size_t>(k)];
        double V = 0.0;
        for (int j = 0; j < C; ++j) V += T[j];
        double err = 0.0;
        for (int j = 0; j < C; ++j) {
            // With no valid mass the target itself is the error, so such a margin reads as unmet
            // rather than dividing by zero.
            const double d = V > 0 ? std::fabs(T[j] / V - t[j]) : std::fabs(t[j]);
            raise_max(err, d);  // a NaN share raises the error for good
        }
        e[k] = err;
    }
}

metric_record scaling_metrics(const scaling_model& m, const double* X, double W) {
    std::vector<double> totals;
    margin_totals(m.p, m.cp.table, X, m.offsets, totals);
    metric_record rec = metrics_from_totals(m.p, m.offsets, totals, W);
    bool finite = std::isfinite(W);
    for (double T : totals) finite = finite && std::isfinite(T);
    // One non-finite total spoils the whole record. Infinity in all fields makes improves() reject
    // the state, so it cannot become a best snapshot.
    if (!finite)
        for (double& v : rec) v = INF;
    return rec;
}

}  // namespace tlm
