// The scaling of one category of a margin on the list of its cells: the
// active-set passes towards its target mass under the cell boxes and, where
// those passes do not settle, the exact factor on the piecewise-linear total.
// The streaming passes of raking_stream_scaling.cpp do the same for all of a
// margin's categories at once; this is the arithmetic they reproduce, kept
// here on its own so that it can be read in one place.
#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/raking/raking_passes.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Total of the category's clamped masses at factor a, and the unclamped
// mass of the cells strictly inside their boxes (the slope of the total).
double clamped_total(const raking_state& s, const std::vector<int>& cells, const double* y,
                     double a, double* slope) {
    double g = 0.0, free = 0.0;
    for (int c : cells) {
        const std::size_t ci = static_cast<std::size_t>(c);
        const double v = scaled_mass(y[ci], a);
        if (v <= s.box.L(ci)) {
            g += s.box.L(ci);
        } else if (v >= s.box.U(ci)) {
            g += s.box.U(ci);
        } else {
            g += v;
            free += y[ci];
        }
    }
    *slope = free;
    return g;
}

// The factor a with sum over the cells of clamp(a y_c) = t: Newton steps on
// that piecewise-linear, non-decreasing total from the guess a0, kept inside
// a bracket (a step lands exactly once it stays on one linear piece); should
// they not settle, the breakpoints L_c / y_c and U_c / y_c, between which the
// total is linear, are walked in order. Returns false when no positive factor
// reaches t.
bool exact_factor(const raking_state& s, const std::vector<int>& cells, const double* y, double t,
                  double a0, double* factor) {
    double lowest = 0.0, highest = 0.0;  // totals at factor 0 and at infinity
    for (int c : cells) {
        const std::size_t ci = static_cast<std::size_t>(c);
        lowest += s.box.L(ci);
        highest += y[ci] > 0 ? s.box.U(ci) : s.box.L(ci);
    }
    if (!(t < highest)) {
        // Out of reach above: the smallest factor that holds every cell at
        // its upper bound.
        double a = 0.0;
        for (int c : cells) {
            const std::size_t ci = static_cast<std::size_t>(c);
            if (y[ci] > 0) a = std::max(a, s.box.U(ci) / y[ci]);
        }
        *factor = a;
        return a > 0 && std::isfinite(a);
    }
    if (!(t > lowest)) return false;

    double lo = 0.0, hi = INF;  // g(lo) < t <= g(hi)
    double a = a0 > 0 && std::isfinite(a0) ? a0 : 1.0;
    for (int step = 0; step < 50; ++step) {
        double slope = 0.0;
        const double g = clamped_total(s, cells, y, a, &slope);
        if (std::fabs(g - t) <= 1e-14 * t) {
            *factor = a;
            return true;
        }
        if (g < t)
            lo = a;
        else
            hi = a;
        double next = slope > 0 ? a + (t - g) / slope : -1.0;
        if (!(next > lo && next < hi)) next = std::isfinite(hi) ? 0.5 * (lo + hi) : 2.0 * a;
        a = next;
    }

    return breakpoint_factor(s, cells, y, t, factor);
}

}  // namespace

double category_mass(const std::vector<int>& cells, const double* x) {
    double r = 0.0;
    for (int c : cells) r += x[c];
    return r;
}

double lower_sum(const std::vector<int>& cells, const cell_boxes& box) {
    double r = 0.0;
    for (int c : cells) r += box.L(static_cast<std::size_t>(c));
    return r;
}

// An empty or vanishing category restarts from its lower bounds.
void set_to_lower(const std::vector<int>& cells, const cell_boxes& box, double* x, double* y) {
    for (int c : cells) x[c] = y[c] = box.L(static_cast<std::size_t>(c));
}

// The factor a with sum over the cells of clamp(a y_c) = t found by walking
// the breakpoints L_c / y_c and U_c / y_c in order, between which the total
// is linear. Returns false when no positive factor reaches t.
bool breakpoint_factor(const raking_state& s, const std::vector<int>& cells, const double* y,
                       double t, double* factor) {
    struct breakpoint {
        double a;      // factor at which the cell changes regime
        double level;  // change of the constant part of the total
        double slope;  // change of the slope of the total
    };
    std::vector<breakpoint> points;
    points.reserve(2 * cells.size());
    double level = 0.0;  // total of the cells at a bound
    for (int c : cells) {
        const std::size_t ci = static_cast<std::size_t>(c);
        const double v = y[ci];
        const double L = s.box.L(ci), U = s.box.U(ci);
        if (!(v > 0)) {
            level += clamp_cell(s, ci, 0.0);
            continue;
        }
        level += L;
        points.push_back({L / v, -L, v});
        if (std::isfinite(U / v)) points.push_back({U / v, U, -v});
    }
    std::sort(points.begin(), points.end(),
              [](const breakpoint& p, const breakpoint& q) { return p.a < q.a; });
    double slope = 0.0;
    for (const breakpoint& b : points) {
        if (level + slope * b.a >= t) break;
        level += b.level;
        slope += b.slope;
    }
    if (!(slope > 0)) return false;
    *factor = (t - level) / slope;
    return *factor > 0 && std::isfinite(*factor);
}

