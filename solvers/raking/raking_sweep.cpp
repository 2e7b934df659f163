// One raking sweep on the cell masses: per margin the category totals, the
// plain or active-set factor of every category, the exact projection of the
// cells missing in the margin and the damping exponent; then the
// normalisation and, at checks, the metric vector. Tables of up to
// RAKING_LIST_CELLS cells keep a list of cells per category; larger ones
// stream over the margin's codes (the active-set passes of all of a margin's
// categories at once) and gather the cells of the few categories that need
// them. With lists every category sums and scales its cells in increasing
// cell order; without, the streaming totals are split partial sums (equal up
// to rounding) where no box can bind, and the plain factors go in one pass
// without guards where no product can overflow. Under binding boxes the
// streaming active-set passes keep the cell order of the lists, and the
// assigning pass also sums the total a category's factor is checked on; a
// category that then misses its target takes back its masses (within a
// rounding) before its exact factor. A margin's last pass over its codes also
// sums the next margin's totals. With one array and no lists two margins
// share a pass (their slot pairs' totals summed by the pass before), and a
// sweep without check sums the next sweep's first totals in its last pass.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/cancel.h"
#include "base/cell_kernels.h"
#include "base/error_tie.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

double sum_of(const double* x, int M) {
    double s = 0.0;
    for (int c = 0; c < M; ++c) s += x[c];
    return s;
}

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

// The unclamped mass y scaled by a: a cell of mass 0 stays at 0, and a step
// that would leave the range of doubles (a factor grown without bound on
// masses near the smallest double) leaves the cell where it was.
inline double scaled_mass(double y, double a) {
    if (y == 0) return 0.0;
    const double v = y * a;
    return std::isfinite(v) ? v : y;
}

// The mass of cell c for unclamped mass v: v raised to L_c, then lowered to U_c.
inline double clamp_cell(const raking_state& s, std::size_t c, double v) {
    return std::min(std::max(v, s.box.L(c)), s.box.U(c));
}

// Largest |r_j / T - target_j| over the categories of one margin.
double margin_error(const double* r, const double* targets, int C, double T) {
    double g = 0.0;
    for (int j = 0; j < C; ++j) raise_max(g, std::fabs(r[j] / T - targets[j]));
    return g;
}

// Active-set passes of one category before its factor is solved for directly.
constexpr std::size_t MAX_ACTIVE_SET_PASSES = 4;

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
bool breakpoint_factor(const raking_state& s, const std::vector<int>& cells, const double* y,
                       double t, double* factor);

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

// What follows the update of a margin in the same pass over the cells.
enum class after_update {
    nothing,      // no more
    next_totals,  // the category totals of the next margin (r and O)
    total,        // the sum of all masses, in cell order
};

// One category of a margin in the streaming active-set scaling: the state
// bounded_scaling and exact_factor keep for it, category by category.
struct active_category {
    bool open = false;          // still in the active-set passes
    bool in_pass = false;       // takes part in the current pass
    bool fixed_any = false;     // the current pass fixed a cell
    bool fixed_low = false;     // some pass fixed a cell at L_c
    bool fixed_high = false;    // some pass fixed a cell at U_c
    bool exact_wanted = false;  // the passes stopped before settling
    char exact = 0;             // exact factor: 0 no, 1 box sums, 2 Newton steps (then the
                                // breakpoints), 3 total checked after the assignment
    std::size_t passes = 0;     // active-set passes run
    double t = 0.0;             // target mass
    double F = 0.0;             // mass of the cells fixed at a bound
    double O = 0.0;             // unclamped mass of the free cells
    double u = 0.0;             // t - F at the start of the current pass
    double ratio = 0.0;         // factor of the current pass
    double last_ratio = 0.0;    // ratio of the last pass with mass left to place
    double factor = 0.0;        // the factor found
    double g = 0.0;             // clamped total at the current factor
    double slope = 0.0;         // unclamped mass of the free cells at that factor
    double lowest = 0.0;        // clamped total at factor 0
    double highest = 0.0;       // clamped total at an infinite factor
    double a_top = 0.0;         // smallest factor holding every cell at its upper bound
    double lo = 0.0, hi = INF;  // bracket of the Newton steps, g(lo) < t <= g(hi)
    double a = 0.0;             // Newton iterate
    double near_ratio = 0.0;    // ratio the near list was gathered at (0 before one)
    double top_ratio = 0.0;     // largest ratio of the passes
};

// A free cell whose mass at the ratio of a pass over all cells is within
// NEAR_UPPER of U_c (or within 1 / NEAR_UPPER of L_c) is kept in the near
// list. A cell that was not kept cannot be fixed at a ratio up to
// 1 / NEAR_UPPER times that one (nor at one down to NEAR_UPPER times it when
// some L_c is positive), so the passes that follow visit the near list only,
// in the same cell order, as long as their ratios stay within that range.
// The ratios of one margin's passes move by up to about half; from one sweep
// to the next they move much less, and a list gathered ahead at the ratios of
// the previous sweep keeps the cells within NEAR_UPPER_AHEAD of a bound.
constexpr double NEAR_UPPER = 0.6;
constexpr double NEAR_UPPER_AHEAD = 0.8;
// Relative slack that covers the roundings of the products compared with the
// bounds.
constexpr double NEAR_SLACK = 1e-12;

// Whether a pass of category q at its ratio may visit a near list gathered
// with share `upper` (NEAR_UPPER or NEAR_UPPER_AHEAD) only.
inline bool near_list_holds(const active_category& q, bool lower_bounds, double upper) {
    const double base = q.near_ratio, ratio = q.ratio;
    if (!(base > 0 && std::isfinite(base) && ratio > 0 && std::isfinite(ratio))) return false;
    if (!(ratio * upper <= base * (1.0 - NEAR_SLACK))) return false;
    return !lower_bounds || ratio >= base * upper * (1.0 + NEAR_SLACK);
}

// Fixes cell c of category q at bound `at` (1 at L_c, 2 at U_c).
inline void fix_cell(active_category& q, char* fixed, int c, char at, double bound, double b) {
    fixed[c] = at;
    q.F += bound;
    q.O -= b;
    q.fixed_any = true;
    if (at == 2)
        q.fixed_high = true;
    else
        q.fixed_low = true;
}

// One active-set pass over all free cells of margin codes, each category j
// at ratio[j] (NaN for categories not in the pass); the free cells left near
// a bound make up the near list anew.
template <class code_t>
void full_pass(const cell_boxes& box, const code_t* codes, const double* y, int M,
               const double* ratio, active_category* cat, char* fixed,
               std::vector<near_bound_cell>& near) {
    near.clear();
    for (int c = 0; c < M; ++c) {
        if (fixed[c]) continue;
        const int j = codes[c];
        const double b = y[c];
        const double w = ratio[j] * b;
        const double upper = box.U(static_cast<std::size_t>(c));
        if (w > upper) {
            fix_cell(cat[j], fixed, c, 2, upper, b);
            continue;
        }
        const double lower = box.L(static_cast<std::size_t>(c));
        if (w < lower) {
            fix_cell(cat[j], fixed, c, 1, lower, b);
            continue;
        }
        if (w > NEAR_UPPER * upper || w < lower / NEAR_UPPER) near.push_back({c, j, b, lower, upper});
    }
}

// Cells a first pass looks at in one block: its candidates fit in the
// nearer caches.
constexpr int FIRST_PASS_BLOCK = 2048;

// The first active-set pass over a margin's cells, all of them free: as
// full_pass, in two loops per block of cells. The first writes every cell
// into the block's buffer and keeps those that lie outside their box or near
// a bound, without a branch; the second fixes, in cell order, those of them
// outside their box and moves the others to the near list. With LOWER false
// every L_c is zero (or -0), so w < L_c is w < 0 and L_c is formed only for
// the cells kept.
template <bool LOWER, class code_t>
void first_pass(const cell_boxes& box, const code_t* codes, const double* y, int M,
                const double* ratio, active_category* cat, char* fixed,
                std::vector<near_bound_cell>& near, std::vector<near_bound_cell>& block) {
    near.clear();
    block.resize(static_cast<std::size_t>(FIRST_PASS_BLOCK) + 1);
    near_bound_cell* buf = block.data();
    for (int c0 = 0; c0 < M; c0 += FIRST_PASS_BLOCK) {
        const int c1 = std::min(M, c0 + FIRST_PASS_BLOCK);
        std::size_t n = 0;
        for (int c = c0; c < c1; ++c) {
            const int j = codes[c];
            const double b = y[c];
            const double w = ratio[j] * b;
            const double upper = box.U(static_cast<std::size_t>(c));
            near_bound_cell& e = buf[n];
            e.cell = c;
            e.category = j;
            e.b = b;
            e.U = upper;
            bool keep = (w > upper) | (w > NEAR_UPPER * upper);
            if constexpr (LOWER) {
                const double lower = box.L(static_cast<std::size_t>(c));
                e.L = lower;
                keep = keep | (w < lower) | (w < lower / NEAR_UPPER);
            } else {
                keep = keep | (w < 0.0);
            }
            n += keep;
        }
        for (std::size_t i = 0; i < n; ++i) {
            near_bound_cell e = buf[i];
            const double w = ratio[e.category] * e.b;
            if (w > e.U) {
                fix_cell(cat[e.category], fixed, e.cell, 2, e.U, e.b);
                continue;
            }
            if constexpr (!LOWER) e.L = box.L(static_cast<std::size_t>(e.cell));
            if (w < e.L) {
                fix_cell(cat[e.category], fixed, e.cell, 1, e.L, e.b);
                continue;
            }
            near.push_back(e);
        }
    }
}

