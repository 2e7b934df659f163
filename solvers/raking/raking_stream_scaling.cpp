// The active-set scaling of all of a margin's categories at once, in
// streaming passes over the margin's codes, for tables too large to keep a
// list of cells per category. Each pass does for every category still open
// what bounded_scaling does over its list, in the same cell order, so the
// factors and masses are the same; after a pass over all cells only the free
// cells near a bound are visited, and the assigning pass of one margin
// gathers the near cells of the next. It is the longest piece of the sweep
// and needs none of the sweep's own state, hence a file of its own.
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "base/cell_table.h"
#include "solvers/raking/raking_passes.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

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
        if (w > NEAR_UPPER * upper || w < lower / NEAR_UPPER)
            near.push_back({c, j, b, lower, upper});
    }
}

// Cells a first pass looks at in one block: its candidates fit in the
// nearest cache.
constexpr int FIRST_PASS_BLOCK = 2048;

// The first active-set pass over a margin's cells, all of them free: as
// full_pass, in two loops per block of cells. The first writes every cell's
// number into the block's buffer and keeps those that lie outside their box
// or near a bound, without a branch; the second fixes, in cell order, those
// of them outside their box and moves the others to the near list. With
// LOWER false every L_c is zero (or -0), so w < L_c is w < 0 and L_c is
// formed only for the cells kept.
template <bool LOWER, class code_t>
void first_pass(const cell_boxes& box_in, const code_t* codes, const double* y, int M,
                const double* ratio, active_category* cat, char* fixed,
                std::vector<near_bound_cell>& near, std::vector<int>& block) {
    const cell_boxes box = box_in;
    near.clear();
    block.resize(static_cast<std::size_t>(FIRST_PASS_BLOCK) + 1);
    int* buf = block.data();
    for (int c0 = 0; c0 < M; c0 += FIRST_PASS_BLOCK) {
        const int c1 = std::min(M, c0 + FIRST_PASS_BLOCK);
        std::size_t n = 0;
        for (int c = c0; c < c1; ++c) {
            const double w = ratio[codes[c]] * y[c];
            const double upper = box.U(static_cast<std::size_t>(c));
            buf[n] = c;
            bool keep = (w > upper) | (w > NEAR_UPPER * upper);
            if constexpr (LOWER) {
                const double lower = box.L(static_cast<std::size_t>(c));
                keep = keep | (w < lower) | (w < lower / NEAR_UPPER);
            } else {
                keep = keep | (w < 0.0);
            }
            n += keep;
        }
        std::size_t kept = near.size();
        near.resize(kept + n);
        near_bound_cell* out = near.data();
        for (std::size_t i = 0; i < n; ++i) {
            const int c = buf[i];
            const std::size_t ci = static_cast<std::size_t>(c);
            const int j = codes[c];
            const near_bound_cell e{c, j, y[c], box.L(ci), box.U(ci)};
            const double w = ratio[j] * e.b;
            if (w > e.U) {
                fix_cell(cat[j], fixed, c, 2, e.U, e.b);
                continue;
            }
            if (w < e.L) {
                fix_cell(cat[j], fixed, c, 1, e.L, e.b);
                continue;
            }
            out[kept++] = e;
        }
        near.resize(kept);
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
// bound, with their new masses. Per block of cells the candidates' numbers
// are written without a branch and then appended. The factors, boxes and
// totals are read into locals: the stores to the masses cannot alias them.
template <bool LOWER, class code_t, class next_t>
void stream_assign_gather(const raking_state& s, const code_t* codes, const next_t* next_codes,
                          const char* want, const active_category* cat, const double* base,
                          double* x, double* y, double* r, double* nr, double* nO,
                          std::vector<near_bound_cell>& near, std::vector<int>& block) {
    const int M = s.table.n_cells;
    const cell_boxes box = s.box;
    near.clear();
    block.resize(static_cast<std::size_t>(FIRST_PASS_BLOCK) + 1);
    int* buf = block.data();
    for (int c0 = 0; c0 < M; c0 += FIRST_PASS_BLOCK) {
        const int c1 = std::min(M, c0 + FIRST_PASS_BLOCK);
        std::size_t n = 0;
        for (int c = c0; c < c1; ++c) {
            const int j = codes[c];
            const std::size_t ci = static_cast<std::size_t>(c);
            const double upper = box.U(ci);
            double b = y[ci];
            double m;
            if (want[j]) {
                b = scaled_mass(b, cat[static_cast<std::size_t>(j)].factor);
                m = std::min(std::max(b, box.L(ci)), upper);
                y[ci] = b;
                x[ci] = m;
                r[j] += m;
            } else {
                m = x[ci];
            }
            const int q = next_codes[c];
            nr[q] += m;
            nO[q] += b;
            const double w = base[q] * b;
            buf[n] = c;
            bool keep = (w > upper) | (w > NEAR_UPPER_AHEAD * upper);
            if constexpr (LOWER) {
                const double lower = box.L(ci);
                keep = keep | (w < lower) | (w < lower / NEAR_UPPER_AHEAD);
            } else {
                keep = keep | (w < 0.0);
            }
            n += keep;
        }
        const std::size_t kept = near.size();
        near.resize(kept + n);
        near_bound_cell* out = near.data() + kept;
        for (std::size_t i = 0; i < n; ++i) {
            const int c = buf[i];
            const std::size_t ci = static_cast<std::size_t>(c);
            out[i] = {c, static_cast<int>(next_codes[c]), y[ci], box.L(ci), box.U(ci)};
        }
    }
}

}  // namespace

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
    bool first = true;                     // no pass has run: no cell is fixed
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
                    first_pass<false>(box, codes, y, M, pass_ratio.data(), cat.data(), fixed, near,
                                      s.near_block);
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
                    stream_assign_gather<true>(s, codes, nc, want, cat.data(), next_base->data(), x,
                                               y, r, nr, nO, s.next_near, s.near_block);
                else
                    stream_assign_gather<false>(s, codes, nc, want, cat.data(), next_base->data(),
                                                x, y, r, nr, nO, s.next_near, s.near_block);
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

}  // namespace tlm
