// The raking step of a margin with missing codes when cell boxes can bind:
// the margin's categories and its missing cells share the total mass by the
// split of base/valid_mass_split.h, each group scaled on its unclamped masses
// by the factor whose clamped total meets its part (base/clamped_curve.h).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/clamped_curve.h"
#include "base/valid_mass_split.h"
#include "solvers/raking/raking_state.h"

namespace tlm {

bool raking_missing_step(raking_state& s, int f, double T, double* x, double* y, double* r) {
    const calib_problem& p = s.p;
    const int C = p.cat_counts[f];
    const std::size_t fi = static_cast<std::size_t>(f);
    const double* targets = p.targets[f];
    const std::size_t G = static_cast<std::size_t>(C) + 1;

    // The cells of every category, and last those missing in the margin.
    std::vector<const std::vector<int>*> cells(G);
    if (s.lists.empty()) {
        s.want.assign(G, 1);
        s.want[static_cast<std::size_t>(C)] = 0;
        s.gathered.resize(std::max(s.gathered.size(), G));
        gather_category_cells(s.table, f, s.want.data(), s.gathered);
    }
    for (int j = 0; j < C; ++j)
        cells[static_cast<std::size_t>(j)] = s.lists.empty() ? &s.gathered[static_cast<std::size_t>(j)]
                                                             : &s.lists[fi][static_cast<std::size_t>(j)];
    cells[static_cast<std::size_t>(C)] = &s.missing_cells[fi];
    // Targets the cell boxes cannot reach have no calibrated point: such a
    // run scales the masses the cells hold (as the other margins' steps do).
    if (s.infeasible_targets)
        for (std::size_t q = 0; q < G; ++q)
            for (int c : *cells[q]) y[c] = x[c];

    // Categories that vanish restart from their lower bounds (their target
    // positive) and, like empty ones, stay out of the split; the others
    // share the valid mass by their targets.
    std::vector<char>& in_split = s.redo_want;
    in_split.assign(G, 0);
    double held = 0.0, tsum = 0.0;
    for (int j = 0; j < C; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j);
        const std::vector<int>& group = *cells[jj];
        if (group.empty()) continue;
        double o = 0.0, O = 0.0;
        for (int c : group) {
            o += x[c];
            O += y[c];
        }
        if (o < T * 1e-15 || o < 1e-15 || !(O > 0)) {
            if (targets[j] > 0)
                for (int c : group) x[c] = y[c] = s.box.L(static_cast<std::size_t>(c));
            for (int c : group) held += x[c];
            continue;
        }
        in_split[jj] = 1;
        if (targets[j] > 0) tsum += targets[j];
    }
    in_split[static_cast<std::size_t>(C)] = 1;

    std::vector<clamped_curve> curves(G);
    std::vector<breakpoint> points;
    std::vector<std::vector<std::uint32_t>>& sorted = s.breakpoints[fi];
    sorted.resize(G);
    std::vector<split_group> groups(G);
    for (std::size_t q = 0; q < G; ++q) {
        if (!in_split[q]) continue;
        curves[q].build(
            *cells[q], [&](int c) { return y[c]; },
            [&](int c) { return s.box.L(static_cast<std::size_t>(c)); },
            [&](int c) { return s.box.U(static_cast<std::size_t>(c)); }, sorted[q], points);
        split_group& g = groups[q];
        g.lowest = curves[q].lowest;
        g.highest = curves[q].highest;
        if (q == static_cast<std::size_t>(C)) {
            g.coef = g.slope = -1.0;
        } else if (targets[q] > 0 && tsum > 0) {
            g.coef = g.slope = targets[q] / tsum;
        } else {
            held += g.lowest;  // a target of 0: every cell at its lower bound
        }
    }
    groups[static_cast<std::size_t>(C)].offset = T - held;
    auto solve = [&](const double* target, double* v) {
        for (std::size_t q = 0; q < G; ++q)
            v[q] = in_split[q] ? split_log(curves[q].factor(target[q])) : 0.0;
    };
    double V = 0.0;
    if (!split_valid_mass(groups, s.splitting, solve, &V)) return false;

    for (std::size_t q = 0; q < G; ++q) {
        if (!in_split[q]) continue;
        const bool zero = q < static_cast<std::size_t>(C) && !(targets[q] > 0);
        const double a = zero ? 0.0 : std::exp(s.splitting.v[q]);
        double mass = 0.0;
        for (int c : *cells[q]) {
            const std::size_t ci = static_cast<std::size_t>(c);
            if (y[ci] != 0) {
                const double v = y[ci] * a;
                if (std::isfinite(v)) y[ci] = v;
            }
            x[ci] = std::min(std::max(y[ci], s.box.L(ci)), s.box.U(ci));
            mass += x[ci];
        }
        r[q] = mass;
    }
    for (int j = 0; j < C; ++j) {
        const std::size_t jj = static_cast<std::size_t>(j);
        if (in_split[jj]) continue;
        double mass = 0.0;
        for (int c : *cells[jj]) mass += x[c];
        r[jj] = mass;
    }
    return true;
}

}  // namespace tlm