// One active-set pass over the near list: the cells of categories whose
// passes have ended leave it, and so do the cells fixed.
inline void near_pass(active_category* cat, char* fixed, std::vector<near_bound_cell>& near) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < near.size(); ++i) {
        const near_bound_cell e = near[i];
        active_category& q = cat[e.category];
        if (!q.in_pass) continue;
        const double w = q.ratio * e.b;
        if (w > e.U) {
            fix_cell(q, fixed, e.cell, 2, e.U, e.b);
            continue;
        }
        if (w < e.L) {
            fix_cell(q, fixed, e.cell, 1, e.L, e.b);
            continue;
        }
        near[kept++] = e;
    }
    near.resize(kept);
}

// The exact factor of every category of margin f with exact 1, as
// exact_factor finds it on the category's cells, by streaming passes over the
// margin's codes: the totals at factor 0 and at infinity, then the Newton
// steps, then for those that did not settle the breakpoints on the gathered
// cells.
void stream_exact_factors(raking_state& s, int f, std::vector<active_category>& cat,
                          const double* y) {
    const int C = s.p.cat_counts[f];
    const int M = s.table.n_cells;
    const cell_boxes& box = s.box;
    bool any_exact = false;
    for (const auto& q : cat) any_exact = any_exact || q.exact == 1;
    if (!any_exact) return;
    with_margin_codes(s.table, f, [&](const auto* codes) {
        // exact_factor: the totals at factor 0 and at infinity, and the
        // smallest factor that holds every cell at its upper bound.
        for (auto& q : cat) {
            if (q.exact != 1) continue;
            q.lowest = q.highest = q.a_top = 0.0;
        }
        for (int c = 0; c < M; ++c) {
            active_category& q = cat[static_cast<std::size_t>(codes[c])];
            if (q.exact != 1) continue;
            q.lowest += box.L(c);
            q.highest += y[c] > 0 ? box.U(c) : box.L(c);
            if (y[c] > 0) q.a_top = std::max(q.a_top, box.U(c) / y[c]);
        }
        bool newton = false;
        for (auto& q : cat) {
            if (q.exact != 1) continue;
            q.exact = 0;
            if (!(q.t < q.highest)) {
                // Out of reach above: the smallest factor that holds every
                // cell at its upper bound.
                if (q.a_top > 0 && std::isfinite(q.a_top)) q.factor = q.a_top;
                continue;
            }
            if (!(q.t > q.lowest)) continue;
            q.lo = 0.0;
            q.hi = INF;
            q.a = q.factor > 0 && std::isfinite(q.factor) ? q.factor : 1.0;
            q.exact = 2;
            newton = true;
        }
        for (int step = 0; step < 50 && newton; ++step) {
            for (auto& q : cat) {
                if (q.exact != 2) continue;
                q.g = 0.0;
                q.slope = 0.0;
            }
            for (int c = 0; c < M; ++c) {
                active_category& q = cat[static_cast<std::size_t>(codes[c])];
                if (q.exact != 2) continue;
                const double v = scaled_mass(y[c], q.a);
                if (v <= box.L(c)) {
                    q.g += box.L(c);
                } else if (v >= box.U(c)) {
                    q.g += box.U(c);
                } else {
                    q.g += v;
                    q.slope += y[c];
                }
            }
            newton = false;
            for (auto& q : cat) {
                if (q.exact != 2) continue;
                if (std::fabs(q.g - q.t) <= 1e-14 * q.t) {
                    q.factor = q.a;
                    q.exact = 0;
                    continue;
                }
                if (q.g < q.t)
                    q.lo = q.a;
                else
                    q.hi = q.a;
                double next = q.slope > 0 ? q.a + (q.t - q.g) / q.slope : -1.0;
                if (!(next > q.lo && next < q.hi))
                    next = std::isfinite(q.hi) ? 0.5 * (q.lo + q.hi) : 2.0 * q.a;
                q.a = next;
                newton = true;
            }
        }
    });

    // Newton steps that did not settle: the breakpoints, on the category's cells.
    std::vector<char>& walk = s.walk_want;
    walk.assign(static_cast<std::size_t>(C) + 1, 0);
    bool any_walk = false;
    for (int j = 0; j < C; ++j) {
        if (cat[static_cast<std::size_t>(j)].exact != 2) continue;
        walk[static_cast<std::size_t>(j)] = 1;
        any_walk = true;
    }
    if (any_walk) {
        s.gathered.resize(std::max(s.gathered.size(), static_cast<std::size_t>(C) + 1));
        gather_category_cells(s.table, f, walk.data(), s.gathered);
        for (int j = 0; j < C; ++j) {
            active_category& q = cat[static_cast<std::size_t>(j)];
            if (q.exact != 2) continue;
            double exact = 0.0;
            if (breakpoint_factor(s, s.gathered[static_cast<std::size_t>(j)], y, q.t, &exact))
                q.factor = exact;
        }
    }
}

// Passes that end without a factor: the ratio of the last pass (see
// bounded_scaling).
inline void last_ratio_fallback(active_category& q) {
    if (!(q.factor > 0) && q.t > 0 && q.last_ratio > 0 && std::isfinite(q.last_ratio))
        q.factor = q.last_ratio;
}

// The assigning pass of the streaming active-set scaling: the cells of every
// category j with want[j] take its factor (unclamped mass times the factor,
// mass the clamp), r[j] sums their new masses in cell order, and the pass also
// sums the totals of margin next (>= 0) into nr and nO, or (total given) the
// sum of all masses.
void stream_assign(const raking_state& s, int f, const char* want, const active_category* cat,
                   double* x, double* y, double* r, int next, double* nr, double* nO,
                   double* total) {
    const int M = s.table.n_cells;
    auto assign = [&](const auto* codes, const auto* next_codes, auto after) {
        constexpr after_update AFTER = decltype(after)::value;
        double tot = 0.0;
        for (int c = 0; c < M; ++c) {
            const int j = codes[c];
            const std::size_t ci = static_cast<std::size_t>(c);
            if (want[j]) {
                y[ci] = scaled_mass(y[ci], cat[static_cast<std::size_t>(j)].factor);
                x[ci] = clamp_cell(s, ci, y[ci]);
                r[j] += x[ci];
            }
            if constexpr (AFTER == after_update::next_totals) {
                const int q = next_codes[c];
                nr[q] += x[ci];
                nO[q] += y[ci];
            }
            if constexpr (AFTER == after_update::total) tot += x[ci];
        }
        if constexpr (AFTER == after_update::total) *total = tot;
    };
    with_margin_codes(s.table, f, [&](const auto* codes) {
        if (next >= 0)
            with_margin_codes(s.table, next, [&](const auto* nc) {
                assign(codes, nc,
                       std::integral_constant<after_update, after_update::next_totals>{});
            });
        else if (total)
            assign(codes, codes, std::integral_constant<after_update, after_update::total>{});
        else
            assign(codes, codes, std::integral_constant<after_update, after_update::nothing>{});
    });
}

