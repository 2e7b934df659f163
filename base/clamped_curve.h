// The clamped total of a group of cells as a function of one factor a on
// their unclamped masses: S(a) = sum_c clip(a y_c, L_c, U_c), piecewise
// linear in a with breakpoints L_c / y_c and U_c / y_c. They are sorted once
// per step (from the order the group's previous step left them in), and every
// target total is then met exactly by a binary search over them: the groups'
// factors in the split of base/valid_mass_split.h.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlm {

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
inline bool breakpoint_before(const breakpoint& p, const breakpoint& q) {
    return p.at < q.at || (p.at == q.at && p.id < q.id);
}

// Sorts points that the previous sort of the same group left in nearly the
// right order (its masses have moved little since): insertion, which costs
// the points plus the distance they move, handing over to a full sort once
// that distance exceeds a few moves per point (the masses moved much).
inline void sort_from_previous(std::vector<breakpoint>& points) {
    const std::size_t P = points.size();
    std::size_t budget = 4 * P + 64;
    for (std::size_t i = 1; i < P; ++i) {
        if (!breakpoint_before(points[i], points[i - 1])) continue;
        const breakpoint p = points[i];
        std::size_t k = i;
        while (k > 0 && breakpoint_before(p, points[k - 1])) {
            points[k] = points[k - 1];
            --k;
        }
        points[k] = p;
        const std::size_t moved = i - k;
        if (moved > budget) {
            std::sort(points.begin(), points.end(), breakpoint_before);
            return;
        }
        budget -= moved;
    }
}

// lowest below the first breakpoint, then level[i] + slope[i] a between
// breakpoint i - 1 and breakpoint i.
struct clamped_curve {
    std::vector<double> at;       // breakpoints, ascending
    std::vector<double> level;    // P + 1 pieces
    std::vector<double> slope;    // P + 1 pieces
    std::vector<double> total;    // P: the total at each breakpoint
    double lowest = 0.0, highest = 0.0;

    // The curve of the cells at unclamped masses y(c) with boxes
    // [L(c), U(c)]. `order` holds the ids of the group's breakpoints as the
    // previous step of its margin sorted them, and gets them as sorted now:
    // from one sweep to the next the masses move little, and the points are
    // then nearly in order. points is the caller's scratch.
    template <class Mass, class Lower, class Upper>
    void build(const std::vector<int>& cells, Mass&& y, Lower&& L_of, Upper&& U_of,
               std::vector<std::uint32_t>& order, std::vector<breakpoint>& points) {
        lowest = highest = 0.0;
        std::size_t P = 0;
        for (int c : cells) {
            const double v = y(c), L = L_of(c), U = U_of(c);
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
            const int c = static_cast<int>(i >> 1);
            const double v = y(c);
            if (!(v > 0)) return false;
            // Past L_c / y_c the cell's mass grows with the factor (level
            // loses L_c, the slope gains y_c); past U_c / y_c it stays at U_c.
            if (i & 1) {
                const double U = U_of(c);
                p = {U / v, U, -v, i};
                return std::isfinite(p.at);
            }
            const double L = L_of(c);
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
            std::sort(points.begin(), points.end(), breakpoint_before);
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

}  // namespace tlm
