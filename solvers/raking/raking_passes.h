// The steps a raking sweep is made of, shared by the files that hold them:
// the scaling of one category on its cells (raking_category_scaling.cpp), the
// active-set scaling of a whole margin in streaming passes over its codes
// (raking_stream_scaling.cpp), the passes that sum a margin's totals and
// apply its plain factors (raking_margin_passes.cpp) and the fusion of two
// margins, or of two sweeps, into one pass (raking_pass_pairs.cpp). The sweep
// (raking_sweep.cpp) calls them in the order of one IPF step per margin.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "solvers/raking/raking_state.h"

namespace tlm {

// ---- per cell ----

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

// What follows the update of a margin in the same pass over the cells.
enum class after_update {
    nothing,      // no more
    next_totals,  // the category totals of the next margin (r and O)
    total,        // the sum of all masses, in cell order
};

// Active-set passes of one category before its factor is solved for directly.
constexpr std::size_t MAX_ACTIVE_SET_PASSES = 4;

// Whether the streaming totals of a sweep may be split partial sums: without
// lists, and where no box can bind. Under binding boxes the active-set passes
// compare masses with their bounds, and a total that moves by a rounding can
// move a cell across a bound, so those totals stay in cell order.
inline bool split_totals_allowed(const raking_state& s) {
    return s.lists.empty() && !s.bounds_can_bind;
}

// ---- one category on its cells (raking_category_scaling.cpp) ----

// Mass of the cells, and the sum of their lower bounds.
double category_mass(const std::vector<int>& cells, const double* x);
double lower_sum(const std::vector<int>& cells, const cell_boxes& box);

// An empty or vanishing category restarts from its lower bounds.
void set_to_lower(const std::vector<int>& cells, const cell_boxes& box, double* x, double* y);

// The factor a with sum over the cells of clamp(a y_c) = t found by walking
// the breakpoints L_c / y_c and U_c / y_c in order, between which the total
// is linear. Returns false when no positive factor reaches t.
bool breakpoint_factor(const raking_state& s, const std::vector<int>& cells, const double* y,
                       double t, double* factor);

// Scales the category's cells towards total t, fixing cells that would leave
// their bounds (active set), on the unclamped masses y; x becomes the clamp of
// the new y. Returns the factor.
double bounded_scaling(raking_state& s, const std::vector<int>& cells, double* x, double* y,
                       double t);

// ---- a margin's active-set scaling in streaming passes (raking_stream_scaling.cpp) ----

// bounded_scaling for every category j of margin f with want[j], all at once
// by streaming passes over the margin's codes, with the same factors and
// masses. O0[j] is the unclamped mass of category j, target[j] its target
// mass; factor_of[j] and r[j] (the new category mass) are written. The
// assigning pass also sums the totals of margin next (>= 0) into nr and nO,
// or (total given) the sum of all masses; returns false when the masses moved
// after that pass, which leaves those sums to the caller.
bool stream_bounded_scaling(raking_state& s, int f, const char* want, const double* O0,
                            const double* target, double* x, double* y, double* factor_of,
                            double* r, int next, double* nr, double* nO, double* total);

// ---- a margin's totals and plain factors (raking_margin_passes.cpp) ----

// Category totals r and O of margin f (O = r with one array); with total
// given, the sum of all masses in the same pass, which then first applies a
// pending normalisation (scale != 1).
void category_sums(const raking_state& s, int f, bool one, double* x, double* y,
                   std::vector<double>& r, std::vector<double>& O, double* total, double scale);

// Marks every category j of margin f with a plan (factor a_j > 0) in which
// some cell would leave its box at the first active-set pass.
void mark_binding(const raking_state& s, int f, const double* y, const double* a, char* binds);

// True when no plain factor a_j can take a mass out of the range of doubles
// (a_j O_j stays far below the largest double), so the guard can go.
bool plans_stay_finite(const double* a, const double* O, int C);

// The categories of margin f whose plan a_j > 0 stands take their factor;
// r_j becomes the new category mass (not with one array), and per next and
// want_total the next margin's totals go into nr and nO or the total of x
// into *total.
void apply_factors(raking_state& s, int f, bool one, int next, bool want_total, const double* a,
                   const double* O, double* x, double* y, double* r, double* nr, double* nO,
                   double* total);

// ---- two margins, or two sweeps, in one pass (raking_pass_pairs.cpp) ----

// The margin after order[idx] with which it can share one pass, or -1.
int pair_partner(const raking_state& s, bool one, std::size_t idx);

// The first pass of a sweep (or after a margin with missing codes) over a
// margin f with a partner g: the totals of their slot pairs into s.joint, f's
// totals r from them and, with total given, the total mass, after the
// pending normalisation (scale).
void joint_sums(raking_state& s, int f, int g, double* x, double* r, double* total, double scale);

// At the start of a sweep with the previous sweep's normalisation `pending`
// still to apply: takes the totals of the first margin that the previous
// sweep's last pass summed (into s.next_r and s.next_O, and *T the mass
// before the sweep) and defers the normalisation to that margin's factors.
// Returns false, with nothing carried, when that pass summed none.
bool take_carried_totals(raking_state& s, bool one, double pending, double* T);

// Applies the deferred factors alone, before something reads the masses.
void flush_deferred(raking_state& s, double* x);

// How the one-array pass of a margin went.
enum class pair_step {
    deferred,  // its factors wait for the next margin's pass
    done,      // applied in one pass (with factors deferred to it)
    plain,     // left to apply_factors (a factor could overflow without guards)
};

// The one-array update of margin order[idx] with plain factors a: deferred to
// the next margin's pass, or one pass with the factors deferred to it; that
// pass sums the next margin's totals into nr or (want_total) the total into
// *total, and with carry also the next sweep's first totals.
pair_step apply_in_pairs(raking_state& s, std::size_t idx, int next, bool want_total,
                         bool all_plain, bool carry, const double* a, const double* O, double* x,
                         double* nr, double* total);

}  // namespace tlm