// stream_assign with the totals of margin next, which also gathers the near
// list of that margin for its first active-set pass: the cells whose new
// unclamped mass times base[q] (a ratio that margin's category q is likely to
// reach, 0 for none) lies outside its box or within NEAR_UPPER_AHEAD of a
// bound, with their new masses. Per block of cells the candidates are written
// without a branch and then appended.
template <bool LOWER, class code_t, class next_t>
void stream_assign_gather(const raking_state& s, const code_t* codes, const next_t* next_codes,
                          const char* want, const active_category* cat, const double* base,
                          double* x, double* y, double* r, double* nr, double* nO,
                          std::vector<near_bound_cell>& near,
                          std::vector<near_bound_cell>& block) {
    const int M = s.table.n_cells;
    const cell_boxes& box = s.box;
    near.clear();
    block.resize(static_cast<std::size_t>(FIRST_PASS_BLOCK) + 1);
    near_bound_cell* buf = block.data();
    for (int c0 = 0; c0 < M; c0 += FIRST_PASS_BLOCK) {
        const int c1 = std::min(M, c0 + FIRST_PASS_BLOCK);
        std::size_t n = 0;
        for (int c = c0; c < c1; ++c) {
            const int j = codes[c];
            const std::size_t ci = static_cast<std::size_t>(c);
            const double upper = box.U(ci);
            if (want[j]) {
                y[ci] = scaled_mass(y[ci], cat[static_cast<std::size_t>(j)].factor);
                x[ci] = std::min(std::max(y[ci], box.L(ci)), upper);
                r[j] += x[ci];
            }
            const int q = next_codes[c];
            const double b = y[ci];
            nr[q] += x[ci];
            nO[q] += b;
            const double w = base[q] * b;
            near_bound_cell& e = buf[n];
            e.cell = c;
            e.category = q;
            e.b = b;
            e.U = upper;
            bool keep = (w > upper) | (w > NEAR_UPPER_AHEAD * upper);
            if constexpr (LOWER) {
                const double lower = box.L(ci);
                e.L = lower;
                keep = keep | (w < lower) | (w < lower / NEAR_UPPER_AHEAD);
            } else {
                keep = keep | (w < 0.0);
            }
            n += keep;
        }
        for (std::size_t i = 0; i < n; ++i) {
            near_bound_cell e = buf[i];
            if constexpr (!LOWER) e.L = box.L(static_cast<std::size_t>(e.cell));
            near.push_back(e);
        }
    }
}

// bounded_scaling for every category j of margin f with want[j], all at once
// by streaming passes over the margin's codes (or over the near list, which
// holds every cell such a pass could fix) instead of over lists: each pass
// does, for every category still at that stage, what the list loop does over
// its cells, in the same cell order, so every category gets the same factor
// and masses as from bounded_scaling (but for one whose total at its factor
// misses the target after the assigning pass: its masses come back within a
// rounding before it takes its exact factor). O0[j] is the unclamped mass of
// category j, target[j] its target mass; factor_of[j] and r[j] (the new
// category mass) are written. The assigning pass also sums, as
// apply_factors does, the totals of margin next (>= 0) into nr and nO, or
// (total given) the sum of all masses; returns false when the masses moved
// after that pass, which leaves those sums to the caller.
bool stream_bounded_scaling(raking_state& s, int f, const char* want, const double* O0,
                            const double* target, double* x, double* y, double* factor_of,
                            double* r, int next, double* nr, double* nO, double* total) {
    const calib_problem& p = s.p;
    const int C = p.cat_counts[f];
    const int M = s.table.n_cells;
    const std::vector<int>& count = s.cell_count[static_cast<std::size_t>(f)];
    const cell_boxes& box = s.box;
    std::vector<active_category> cat(static_cast<std::size_t>(C) + 1);
    for (int j = 0; j < C; ++j) {
        if (!want[j]) continue;
        active_category& q = cat[static_cast<std::size_t>(j)];
        q.open = true;
        q.t = target[j];
        q.O = O0[j];
    }
    s.cell_fixed.assign(static_cast<std::size_t>(M), 0);  // 0 free, 1 at L_c, 2 at U_c
    char* fixed = s.cell_fixed.data();
    std::vector<double> pass_ratio(cat.size(), NAN);
    std::vector<near_bound_cell>& near = s.near_cells;
    near.clear();
    bool have_near = false;  // near holds the near cells of every category in the pass
    const bool lower_bounds = box.low > 0;  // some L_c is positive
    std::vector<double>& base = s.near_base[static_cast<std::size_t>(f)];
    if (s.near_margin == f) {
        // The previous margin's assigning pass gathered this margin's near
        // list at the ratios of its last sweep.
        near.swap(s.next_near);
        have_near = true;
        for (int j = 0; j < C; ++j)
            cat[static_cast<std::size_t>(j)].near_ratio = base[static_cast<std::size_t>(j)];
    }
    s.near_margin = -1;
    bool first = true;  // no pass has run: no cell is fixed
    double near_upper = NEAR_UPPER_AHEAD;  // share the near list was gathered with

    with_margin_codes(s.table, f, [&](const auto* codes) {
        // Active-set passes.
        for (;;) {
            bool any = false;
            for (auto& q : cat) {
                if (!q.open) continue;
                q.u = q.t - q.F;
                if (q.u <= 0) {
                    q.factor = 0.0;
                    q.open = false;
                    continue;
                }
                q.ratio = q.u / q.O;
                q.last_ratio = q.ratio;
                q.fixed_any = false;
                q.in_pass = any = true;
            }
            if (!any) break;
            // After a pass over all cells only the free cells near a bound
            // can be fixed while the ratios stay close to those of that pass.
            bool near_only = have_near;
            for (const auto& q : cat)
                if (q.in_pass && !near_list_holds(q, lower_bounds, near_upper)) near_only = false;
            if (near_only) {
                near_pass(cat.data(), fixed, near);
            } else {
                // The ratio of each category in this pass; NaN for the
                // others, so that their cells compare false with both bounds.
                for (std::size_t j = 0; j < cat.size(); ++j)
                    pass_ratio[j] = cat[j].in_pass ? cat[j].ratio : NAN;
                if (!first)
                    full_pass(box, codes, y, M, pass_ratio.data(), cat.data(), fixed, near);
                else if (lower_bounds)
                    first_pass<true>(box, codes, y, M, pass_ratio.data(), cat.data(), fixed, near,
                                     s.near_block);
                else
                    first_pass<false>(box, codes, y, M, pass_ratio.data(), cat.data(), fixed,
                                      near, s.near_block);
                for (auto& q : cat)
                    if (q.in_pass) q.near_ratio = q.ratio;
                have_near = true;
                near_upper = NEAR_UPPER;
            }
            first = false;
            for (auto& q : cat)
                if (q.in_pass) q.top_ratio = std::max(q.top_ratio, q.ratio);
            for (std::size_t j = 0; j < cat.size(); ++j) {
                active_category& q = cat[j];
                if (!q.in_pass) continue;
                q.in_pass = false;
                ++q.passes;
                q.open = false;
                if (!q.fixed_any) {
                    q.factor = q.u / q.O;
                } else if (q.passes >= static_cast<std::size_t>(count[j]) || q.O < 1e-15) {
                    q.factor = (q.O > 0 && q.t - q.F > 0) ? (q.t - q.F) / q.O : 0.0;
                } else if (q.passes >= MAX_ACTIVE_SET_PASSES) {
                    q.factor = (q.O > 0 && q.t - q.F > 0) ? (q.t - q.F) / q.O : q.ratio;
                    q.exact_wanted = true;
                } else {
                    q.open = true;
                }
            }
        }

        // Passes that fixed cells at both bounds, or stopped early: the total
        // at their factor, and where it misses the target the exact factor.
        // That total is the category's mass after the assigning pass; where
        // no product can leave the range of doubles, that pass sums it and
        // the check follows it (exact 3).
        bool any_exact = false;
        for (std::size_t j = 0; j < static_cast<std::size_t>(C); ++j) {
            active_category& q = cat[j];
            if (want[j] && ((q.fixed_low && q.fixed_high) || q.exact_wanted) && q.t > 0) {
                q.g = 0.0;
                if (q.factor > 0 && q.factor * O0[j] <= 1e300) {
                    q.exact = 3;
                } else {
                    q.exact = 1;
                    any_exact = true;
                }
            }
        }
        if (!any_exact) return;
        for (int c = 0; c < M; ++c) {
            active_category& q = cat[static_cast<std::size_t>(codes[c])];
            if (q.exact == 1 && q.factor > 0)
                q.g += clamp_cell(s, static_cast<std::size_t>(c), q.factor * y[c]);
        }
        for (auto& q : cat)
            if (q.exact == 1 && std::fabs(q.g - q.t) <= 1e-12 * q.t) q.exact = 0;
    });
    stream_exact_factors(s, f, cat, y);

    // Assign: every cell's unclamped mass takes its category's factor; the
    // category mass is summed anew.
    for (auto& q : cat) last_ratio_fallback(q);
    for (int j = 0; j < C; ++j)
        if (want[j]) r[j] = 0.0;
    // The ratios this margin's passes reached: the next sweep gathers its
    // near list at them.
    base.assign(static_cast<std::size_t>(C) + 1, 0.0);
    for (int j = 0; j < C; ++j)
        if (want[j]) base[static_cast<std::size_t>(j)] = cat[static_cast<std::size_t>(j)].top_ratio;
    const std::vector<double>* next_base =
        next >= 0 ? &s.near_base[static_cast<std::size_t>(next)] : nullptr;
    bool gather = false;
    if (next_base)
        for (double b : *next_base) gather = gather || (b > 0 && std::isfinite(b));
    if (gather) {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            with_margin_codes(s.table, next, [&](const auto* nc) {
                if (lower_bounds)
                    stream_assign_gather<true>(s, codes, nc, want, cat.data(), next_base->data(),
                                               x, y, r, nr, nO, s.next_near, s.near_block);
                else
                    stream_assign_gather<false>(s, codes, nc, want, cat.data(),
                                                next_base->data(), x, y, r, nr, nO, s.next_near,
                                                s.near_block);
            });
        });
        s.near_margin = next;
    } else {
        stream_assign(s, f, want, cat.data(), x, y, r, next, nr, nO, total);
    }

    // The categories whose check follows the assignment: the mass is off the
    // target, so the masses go back (within a rounding: each unclamped mass
    // divided by the factor it took) and take the exact factor; the totals
    // the assigning pass summed for the next step are then summed again.
    bool redo = false;
    s.redo_want.assign(static_cast<std::size_t>(C) + 1, 0);
    for (int j = 0; j < C; ++j) {
        active_category& q = cat[static_cast<std::size_t>(j)];
        if (q.exact != 3) continue;
        q.exact = 0;
        if (std::fabs(r[j] - q.t) <= 1e-12 * q.t) continue;
        q.exact = 1;
        s.redo_want[static_cast<std::size_t>(j)] = 1;
        redo = true;
    }
    if (redo) {
        const char* again = s.redo_want.data();
        with_margin_codes(s.table, f, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                if (again[j]) y[c] /= cat[static_cast<std::size_t>(j)].factor;
            }
        });
        stream_exact_factors(s, f, cat, y);
        for (int j = 0; j < C; ++j) {
            if (!again[j]) continue;
            last_ratio_fallback(cat[static_cast<std::size_t>(j)]);
            r[j] = 0.0;
        }
        stream_assign(s, f, again, cat.data(), x, y, r, -1, nr, nO, nullptr);
        s.near_margin = -1;  // gathered from masses that have moved since
    }
    for (int j = 0; j < C; ++j)
        if (want[j]) factor_of[j] = cat[static_cast<std::size_t>(j)].factor;
    return !redo;
}

