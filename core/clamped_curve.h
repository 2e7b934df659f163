// The clamped total of a group of cells as a function of one factor a on
// their masses: S(a) = sum_c clip(a y_c, L_c, U_c), piecewise linear in a with
// breakpoints L_c / y_c and U_c / y_c. They are sorted once, and every target
// total is then met exactly by a binary search over them (the groups' factors
// of core/valid_mass_split.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace tlm {

// lowest below the first breakpoint, then level[i] + slope[i] a between
// breakpoint i - 1 and breakpoint i.
struct clamped_curve {
    // A breakpoint and the changes of level and slope past it.
    using point = std::pair<double, std::pair<double, double>>;

    std::vector<double> at;       // breakpoints, ascending
    std::vector<double> level;    // P + 1 pieces
    std::vector<double> slope;    // P + 1 pieces
    std::vector<double> total;    // P: the total at each breakpoint
    double lowest = 0.0, highest = 0.0;

    // The curve of the cells c in `cells` with masses y(c) and boxes
    // [L(c), U(c)]; points is the caller's scratch.
    template <class Cells, class Mass, class Lower, class Upper>
    void build(const Cells& cells, Mass&& y, Lower&& L_of, Upper&& U_of, std::vector<point>& points) {
        points.clear();
        lowest = highest = 0.0;
        for (int c : cells) {
            const double v = y(c), L = L_of(c), U = U_of(c);
            lowest += L;
            if (!(v > 0)) {
                highest += L;
                continue;
            }
            highest += U;
            points.push_back({L / v, {-L, v}});
            if (std::isfinite(U / v)) points.push_back({U / v, {U, -v}});
        }
        std::sort(points.begin(), points.end(),
                  [](const point& p, const point& q) { return p.first < q.first; });
        const std::size_t P = points.size();
        at.resize(P);
        level.resize(P + 1);
        slope.resize(P + 1);
        total.resize(P);
        level[0] = lowest;
        slope[0] = 0.0;
        for (std::size_t i = 0; i < P; ++i) {
            at[i] = points[i].first;
            total[i] = level[i] + slope[i] * at[i];
            level[i + 1] = level[i] + points[i].second.first;
            slope[i + 1] = slope[i] + points[i].second.second;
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
