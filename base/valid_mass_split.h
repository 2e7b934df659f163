// The step of one margin with missing codes on cell masses inside boxes.
//
// The margin's groups are its categories and the cells missing in it. Its
// exact step (on the dual of the bounded Kullback-Leibler projection: the
// margin's multipliers together with the one of the total mass) gives group q
// the factor a_q on its unclamped masses, so that its clamped total
// S_q(a_q) = sum_c clip(a_q z_c, L_c, U_c) meets its part of the split of
// the total T: t_j V for category j, T - V for the missing cells, with V the
// valid mass; and the factors keep the form the projection's point has, the
// factor of the missing cells equal to the t-weighted geometric mean of the
// category factors. With log factors v_q that is one balance in V,
//   g(V) = sum_j (t_j / sum t) v_j(t_j V) - v_miss(T - V) = 0,
// non-decreasing in V. A group whose cells all sit at their bounds at the
// root (a category at its upper box total, say) has a whole interval of
// factors with the same clamped total, and g jumps there: its factor is the
// one that closes the balance. Without boxes that bind V has the closed form
// T kappa / (kappa + M); this is its bounded counterpart.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace tlm {

// One group of cells in the split: its target mass is slope * V + offset.
struct split_group {
    double coef = 0.0;     // weight of its log factor in the balance (t_j / sum t, or -1)
    double slope = 0.0;    // t_j for a category, -1 for the missing cells
    double offset = 0.0;   // 0 for a category, T for the missing cells
    double lowest = 0.0;   // its clamped total at factor 0 (every cell at L_c)
    double highest = 0.0;  // its clamped total at an unbounded factor
};

// Scratch of split_valid_mass, kept by the caller between margin steps.
struct split_work {
    std::vector<double> target, v, va, vb;
};

// Log of a factor, kept finite: a group held at zero mass has factor 0.
inline double split_log(double a) { return std::log(std::max(a, 1e-300)); }

// Finds the split and the groups' log factors (into work.v, in group order).
// solve(target, v) must fill v[q] with the log factor of group q for the
// target masses target[q], each within [lowest, highest]: at lowest the
// largest factor holding every cell at L_c, at highest the smallest holding
// every cell at U_c. Returns false, leaving work.v unset, when no V puts every
// group's target within its box totals.
template <class Solve>
bool split_valid_mass(const std::vector<split_group>& groups, split_work& work, Solve&& solve,
                      double* V_out) {
    const std::size_t G = groups.size();
    work.target.resize(G);
    work.v.resize(G);
    work.va.resize(G);
    work.vb.resize(G);
    // The range of V over which every target stays within its box totals,
    // and the group that ends it on either side.
    double V_lo = 0.0, V_hi = INFINITY;
    std::size_t at_lo = G, at_hi = G;
    for (std::size_t q = 0; q < G; ++q) {
        const split_group& s = groups[q];
        if (!(s.slope != 0)) continue;
        double a = (s.lowest - s.offset) / s.slope, b = (s.highest - s.offset) / s.slope;
        if (s.slope < 0) std::swap(a, b);
        if (a > V_lo) {
            V_lo = a;
            at_lo = q;
        }
        if (b < V_hi) {
            V_hi = b;
            at_hi = q;
        }
    }
    if (!(V_lo <= V_hi)) {
        // Roundings of box totals that meet exactly.
        if (!(V_lo - V_hi <= 1e-13 * std::max(1.0, std::fabs(V_hi)))) return false;
        V_lo = V_hi = 0.5 * (V_lo + V_hi);
    }
    auto balance = [&](double V, std::vector<double>& v) {
        for (std::size_t q = 0; q < G; ++q) {
            const split_group& s = groups[q];
            work.target[q] = std::min(std::max(s.slope * V + s.offset, s.lowest), s.highest);
        }
        solve(work.target.data(), v.data());
        double g = 0.0;
        for (std::size_t q = 0; q < G; ++q) g += groups[q].coef * v[q];
        return g;
    };
    // A root at an end of the range: the group that ends it has every cell
    // at a bound there, and its factor closes the balance.
    auto close_at = [&](std::size_t q, double g, std::vector<double>& v) {
        work.v = v;
        if (q < G && groups[q].coef != 0) work.v[q] -= g / groups[q].coef;
    };
    const bool bounded_above = std::isfinite(V_hi);
    double gb = 0.0;
    if (bounded_above) {
        gb = balance(V_hi, work.vb);
        if (!(gb > 0)) {
            close_at(at_hi, gb, work.vb);
            *V_out = V_hi;
            return true;
        }
    }
    double ga = balance(V_lo, work.va);
    if (!(ga < 0)) {
        close_at(at_lo, ga, work.va);
        *V_out = V_lo;
        return true;
    }
    double a = V_lo, b = V_hi;
    if (!bounded_above) {
        // An unbounded range: double V until the balance turns.
        b = std::max(2.0 * V_lo, 1.0);
        for (int it = 0; it < 2100; ++it) {
            gb = balance(b, work.vb);
            if (gb > 0 || !std::isfinite(b)) break;
            a = b;
            ga = gb;
            work.va.swap(work.vb);
            b *= 2.0;
        }
        if (!(gb > 0)) {
            work.v = work.vb;
            *V_out = b;
            return true;
        }
    }
    // Regula falsi with the Illinois correction, bisection when it stalls;
    // g(a) < 0 < g(b) throughout.
    int side = 0;
    for (int it = 0; it < 200; ++it) {
        if (!(b - a > 1e-15 * std::max(std::fabs(a), std::fabs(b)))) break;
        double V = b - gb * (b - a) / (gb - ga);
        if (it % 4 == 3 || !(V > a && V < b)) V = 0.5 * (a + b);
        const double g = balance(V, work.v);
        if (g == 0) {
            *V_out = V;
            return true;
        }
        if (g < 0) {
            a = V;
            ga = g;
            work.va.swap(work.v);
            if (side == -1) gb *= 0.5;
            side = -1;
        } else {
            b = V;
            gb = g;
            work.vb.swap(work.v);
            if (side == 1) ga *= 0.5;
            side = 1;
        }
    }
    // Recompute the ends' balances (the Illinois halvings changed them) and
    // interpolate every group's factor between the ends of the bracket: the
    // balance closes exactly, and each group's total lies between its targets
    // at the two ends. At a jump, the group that jumps takes up the gap.
    ga = 0.0;
    gb = 0.0;
    for (std::size_t q = 0; q < G; ++q) {
        ga += groups[q].coef * work.va[q];
        gb += groups[q].coef * work.vb[q];
    }
    const double theta = gb > ga ? std::min(std::max(-ga / (gb - ga), 0.0), 1.0) : 0.5;
    for (std::size_t q = 0; q < G; ++q)
        work.v[q] = work.va[q] + theta * (work.vb[q] - work.va[q]);
    *V_out = a + theta * (b - a);
    return true;
}

}  // namespace tlm