// Weight of the cells valid in a margin: the sum of its category masses.
double category_sum(const double* r, int C) {
    double V = 0.0;
    for (int j = 0; j < C; ++j) V += r[j];
    return V;
}

// The mass a margin with missing codes shares out among its categories.
// The exact projection onto the margin's constraints multiplies category j
// by kappa t_j / r_j, with kappa = prod_j (r_j / t_j)^t_j over t_j > 0, and
// leaves the missing cells unchanged; rescaled so that the total mass stays
// where it was (the boxes are in units of that total), category j receives
// t_j times kappa (V + M) / (kappa + M), with V the valid and M the missing
// mass, and the missing cells the factor (V + M) / (kappa + M).
double missing_target_scale(const raking_state& s, std::size_t k, const double* r,
                            const double* targets, int C, const double* x) {
    double M = 0.0;
    for (int c : s.missing_cells[k]) M += x[c];
    double V = 0.0, log_kappa = 0.0, weight = 0.0;
    for (int j = 0; j < C; ++j) {
        V += r[j];
        if (targets[j] > 0 && r[j] > 0) {
            log_kappa += targets[j] * (std::log(r[j]) - std::log(targets[j]));
            weight += targets[j];
        }
    }
    if (!(weight > 0)) return V + M;
    // Targets near the smallest double give a kappa beyond the range of
    // doubles: the share of the missing cells then tends to its limit.
    const double kappa = std::exp(log_kappa / weight);
    if (!(kappa > 0)) return 0.0;
    if (std::isinf(kappa)) return V + M;
    return (V + M) * kappa / (kappa + M);
}

// An empty or vanishing category restarts from its lower bounds.
void set_to_lower(const std::vector<int>& cells, const cell_boxes& box, double* x, double* y) {
    for (int c : cells) x[c] = y[c] = box.L(static_cast<std::size_t>(c));
}

// Category totals of one margin in one pass over the cells' codes: r_j = sum
// of x and O_j = sum of y over the cells of category j, each in increasing
// cell order (the order of the category lists, so the same sums); the
// missing code C has a slot of its own. With ONE, y is x and O is left to the
// caller; with TOTAL the pass also sums all of x, in cell order; with SCALE it
// first brings every mass to the previous sweep's normalisation (x times
// scale, y scaled as the normalisation scales it).
template <bool ONE, bool TOTAL, bool SCALE, class code_t>
void stream_category_sums(const code_t* codes, double* x, double* y, int M, double* r, double* O,
                          double* total, double scale) {
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        if constexpr (SCALE) {
            x[c] *= scale;
            if constexpr (!ONE) y[c] = scaled_mass(y[c], scale);
        }
        const int j = codes[c];
        r[j] += x[c];
        if constexpr (!ONE) O[j] += y[c];
        if constexpr (TOTAL) tot += x[c];
    }
    if constexpr (TOTAL) *total = tot;
}

// stream_category_sums without lists: r, O (not with ONE) and the total
// (with TOTAL, as the sum of the slots of r) in split partial sums.
template <bool ONE, bool TOTAL, bool SCALE, class code_t>
void stream_category_sums_split(const code_t* codes, double* x, double* y, int M, int slots,
                                double* r, double* O, double* total, double scale) {
    split_totals sr, so;
    sr.clear(slots);
    if constexpr (!ONE) so.clear(slots);
    auto step = [&](int c, int w) {
        if constexpr (SCALE) {
            x[c] *= scale;
            if constexpr (!ONE) y[c] = scaled_mass(y[c], scale);
        }
        const int j = codes[c];
        sr.acc[SPLIT_WAYS * j + w] += x[c];
        if constexpr (!ONE) so.acc[SPLIT_WAYS * j + w] += y[c];
    };
    for_each_split_way(M, step);
    sr.add_to(r, slots);
    if constexpr (!ONE) so.add_to(O, slots);
    if constexpr (TOTAL) {
        double tot = 0.0;
        for (int j = 0; j < slots; ++j) tot += r[j];
        *total = tot;
    }
}

// Marks every category j with a plan (factor a_j > 0) in which some cell
// would leave its box at the first active-set pass: a_j y_c above U_c or
// below L_c.
template <class code_t>
void stream_mark_binding(const raking_state& s, const code_t* codes, const double* y, int M,
                         const double* a, char* binds) {
    const cell_boxes& box = s.box;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        if (!(a[j] > 0) || binds[j]) continue;
        const double w = a[j] * y[c];
        if (w > box.U(c) || w < box.L(c)) binds[j] = 1;
    }
}

// The categories whose plan stands: every cell's unclamped mass takes the
// category factor, its mass the clamp; r_j becomes the new category mass
// (not with ONE, where y is x and no box binds, and nothing reads r after
// the update). Then, per AFTER, the next margin's totals into nr and nO or
// the total of x into *total.
template <bool ONE, after_update AFTER, class code_t, class next_t>
void stream_apply_factors(const raking_state& s, const code_t* codes, const next_t* next,
                          const double* a, int M, double* x, double* y, double* r, double* nr,
                          double* nO, double* total) {
    const cell_boxes& box = s.box;
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        if (a[j] > 0) {
            if constexpr (ONE) {
                x[c] = scaled_mass(x[c], a[j]);
            } else {
                y[c] = scaled_mass(y[c], a[j]);
                x[c] = std::min(std::max(y[c], box.L(c)), box.U(c));
                r[j] += x[c];
            }
        }
        if constexpr (AFTER == after_update::next_totals) {
            const int q = next[c];
            nr[q] += x[c];
            if constexpr (!ONE) nO[q] += y[c];
        }
        if constexpr (AFTER == after_update::total) tot += x[c];
    }
    if constexpr (AFTER == after_update::total) *total = tot;
}

// True when no plain factor a_j can take a mass out of the range of doubles:
// the masses are non-negative, so each unclamped mass is at most its
// category's total O_j as summed, and a_j O_j stays far below the largest
// double. Then a_j y_c is what scaled_mass gives, and the guard can go.
bool plans_stay_finite(const double* a, const double* O, int C) {
    for (int j = 0; j < C; ++j)
        if (a[j] > 0 && !(a[j] * O[j] <= 1e300)) return false;
    return true;
}