// Scales the category's cells towards total t, fixing cells that would leave
// their bounds (active set). The factor is found on the unclamped masses y:
// every cell's unclamped mass takes it, and its mass x is the clamp of the new
// unclamped mass into [L_c, U_c]. Scaling the clamped masses instead would
// keep a clamp from an early sweep as a factor that no category factor can
// express, and the end point would depend on the path taken. Returns the
// factor.
double bounded_scaling(raking_state& s, const std::vector<int>& cells, double* x, double* y,
                       double t) {
    const std::size_t m = cells.size();
    s.scratch_fixed.assign(m, 0);  // 0 free, 1 at lower bound, 2 at upper bound
    double F = 0.0;
    double O = 0.0;
    for (int c : cells) O += y[c];
    double factor = 0.0;
    double last_ratio = 0.0;  // ratio of the last pass with mass left to place
    std::size_t passes = 0;
    bool fixed_low = false, fixed_high = false;  // some pass fixed a cell at L_c, at U_c
    bool exact_wanted = false;                   // the passes stopped before settling
    for (;;) {
        const double u = t - F;
        if (u <= 0) {
            factor = 0.0;
            break;
        }
        const double ratio = u / O;
        last_ratio = ratio;
        bool fixed_any = false;
        for (std::size_t l = 0; l < m; ++l) {
            if (s.scratch_fixed[l]) continue;
            const std::size_t c = static_cast<std::size_t>(cells[l]);
            const double b = y[c];
            const double w = ratio * b;
            if (w > s.box.U(c)) {
                s.scratch_fixed[l] = 2;
                F += s.box.U(c);
                O -= b;
                fixed_any = fixed_high = true;
            } else if (w < s.box.L(c)) {
                s.scratch_fixed[l] = 1;
                F += s.box.L(c);
                O -= b;
                fixed_any = fixed_low = true;
            }
        }
        ++passes;
        if (!fixed_any) {
            factor = u / O;
            break;
        }
        if (passes >= m || O < 1e-15) {
            factor = (O > 0 && t - F > 0) ? (t - F) / O : 0.0;
            break;
        }
        // Unclamped masses far beyond their bounds make these passes fix a
        // few cells at a time; after a handful the factor is found directly.
        if (passes >= MAX_ACTIVE_SET_PASSES) {
            factor = (O > 0 && t - F > 0) ? (t - F) / O : ratio;
            exact_wanted = true;
            break;
        }
    }
    // Passes that fix cells at both bounds can leave a cell fixed that the
    // final factor would free, or end without a factor; the category then
    // misses its target, and the point the sweeps settle on would not be the
    // one bounded raking means. The factor is then found exactly on the
    // piecewise-linear total. (Passes that fix cells at one bound only move
    // the ratio monotonically towards the factor and find it exactly.)
    if (((fixed_low && fixed_high) || exact_wanted) && t > 0) {
        double g = 0.0;
        if (factor > 0)
            for (int c : cells) g += clamp_cell(s, static_cast<std::size_t>(c), factor * y[c]);
        double exact = 0.0;
        if (!(std::fabs(g - t) <= 1e-12 * t) && exact_factor(s, cells, y, t, factor, &exact))
            factor = exact;
    }
    // Passes that end with every cell at a bound, or with the bounds holding
    // more than the target, leave no factor: the cells then take the ratio of
    // the last pass, which keeps those it fixed beyond their bounds and the
    // unclamped masses positive, so that later sweeps can still move them.
    if (!(factor > 0) && t > 0 && last_ratio > 0 && std::isfinite(last_ratio)) factor = last_ratio;
    for (std::size_t l = 0; l < m; ++l) {
        const std::size_t c = static_cast<std::size_t>(cells[l]);
        y[c] = scaled_mass(y[c], factor);
        x[c] = clamp_cell(s, c, y[c]);
    }
    return factor;
}

}  // namespace tlm
