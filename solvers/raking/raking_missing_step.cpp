// The raking step of a margin with missing codes when cell boxes can bind:
// the margin's categories and its missing cells share the total mass by the
// split of base/valid_mass_split.h, each group scaled on its unclamped masses
// by the factor whose clamped total meets its part. The clamped total of a
// group is piecewise linear in the factor, with breakpoints L_c / y_c and
// U_c / y_c: they are sorted once per step (from the order the margin's
// previous step left them in), and every target of the split's search is
// then met exactly by a binary search over them.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/valid_mass_split.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// A breakpoint of a group's clamped total: L_c / y_c or U_c / y_c, with the
// cell and the bound it stands for (id 2 c for L_c, 2 c + 1 for U_c).
struct breakpoint {
    double at;
    double level;  // what the total's level gains past it: -L_c, or U_c
    double slope;  // what its slope gains: y_c, or -y_c
    std::uint32_t id;
};

// The order of the breakpoints: by value, equal values by id. A strict order
// makes the sorted sequence, and so the sums along it, one and the same
// whichever order the points came in.
inline bool before(const breakpoint& p, const breakpoint& q) {
    return p.at < q.at || (p.at == q.at && p.id < q.id);
}

// Sorts points that the previous sort of the same group left in nearly the
// right order (its masses have moved little since): insertion, which costs
// the points plus the distance they move, handing over to a full sort once
// that distance exceeds a few moves per point (the masses moved much).
void sort_from_previous(std::vector<breakpoint>& points) {
    const std::size_t P = points.size();
    std::size_t budget = 4 * P + 64;
    for (std::size_t i = 1; i < P; ++i) {
        if (!before(points[i], points[i - 1])) continue;
        const breakpoint p = points[i];
        std::size_t k = i;
        while (k > 0 && before(p, points[k - 1])) {
            points[k] = points[k - 1];
            --k;
        }
        points[k] = p;
        const std::size_t moved = i - k;
        if (moved > budget) {
            std::sort(points.begin(), points.end(), before);
            return;
        }
        budget -= moved;
    }
}

// The clamped total of a group of cells as a function of its factor a:
// lowest below the first breakpoint, then level[i] + slope[i] a between
// breakpoint i - 1 and breakpoint i.
struct clamped_curve {
    std::vector<double> at;       // breakpoints, ascending
    std::vector<double> level;    // P + 1 pieces
    std::vector<double> slope;    // P + 1 pieces
    std::vector<double> total;    // P: the total at each breakpoint
    double lowest = 0.0, highest = 0.0;

    // The curve of the cells at unclamped masses y. `order` holds the ids of
    // the group's breakpoints as the previous step of its margin sorted
    // them, and gets them as sorted now: from one sweep to the next the
    // masses move little, and the points are then nearly in order.
    void build(const std::vector<int>& cells, const double* y, const cell_boxes& box,
               std::vector<std::uint32_t>& order, std::vector<breakpoint>& points) {
        lowest = highest = 0.0;
        std::size_t P = 0;
        for (int c : cells) {
            const std::size_t ci = static_cast<std::size_t>(c);
            const double v = y[ci], L = box.L(ci), U = box.U(ci);
            lowest += L;
            if (!(v > 0)) {
                highest += L;
                continue;
            }
            highest += U;
            P += std::isfinite(U / v) ? 2 : 1;
        }
        // The breakpoint of id i, false when the cell has none for its bound.
        auto point_of = [&](std::uint32_t i, breakpoint& p) {
            const std::size_t ci = static_cast<std::size_t>(i >> 1);
            const double v = y[ci];
            if (!(v > 0)) return false;
            // Past L_c / y_c the cell's mass grows with the factor (level
            // loses L_c, the slope gains y_c); past U_c / y_c it stays at U_c.
            if (i & 1) {
                const double U = box.U(ci);
                p = {U / v, U, -v, i};
                return std::isfinite(p.at);
            }
            const double L = box.L(ci);
            p = {L / v, -L, v, i};
            return true;
        };
        points.resize(P);
        bool warm = order.size() == P;
        for (std::size_t i = 0; i < P && warm; ++i) warm = point_of(order[i], points[i]);
        if (warm) {
            sort_from_previous(points);
        } else {
            std::size_t i = 0;
            breakpoint p;
            for (int c : cells) {
                const std::uint32_t id = 2 * static_cast<std::uint32_t>(c);
                if (point_of(id, p)) points[i++] = p;
                if (point_of(id + 1, p)) points[i++] = p;
            }
            std::sort(points.begin(), points.end(), before);
        }
        order.resize(P);
        at.resize(P);
        level.resize(P + 1);
        slope.resize(P + 1);
        total.resize(P);
        level[0] = lowest;
        slope[0] = 0.0;
        for (std::size_t i = 0; i < P; ++i) {
            const breakpoint& p = points[i];
            order[i] = p.id;
            at[i] = p.at;
            total[i] = level[i] + slope[i] * p.at;
            level[i + 1] = level[i] + p.level;
            slope[i + 1] = slope[i] + p.slope;
        }
    }

    // The factor for target t within [lowest, highest]: at lowest the largest
    // factor with every cell at L_c, at highest the smallest with every cell
    // at U_c, in between the one exact factor.
    double factor(double t) const {
        const std::size_t P = at.size();
        if (P == 0) return 1.0;
        if (!(t > lowest)) return at[0];
        if (!(t < highest) && std::isfinite(highest)) return at[P - 1];
        const std::size_t i =
            static_cast<std::size_t>(std::lower_bound(total.begin(), total.end(), t) - total.begin());
        if (i < P && total[i] == t) return at[i];
        if (!(slope[i] > 0)) return i < P ? at[i] : at[P - 1];
        const double a = (t - level[i]) / slope[i];
        // Keep the factor on its piece against roundings of the sums.
        const double lo = i > 0 ? at[i - 1] : 0.0;
        return i < P ? std::min(std::max(a, lo), at[i]) : std::max(a, lo);
    }
};

}  // namespace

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
        curves[q].build(*cells[q], y, s.box, sorted[q], points);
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