// The planned categories of a margin in one pass without lists, with a
// factor for every slot: f[j] = a_j for the categories whose plan stands and
// 1 for the others (and the missing code), which leaves their masses as they
// are; plans_stay_finite holds. A planned cell's box does not bind, so its
// mass is its new unclamped mass; the other cells keep theirs. The totals go
// into split partial sums (base/cell_kernels.h): own[j] of the new masses of
// margin f over all its slots, and with NEXT the next margin's nr and nO.
template <bool NEXT, class code_t, class next_t>
void stream_apply_plans(const code_t* codes, const next_t* next, const double* f,
                        const char* planned, int M, int slots, int next_slots, double* x,
                        double* y, double* own, double* nr, double* nO) {
    split_totals ro, sr, so;
    ro.clear(slots);
    if constexpr (NEXT) {
        sr.clear(next_slots);
        so.clear(next_slots);
    }
    auto step = [&](int c, int w) {
        const int j = codes[c];
        const double v = y[c] * f[j];
        y[c] = v;
        const double u = planned[j] ? v : x[c];
        x[c] = u;
        ro.acc[SPLIT_WAYS * j + w] += u;
        if constexpr (NEXT) {
            const int q = next[c];
            sr.acc[SPLIT_WAYS * q + w] += u;
            so.acc[SPLIT_WAYS * q + w] += v;
        }
    };
    for_each_split_way(M, step);
    ro.add_to(own, slots);
    if constexpr (NEXT) {
        sr.add_to(nr, next_slots);
        so.add_to(nO, next_slots);
    }
}

// stream_apply_plans in increasing cell order with one accumulator per slot,
// as stream_apply_factors sums (so the same sums bit for bit): r_j of the
// planned categories, and per AFTER the next margin's nr and nO or *total.
template <after_update AFTER, class code_t, class next_t>
void stream_apply_plans_in_order(const code_t* codes, const next_t* next, const double* f,
                                 const char* planned, int M, double* x, double* y, double* r,
                                 double* nr, double* nO, double* total) {
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        const double v = y[c] * f[j];
        y[c] = v;
        if (planned[j]) {
            x[c] = v;
            r[j] += v;
        }
        if constexpr (AFTER == after_update::next_totals) {
            const int q = next[c];
            nr[q] += x[c];
            nO[q] += v;
        }
        if constexpr (AFTER == after_update::total) tot += x[c];
    }
    if constexpr (AFTER == after_update::total) *total = tot;
}

// Whether the streaming totals of a sweep may be split partial sums: without
// lists, and where no box can bind. Under binding boxes the active-set passes
// compare masses with their bounds, and a total that moves by a rounding can
// move a cell across a bound, so those totals stay in cell order.
bool split_totals_allowed(const raking_state& s) { return s.lists.empty() && !s.bounds_can_bind; }

// Two margins in one pass (one array, no lists): a margin whose categories
// all take their plain factor defers them to the next margin's pass, which
// multiplies every mass by both factors. The pass before sums the totals of
// the two margins' slot pairs, from which come the first margin's totals and,
// given its factors, the second's after its update; such a pass sums the
// next pair's totals in turn. Both margins have no missing codes and codes of
// one byte, and their slot pairs fit the split partial sums.

// Whether margin k's codes are bytes whose slots fit the split partial sums.
bool byte_margin(const raking_state& s, int k) {
    return s.table.cell_codes[static_cast<std::size_t>(k)].width == 1 &&
           s.p.cat_counts[k] + 1 <= SPLIT_SLOTS;
}

// The margin after order[idx] with which it can share one pass, or -1.
int pair_partner(const raking_state& s, bool one, std::size_t idx) {
    if (!one || !split_totals_allowed(s) || s.damping || idx + 1 >= s.order.size()) return -1;
    const int f = s.order[idx];
    const int g = s.order[idx + 1];
    if (!s.missing_cells[static_cast<std::size_t>(f)].empty() ||
        !s.missing_cells[static_cast<std::size_t>(g)].empty() || !byte_margin(s, f) ||
        !byte_margin(s, g) || (s.p.cat_counts[f] + 1) * (s.p.cat_counts[g] + 1) > SPLIT_SLOTS)
        return -1;
    return g;
}

// One pass with one array over byte codes: x[c] *= fa[ca[c]] (times
// fb[cb[c]] with PAIR, the product of the factors first), then the new mass
// into split partial sums of slot h1[c] (with JOINT slot h1[c] S + h2[c]),
// added to out (`slots` entries).
template <bool PAIR, bool JOINT>
void stream_scale_and_sum(const std::uint8_t* ca, const double* fa, const std::uint8_t* cb,
                          const double* fb, const std::uint8_t* h1, const std::uint8_t* h2, int S,
                          int M, int slots, double* x, double* out) {
    split_totals acc;
    acc.clear(slots);
    auto step = [&](int c, int w) {
        double a = fa[ca[c]];
        if constexpr (PAIR) a *= fb[cb[c]];
        const double v = x[c] * a;
        x[c] = v;
        int q = h1[c];
        if constexpr (JOINT) q = q * S + h2[c];
        acc.acc[SPLIT_WAYS * q + w] += v;
    };
    for_each_split_way(M, step);
    acc.add_to(out, slots);
}

const std::uint8_t* byte_codes(const raking_state& s, int k) {
    return s.table.cell_codes[static_cast<std::size_t>(k)].u8.data();
}

// From the joint totals of margins f and g (slot pairs j S + q, S = slots of
// g): r_j, the totals of f's slots, summed over q.
void joint_first_totals(const std::vector<double>& joint, int Cf, int S, double* r) {
    for (int j = 0; j <= Cf; ++j) {
        double v = 0.0;
        for (int q = 0; q < S; ++q) v += joint[static_cast<std::size_t>(j * S + q)];
        r[j] = v;
    }
}

// Applies the deferred factors alone, before something reads the masses.
void flush_deferred(raking_state& s, double* x) {
    if (s.deferred_margin < 0) return;
    multiply_by_category(s.table, s.deferred_margin, s.deferred.data(), x);
    s.deferred_margin = -1;
}

// Whether the deferred factors and the factors a of margin f (1 where no
// plan stands) can go onto the masses in one product without guards: every
// mass is at most the joint total of its slot pair (of the masses before the
// deferred update), and no product of two factors, nor its product with that
// total, comes near the largest double.
bool pair_stays_finite(const raking_state& s, const double* a, int Cf) {
    const int Sd = s.p.cat_counts[s.deferred_margin] + 1;
    const int Sf = Cf + 1;
    for (int i = 0; i < Sd; ++i)
        for (int j = 0; j < Sf; ++j) {
            const double b = j < Cf && a[j] > 0 ? a[j] : 1.0;
            const double f = s.deferred[static_cast<std::size_t>(i)] * b;
            if (!(f <= 1e300 && f * s.joint[static_cast<std::size_t>(i * Sf + j)] <= 1e300))
                return false;
        }
    return true;
}

// How the one-array pass of a margin went.
enum class pair_step {
    deferred,  // its factors wait for the next margin's pass
    done,      // applied in one pass (with factors deferred to it)
    plain,     // left to apply_factors (a factor could overflow without guards)
};

// The one-array update of margin f = order[idx] without lists: deferred when
// its categories all take their plain factor (all_plain) and the pass before
// summed the totals of f and the next margin's slot pairs; else one pass that
// applies the factors deferred to it as well. The pass sums the next
// margin's totals into nr (its pair's where it has a partner), or with
// want_total the total mass into *total; with carry (no check ends the
// sweep) that last pass also sums the totals of the next sweep's first
// margin (or pair), which that sweep takes before its normalisation. The
// normalisation left to a sweep is a deferred factor of its first margin,
// which goes into that margin's factors.
pair_step apply_in_pairs(raking_state& s, std::size_t idx, int next, bool want_total,
                         bool all_plain, bool carry, const double* a, const double* O, double* x,
                         double* nr, double* total) {
    const int f = s.order[idx];
    const int C = s.p.cat_counts[f];
    const int M = s.table.n_cells;
    if (!plans_stay_finite(a, O, C)) {
        flush_deferred(s, x);
        s.joint_margin = -1;
        return pair_step::plain;
    }
    std::vector<double>& fa = s.factor_table;
    fa.assign(static_cast<std::size_t>(C) + 1, 1.0);
    for (int j = 0; j < C; ++j)
        if (a[j] > 0) fa[static_cast<std::size_t>(j)] = a[j];
    if (s.deferred_margin == f) {
        // The normalisation: every mass is at most its slot's total before
        // it (carry_rows), and the factor times that total stays finite.
        bool fits = true;
        for (std::size_t j = 0; j <= static_cast<std::size_t>(C); ++j) {
            const double v = fa[j] * s.deferred[j];
            fits = fits && v <= 1e300 && v * s.carry_rows[j] <= 1e300;
        }
        if (fits) {
            for (std::size_t j = 0; j <= static_cast<std::size_t>(C); ++j) fa[j] *= s.deferred[j];
            s.deferred_margin = -1;
        } else {
            flush_deferred(s, x);
        }
    }
    if (s.deferred_margin < 0 && s.joint_margin == f && all_plain && next >= 0) {
        // The next margin's totals after this update, from the pair's.
        const int S = s.p.cat_counts[next] + 1;
        for (int q = 0; q < S; ++q) {
            double v = 0.0;
            for (int j = 0; j <= C; ++j)
                v += fa[static_cast<std::size_t>(j)] * s.joint[static_cast<std::size_t>(j * S + q)];
            nr[q] = v;
        }
        s.deferred = fa;
        s.deferred_margin = f;
        return pair_step::deferred;
    }
    // The margin whose slots the pass sums (the next one, the next sweep's
    // first one, or this one for the total) and its partner.
    int h = f, partner = -1;
    bool carried = false;
    if (next >= 0) {
        h = next;
        partner = pair_partner(s, true, idx + 1);
    } else if (want_total && carry &&
               s.missing_cells[static_cast<std::size_t>(s.order[0])].empty()) {
        h = s.order[0];
        partner = pair_partner(s, true, 0);
        carried = true;
    }
    bool pair = s.deferred_margin >= 0;  // factors deferred from the margin before
    if (pair && (!byte_margin(s, h) || !pair_stays_finite(s, a, C))) {
        flush_deferred(s, x);
        pair = false;
    }
    s.joint_margin = -1;
    const bool joint = partner >= 0 && byte_margin(s, f);
    const int S = joint ? s.p.cat_counts[partner] + 1 : 1;
    const int Ch = s.p.cat_counts[h];
    const int slots = (Ch + 1) * S;
    std::vector<double>& out = s.joint_next;
    out.assign(static_cast<std::size_t>(slots), 0.0);
    if (pair || joint) {
        const std::uint8_t* cf = byte_codes(s, f);
        const std::uint8_t* ch = byte_codes(s, h);
        const std::uint8_t* cp = joint ? byte_codes(s, partner) : ch;
        if (pair && joint)
            stream_scale_and_sum<true, true>(byte_codes(s, s.deferred_margin), s.deferred.data(),
                                             cf, fa.data(), ch, cp, S, M, slots, x, out.data());
        else if (pair)
            stream_scale_and_sum<true, false>(byte_codes(s, s.deferred_margin), s.deferred.data(),
                                              cf, fa.data(), ch, cp, S, M, slots, x, out.data());
        else
            stream_scale_and_sum<false, true>(cf, fa.data(), cf, fa.data(), ch, cp, S, M, slots,
                                              x, out.data());
        s.deferred_margin = -1;
    } else {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            with_margin_codes(s.table, h, [&](const auto* hc) {
                split_multiply_and_add(codes, fa.data(), x, hc, M, slots, out.data());
            });
        });
    }
    if (next >= 0) {
        if (joint) {
            s.joint.swap(out);
            s.joint_margin = next;
            s.joint_partner = partner;
            joint_first_totals(s.joint, Ch, S, nr);
        } else {
            for (int q = 0; q <= Ch; ++q) nr[q] = out[static_cast<std::size_t>(q)];
        }
        return pair_step::done;
    }
    if (want_total) {
        double tot = 0.0;
        for (double v : out) tot += v;
        *total = tot;
    }
    if (carried) {
        // Carried to the next sweep: the totals of its first margin.
        s.carry_margin = h;
        if (joint) {
            s.joint.swap(out);
            s.joint_margin = h;
            s.joint_partner = partner;
        } else {
            s.carry_r = out;
        }
    }
    return pair_step::done;
}

// The first pass of a sweep (or after a margin with missing codes) over a
// margin f with a partner g: the totals of their slot pairs into s.joint, f's
// totals r from them and, with total given, the total mass, after the pending
// normalisation (scale).
void joint_sums(raking_state& s, int f, int g, double* x, double* r, double* total,
                double scale) {
    const int Sf = s.p.cat_counts[f] + 1;
    const int S = s.p.cat_counts[g] + 1;
    s.factor_table.assign(static_cast<std::size_t>(Sf), total ? scale : 1.0);
    s.joint.assign(static_cast<std::size_t>(Sf * S), 0.0);
    const std::uint8_t* cf = byte_codes(s, f);
    stream_scale_and_sum<false, true>(cf, s.factor_table.data(), cf, s.factor_table.data(), cf,
                                      byte_codes(s, g), S, s.table.n_cells, Sf * S, x,
                                      s.joint.data());
    s.joint_margin = f;
    s.joint_partner = g;
    joint_first_totals(s.joint, Sf - 1, S, r);
    if (total) {
        double tot = 0.0;
        for (double v : s.joint) tot += v;
        *total = tot;
    }
}

// The categories whose plan a_j > 0 stands take their factor; r_j becomes the
// new category mass (not with ONE), and per next and want_total the next
// margin's totals go into nr and nO or the total of x into *total. Without
// lists, and where no factor can overflow, in one guard-free pass with split
// totals; else stream_apply_factors with its guards, in cell order.
template <bool ONE>
void apply_factors(raking_state& s, int f, int next, bool want_total, const double* a,
                   const double* O, double* x, double* y, double* r, double* nr, double* nO,
                   double* total) {
    const int M = s.table.n_cells;
    const int C = s.p.cat_counts[f];
    const int slots = C + 1;
    const int next_slots = next >= 0 ? s.p.cat_counts[next] + 1 : 0;
    if (!s.lists.empty() || !plans_stay_finite(a, O, C)) {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            if (next >= 0) {
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    stream_apply_factors<ONE, after_update::next_totals>(s, codes, nc, a, M, x, y,
                                                                        r, nr, nO, total);
                });
            } else if (want_total) {
                stream_apply_factors<ONE, after_update::total>(s, codes, codes, a, M, x, y, r, nr,
                                                               nO, total);
            } else {
                stream_apply_factors<ONE, after_update::nothing>(s, codes, codes, a, M, x, y, r,
                                                                 nr, nO, total);
            }
        });
        return;
    }
    std::vector<double>& factor = s.factor_table;
    std::vector<double>& own = s.own_totals;
    factor.assign(static_cast<std::size_t>(slots), 1.0);
    for (int j = 0; j < C; ++j)
        if (a[j] > 0) factor[static_cast<std::size_t>(j)] = a[j];
    own.assign(static_cast<std::size_t>(slots), 0.0);
    s.planned.assign(static_cast<std::size_t>(slots), 0);
    for (int j = 0; j < C; ++j) s.planned[static_cast<std::size_t>(j)] = a[j] > 0;
    const double* fa = factor.data();
    const char* planned = s.planned.data();
    const bool split =
        ONE || (split_totals_allowed(s) && slots <= SPLIT_SLOTS && next_slots <= SPLIT_SLOTS);
    with_margin_codes(s.table, f, [&](const auto* codes) {
        if (ONE) {
            // One array: x is y, and the pass is the kit's multiply with the
            // totals of the next margin, or of this one for the total.
            if (next >= 0)
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    split_multiply_and_add(codes, fa, x, nc, M, next_slots, nr);
                });
            else
                split_multiply_and_add(codes, fa, x, codes, M, slots, own.data());
        } else if (split) {
            if (next >= 0)
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    stream_apply_plans<true>(codes, nc, fa, planned, M, slots, next_slots, x, y,
                                             own.data(), nr, nO);
                });
            else
                stream_apply_plans<false>(codes, codes, fa, planned, M, slots, 0, x, y,
                                          own.data(), nr, nO);
            for (int j = 0; j < C; ++j)
                if (a[j] > 0) r[j] += own[static_cast<std::size_t>(j)];
        } else if (next >= 0) {
            with_margin_codes(s.table, next, [&](const auto* nc) {
                stream_apply_plans_in_order<after_update::next_totals>(codes, nc, fa, planned, M,
                                                                       x, y, r, nr, nO, total);
            });
        } else if (want_total) {
            stream_apply_plans_in_order<after_update::total>(codes, codes, fa, planned, M, x, y, r,
                                                             nr, nO, total);
        } else {
            stream_apply_plans_in_order<after_update::nothing>(codes, codes, fa, planned, M, x, y,
                                                               r, nr, nO, total);
        }
    });
    if (split && next < 0 && want_total) {
        double tot = 0.0;
        for (int j = 0; j < slots; ++j) tot += own[static_cast<std::size_t>(j)];
        *total = tot;
    }
}

// Category totals r and O of margin f (O = r with one array); with total
// given, the sum of all masses in the same pass, which then first applies a
// pending normalisation (scale != 1).
void category_sums(const raking_state& s, int f, bool one, double* x, double* y,
                   std::vector<double>& r, std::vector<double>& O, double* total, double scale) {
    const int M = s.table.n_cells;
    const int slots = static_cast<int>(r.size());
    double* R = r.data();
    double* Q = O.data();
    const bool scaled = total && scale != 1.0;
    if (split_totals_allowed(s) && slots <= SPLIT_SLOTS) {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            if (one && scaled)
                stream_category_sums_split<true, true, true>(codes, x, y, M, slots, R, Q, total,
                                                             scale);
            else if (one && total)
                stream_category_sums_split<true, true, false>(codes, x, y, M, slots, R, Q, total,
                                                              scale);
            else if (one)
                stream_category_sums_split<true, false, false>(codes, x, y, M, slots, R, Q, total,
                                                               scale);
            else if (scaled)
                stream_category_sums_split<false, true, true>(codes, x, y, M, slots, R, Q, total,
                                                              scale);
            else if (total)
                stream_category_sums_split<false, true, false>(codes, x, y, M, slots, R, Q, total,
                                                               scale);
            else
                stream_category_sums_split<false, false, false>(codes, x, y, M, slots, R, Q,
                                                                total, scale);
        });
        if (one) O = r;
        return;
    }
    with_margin_codes(s.table, f, [&](const auto* codes) {
        if (one && scaled)
            stream_category_sums<true, true, true>(codes, x, y, M, R, Q, total, scale);
        else if (one && total)
            stream_category_sums<true, true, false>(codes, x, y, M, R, Q, total, scale);
        else if (one)
            stream_category_sums<true, false, false>(codes, x, y, M, R, Q, total, scale);
        else if (scaled)
            stream_category_sums<false, true, true>(codes, x, y, M, R, Q, total, scale);
        else if (total)
            stream_category_sums<false, true, false>(codes, x, y, M, R, Q, total, scale);
        else
            stream_category_sums<false, false, false>(codes, x, y, M, R, Q, total, scale);
    });
    if (one) O = r;
}

}  // namespace

double raking_sweep(raking_state& s, double* x, double* y, metric_record* metrics) {
    const calib_problem& p = s.p;
    const int M = s.table.n_cells;
    const bool one = x == y;  // one array: no box can bind, the masses are their unclamped values

    if (s.greedy) {
        std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
            return s.greedy_error[static_cast<std::size_t>(a)] >
                   s.greedy_error[static_cast<std::size_t>(b)];
        });
    }

    std::vector<double>& r = s.r;
    std::vector<double>& O = s.O;
    std::vector<double>& plan = s.plan;
    std::vector<double>& factor_of = s.factor_of;
    std::vector<double>& target_of = s.target_of;
    std::vector<char>& binds = s.binds;
    std::vector<category_step>& step = s.steps;
    // The normalisation the previous sweep left to this one's first pass.
    const double pending = s.pending_scale;
    s.pending_scale = 1.0;
    double T = 0.0;
    bool totals_ready = false;  // r and O of the margin were summed in the previous pass
    double total = 0.0;
    bool total_ready = false;  // total was summed in the last margin's update pass
    s.deferred_margin = -1;
    const int carried = s.carry_margin;
    s.carry_margin = -1;
    if (one && carried >= 0 && carried == s.order[0] && split_totals_allowed(s)) {
        // The previous sweep's last pass summed the first margin's totals
        // before the normalisation, which waits as a deferred factor.
        const std::size_t S0 = static_cast<std::size_t>(p.cat_counts[carried]) + 1;
        std::vector<double>& rows = s.carry_rows;
        rows.assign(S0, 0.0);
        if (s.joint_margin == carried) {
            joint_first_totals(s.joint, static_cast<int>(S0) - 1,
                               p.cat_counts[s.joint_partner] + 1, rows.data());
            if (s.order.size() < 2 || s.joint_partner != s.order[1]) s.joint_margin = -1;
        } else {
            rows = s.carry_r;
        }
        s.next_r.assign(S0, 0.0);
        double sum = 0.0;
        for (std::size_t j = 0; j < S0; ++j) {
            sum += rows[j];
            s.next_r[j] = rows[j] * pending;
        }
        T = sum * pending;
        s.next_O = s.next_r;
        totals_ready = true;
        s.deferred.assign(S0, pending);
        s.deferred_margin = carried;
    } else {
        s.joint_margin = -1;
    }
    s.near_margin = -1;
    for (std::size_t idx = 0; idx < s.order.size(); ++idx) {
        const int f = s.order[idx];
        check_cancel(p);  // a margin of a large table is long enough to ask on its own
        // A near list serves the margin right after the one that gathered it.
        if (s.near_margin != f) s.near_margin = -1;
        const std::size_t fi = static_cast<std::size_t>(f);
        const int C = p.cat_counts[f];
        const double* targets = p.targets[f];
        const bool has_missing = !s.missing_cells[fi].empty();
        const std::size_t slots = static_cast<std::size_t>(C) + 1;
        // Category totals in one streaming pass over the margin's codes, and
        // the unclamped totals the factors are planned on; the first margin's
        // pass also gives T, the mass before the sweep.
        if (totals_ready) {
            r.swap(s.next_r);
            O.swap(s.next_O);
        } else {
            r.assign(slots, 0.0);
            O.assign(slots, 0.0);
            const int partner = pair_partner(s, one, idx);
            if (partner >= 0) {
                joint_sums(s, f, partner, x, r.data(), idx == 0 ? &T : nullptr,
                           idx == 0 ? pending : 1.0);
                O = r;
            } else {
                category_sums(s, f, one, x, y, r, O, idx == 0 ? &T : nullptr,
                              idx == 0 ? pending : 1.0);
            }
        }
        totals_ready = false;
        plan.assign(slots, 0.0);
        factor_of.assign(static_cast<std::size_t>(C), 0.0);
        target_of.assign(static_cast<std::size_t>(C), 0.0);
        step.assign(static_cast<std::size_t>(C), category_step::none);

        // Shares of a margin with missing codes are among its valid cells.
        const double V = has_missing ? category_sum(r.data(), C) : T;
        if (s.greedy && V > 0) s.greedy_error[fi] = margin_error(r.data(), targets, C, V);
        const double exponent = s.damping ? s.omega[fi] : 1.0;
        // Missing codes under boxes that can bind: the categories and the
        // missing cells share the total by the split of the valid mass. That
        // step is exact (a block of coordinate descent on the dual, which
        // converges undamped); the damping exponent, adapted on the share
        // errors an exact step leaves at the level of roundings, would
        // shrink at random and stall the run, so it is not applied.
        if (has_missing && !one && s.bounds_can_bind) {
            flush_deferred(s, x);
            if (raking_missing_step(s, f, T, x, y, r.data())) continue;
        }
        const double scale = has_missing ? missing_target_scale(s, fi, r.data(), targets, C, x) : T;
        const std::vector<int>& count = s.cell_count[fi];

        // The step of every category, planned from its totals alone (the
        // categories have disjoint cells, so the order in which their steps
        // run does not matter).
        int planned = 0;
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            const double o = r[jj];
            double t = scale * targets[j];
            target_of[jj] = t;
            if (o < T * 1e-15) {
                step[jj] = category_step::lower;
                continue;
            }
            if (exponent != 1.0) t = o * std::pow(t / o, exponent);
            target_of[jj] = t;
            if (count[jj] == 0) {
                step[jj] = category_step::none;
                continue;
            }
            if (o < 1e-15) {
                step[jj] = category_step::tiny;
                continue;
            }
            // A category whose first active-set pass fixes no cell takes the
            // plain factor t / O: planned here, applied in one streaming pass.
            const double O_j = O[jj];
            if (!s.list_margin[fi] && !s.infeasible_targets && t > 0 && O_j > 0 &&
                std::isfinite(t / O_j)) {
                plan[jj] = t / O_j;
                step[jj] = category_step::plan;
                ++planned;
                continue;
            }
            step[jj] = category_step::bounded;
        }
        // Without lists the active-set scaling of a margin's categories runs
        // in streaming passes over its codes (unless targets out of reach
        // have it start from the clamped masses).
        const bool stream_bounded = s.lists.empty() && !s.infeasible_targets;
        // Where a box can bind, those passes take every planned category as
        // well: one whose first pass fixes no cell gets its plain factor
        // t / O_j from them, so no separate pass needs to find the
        // categories that bind.
        const bool stream_all = stream_bounded && s.bounds_can_bind;
        // Categories with a cell the plain factor would push out of its box
        // go through the active-set scaling on their cells; the others take
        // their factor in one pass.
        binds.assign(slots, 0);
        if (planned > 0 && s.bounds_can_bind && !stream_all)
            with_margin_codes(s.table, f, [&](const auto* cc) {
                stream_mark_binding(s, cc, y, M, plan.data(), binds.data());
            });
        int bound = 0;
        bool want_cells = false;
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            if (step[jj] == category_step::plan && (binds[jj] || stream_all)) {
                step[jj] = category_step::bounded;
                plan[jj] = 0.0;
                ++bound;
            }
            if (step[jj] != category_step::plan && step[jj] != category_step::none)
                want_cells = true;
        }
        // A margin whose planned categories all bind keeps to the active-set
        // scaling in later sweeps (either way the same arithmetic).
        if (planned > 0 && bound == planned && !stream_all) s.list_margin[fi] = 1;

        // Factors deferred from the margin before go onto the masses before
        // anything here reads them.
        if (want_cells || planned <= bound) flush_deferred(s, x);

        // The cells of the categories that need them: the lists, or without
        // lists those categories' cells gathered in one pass.
        const std::vector<std::vector<int>>* lists = nullptr;
        bool any_bounded = false;
        if (want_cells) {
            if (!s.lists.empty()) {
                lists = &s.lists[fi];
            } else {
                s.want.assign(slots, 0);
                bool gather = false;
                for (int j = 0; j < C; ++j) {
                    const category_step st = step[static_cast<std::size_t>(j)];
                    const bool streamed = stream_bounded && st == category_step::bounded;
                    any_bounded = any_bounded || streamed;
                    const bool wanted = st != category_step::plan && st != category_step::none &&
                                        !streamed;
                    s.want[static_cast<std::size_t>(j)] = wanted;
                    gather = gather || wanted;
                }
                if (gather) {
                    s.gathered.resize(std::max(s.gathered.size(), slots));
                    gather_category_cells(s.table, f, s.want.data(), s.gathered);
                }
                lists = &s.gathered;
            }
        }
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            double& rj = r[jj];
            const double t = target_of[jj];
            switch (step[jj]) {
                case category_step::lower: {
                    const auto& cells = (*lists)[jj];
                    if (t > 0) set_to_lower(cells, s.box, x, y);
                    rj = lower_sum(cells, s.box);
                    break;
                }
                case category_step::none:
                    rj = 0.0;
                    break;
                case category_step::tiny: {
                    const auto& cells = (*lists)[jj];
                    if (t > 0) set_to_lower(cells, s.box, x, y);
                    rj = category_mass(cells, x);
                    break;
                }
                case category_step::bounded: {
                    if (any_bounded) break;  // done in the streaming passes
                    const auto& cells = (*lists)[jj];
                    // Targets the cell boxes cannot reach have no calibrated
                    // point, and factors kept on unclamped masses would run off
                    // towards the bounds; such a run scales the masses the
                    // cells hold.
                    if (s.infeasible_targets)
                        for (int c : cells) y[c] = x[c];
                    factor_of[jj] = bounded_scaling(s, cells, x, y, t);
                    rj = category_mass(cells, x);
                    break;
                }
                case category_step::plan:
                    factor_of[jj] = plan[jj];
                    rj = 0.0;
                    break;
            }
        }
        // The last pass over the margin's codes also sums what the next step
        // reads first: the next margin's totals, or after the last margin the
        // total mass, unless the missing cells of this margin still move.
        const bool last = idx + 1 == s.order.size();
        const int next = !has_missing && !last ? s.order[idx + 1] : -1;
        const bool want_total = !has_missing && last;
        if (next >= 0) {
            const std::size_t next_slots = static_cast<std::size_t>(p.cat_counts[next]) + 1;
            s.next_r.assign(next_slots, 0.0);
            s.next_O.assign(next_slots, 0.0);
        }
        if (any_bounded) {
            // The streaming active-set scaling; its assigning pass is the last
            // one when no category takes a plain factor.
            const bool final_pass = planned == bound;
            s.bounded_want.assign(slots, 0);
            for (int j = 0; j < C; ++j)
                s.bounded_want[static_cast<std::size_t>(j)] =
                    step[static_cast<std::size_t>(j)] == category_step::bounded;
            const bool summed = stream_bounded_scaling(
                s, f, s.bounded_want.data(), O.data(), target_of.data(), x, y, factor_of.data(),
                r.data(), final_pass ? next : -1, s.next_r.data(), s.next_O.data(),
                final_pass && want_total ? &total : nullptr);
            if (final_pass && summed) {
                totals_ready = next >= 0;
                total_ready = want_total;
            }
        }
        if (planned > bound) {
            const bool paired = one && split_totals_allowed(s) &&
                                apply_in_pairs(s, idx, next, want_total, !want_cells, !metrics,
                                               plan.data(), O.data(), x, s.next_r.data(),
                                               &total) != pair_step::plain;
            if (!paired && one)
                apply_factors<true>(s, f, next, want_total, plan.data(), O.data(), x, y,
                                    r.data(), s.next_r.data(), s.next_O.data(), &total);
            else if (!paired)
                apply_factors<false>(s, f, next, want_total, plan.data(), O.data(), x, y,
                                     r.data(), s.next_r.data(), s.next_O.data(), &total);
            if (next >= 0) {
                totals_ready = true;
                if (one) s.next_O = s.next_r;
            }
            total_ready = want_total;
        }
        if (has_missing) {
            double log_factor_sum = 0.0;
            double weight_sum = 0.0;
            for (int j = 0; j < C; ++j) {
                const double a = factor_of[static_cast<std::size_t>(j)];
                if (targets[j] > 0 && a > 0 && std::isfinite(a)) {
                    log_factor_sum += targets[j] * std::log(a);
                    weight_sum += targets[j];
                }
            }
            // Exact projection onto the margin's constraints: the cells missing
            // in the margin take the t-weighted geometric mean of the category
            // factors. Then every category stands to the valid total as its
            // target says, and the relative weight of the missing cells moves
            // as the divergence from the initial masses requires; keeping the
            // valid total instead would make the end point depend on the order
            // of the margins.
            if (weight_sum > 0) {
                const double a = std::exp(log_factor_sum / weight_sum);
                for (int c : s.missing_cells[fi]) {
                    const std::size_t ci = static_cast<std::size_t>(c);
                    y[ci] = scaled_mass(y[ci], a);
                    x[ci] = clamp_cell(s, ci, y[ci]);
                }
            }
        }

        if (s.damping && p.sor_auto && T > 0) {
            const double Vg = has_missing ? category_sum(r.data(), C) : T;
            const double g = Vg > 0 ? margin_error(r.data(), targets, C, Vg) : 0.0;
            // The error must have grown by more than roundings: where the
            // errors level off (targets out of reach, or met to the last
            // digit) rounding would otherwise shrink the exponent at random.
            if (error_exceeds(g, s.post_error[fi]))
                s.omega[fi] = std::max(0.7 * s.omega[fi], p.sor_omega_min);
            else
                s.omega[fi] = std::min(1.05 * s.omega[fi], 1.0);
            s.post_error[fi] = g;
        }
    }
    flush_deferred(s, x);
    if (!total_ready) total = sum_of(x, M);
    const double n = static_cast<double>(p.n);
    if (total > 0) {
        const double scale = n / total;
        if (!metrics && scale != 1.0) {
            // Nothing reads the masses before the next sweep, whose first
            // pass applies the normalisation.
            s.pending_scale = scale;
            return NAN;
        }
        if (one) {
            for (int c = 0; c < M; ++c) x[c] *= scale;
        } else {
            for (int c = 0; c < M; ++c) {
                x[c] *= scale;
                y[c] = scaled_mass(y[c], scale);
            }
        }
    }
    if (!metrics) return NAN;  // errRp is read at check sweeps only
    // Without lists the totals are split partial sums: they feed the
    // metrics only, never the masses.
    if (s.lists.empty())
        margin_totals_split(p, s.table, x, s.offsets, s.totals);
    else
        margin_totals(p, s.table, x, s.offsets, s.totals);
    *metrics = metrics_from_totals(p, s.offsets, s.totals, n);
    return (*metrics)[metric::max_err];
}

double raking_weight_change(raking_state& s, const double* x) {
    double change = 0.0;
    for (int c = 0; c < s.table.n_cells; ++c) {
        change += std::fabs(x[c] - s.snapshot[static_cast<std::size_t>(c)]);
        s.snapshot[static_cast<std::size_t>(c)] = x[c];
    }
    return change / s.p.n;
}

}  // namespace tlm
