// The model both scaling methods work on, and the steps they share.
//
// Every cell carries an unclamped mass Z_c (its initial mass times one factor
// per category it belongs to, and one common factor) and its mass
// X_c = clip(Z_c, L_c, U_c). A margin step computes its category factors on
// the unclamped masses so that the clamped category totals meet their
// targets, and only then clamps. The fixed point is therefore
// x_c = clip(X_init_c * exp(sum of its category log-factors), L_c, U_c): the
// Kullback-Leibler projection of the initial masses onto the targets inside
// the cell boxes, whatever the order in which margins are visited. Scaling the
// clamped masses instead would keep every early clamp as a factor no category
// factor can express, and the end point would depend on the path.
//
// Missing codes: a cell with no valid code in margin k takes no part in k, and
// margin k's targets are shares among the cells valid in k. The margin step is
// the exact projection onto those constraints with the total mass held at n:
// valid categories get t_j * V / T_j-type factors whose t-weighted geometric
// mean equals the factor of the cells missing in k.
#pragma once

#include <cmath>

#include <vector>

#include "base/cell_problem.h"
#include "base/metrics.h"
#include "base/valid_mass_split.h"

namespace tlm {

// Work of the box factors of one margin's cell groups (its categories and,
// last, the cells missing in it), all found together: every pass over the
// cells serves every group still being solved.
struct group_factors {
    std::vector<double> target;   // mass each group must reach
    std::vector<char> solve;      // the group's factor is wanted
    std::vector<double> sumZ;              // the group's unclamped mass (set by the caller)
    std::vector<double> a;                 // factor of each group
    std::vector<double> g;                 // scratch: a_j s per group (missing-code check)
    std::vector<char> state;               // per group: what the next pass computes
    std::vector<int> cells;                // the cells of the groups under Newton steps, by group
    std::vector<int> start;                // G + 1: first entry of each group in cells
};

struct scaling_model {
    explicit scaling_model(const calib_problem& problem) : p(problem) {}

    const calib_problem& p;
    cell_problem cp;                        // cells, scaled initial masses, boxes
    std::vector<int> offsets;               // category columns, margin after margin
    std::vector<int> cells_of;              // per category column: how many cells it holds
    std::vector<int> missing_cells;         // K: cells without a valid code in margin k
    std::vector<double> box_L, box_U;       // per margin group (categories, then missing; slots
                                            // off[k] + k ..): totals of the cells' boxes
    int M = 0;                              // number of cells
    double N = 0.0;                         // target total mass (n)
    bool boxed = false;                     // some cell box can bind
    bool any_missing = false;               // some margin has missing codes
    std::vector<double> factors;            // scratch: one factor per category of a margin
    std::vector<double> Tx, Tz;             // scratch: clamped and unclamped category totals
    double step_error = 0.0;                // the last margin's largest error before its step
    std::vector<char> active;               // scratch: the category is scaled in this step
    group_factors groups;                   // scratch of the box factors of a margin's groups
    std::vector<split_group> split;         // scratch: a margin's groups in the split of n
    split_work splitting;                   // scratch of that split
};

// Cell set-up of a scaling method: table, scaled masses, boxes (an infinite
// max_weight stays infinite), feasibility check with the category-column
// limit, category and missing lists. Returns 0, or the status with its
// message in out.
int scaling_setup(scaling_model& m, solver_outcome& out);

// clip(z, L_c, U_c).
inline double box(const scaling_model& m, int c, double z) {
    const double lo = m.cp.L[static_cast<std::size_t>(c)];
    const double hi = m.cp.U[static_cast<std::size_t>(c)];
    return z < lo ? lo : (z > hi ? hi : z);
}

// How far an unclamped mass may run past its box, as a factor: e^30. Targets
// the boxes cannot hold would otherwise drive it to overflow or to zero.
constexpr double RUN_PAST = 1.0686474581524463e13;

// Z_c *= a, kept within e^30 of the box, and X_c = clip(Z_c).
inline void scale_cell(const scaling_model& m, int c, double a, double* Z, double* X) {
    const std::size_t ci = static_cast<std::size_t>(c);
    // A cell of mass 0 stays at 0 whatever the factor (a factor may be
    // infinite when the category's other cells are subnormal).
    double z = Z[c] == 0 ? 0.0 : Z[c] * a;
    if (std::isnan(z)) z = Z[c];
    const double lo = m.cp.L[ci] / RUN_PAST, hi = m.cp.U[ci] * RUN_PAST;
    z = z < lo ? lo : (z > hi ? hi : z);
    Z[c] = z;
    X[c] = box(m, c, z);
}

// Masses X brought to total n inside the boxes when rescaling them all would
// push a cell past its box (a run that did not converge); otherwise left for
// the expansion's rescale.
void total_inside_boxes(const scaling_model& m, double* X);

// X = clip(Z) over all cells.
void clamp_masses(const scaling_model& m, const double* Z, double* X);

// For every group q of margin k (category q < C, or the cells missing in k
// for q = C) with solve[q] set: the factor a_q >= 0 with sum over the group's
// cells of clip(Z_c a_q) = target[q], found on the piecewise-linear total by
// bracketed Newton steps, into groups.a. A target below (above) the group's
// lower (upper) box total gives the factor that puts every cell on that
// bound; an empty group gets 1. groups.sumZ must hold each group's total of
// Z (in cell order); the box totals are the model's.
void box_factors(scaling_model& m, int k, const double* Z);

// The margin step: exact projection of margin k on the unclamped masses Z,
// total mass held at n, then X = clip(Z) for the cells it changed. Categories
// whose clamped total is below W * 1e-15 (W = current total of X) are not
// scaled.
void project_margin(scaling_model& m, int k, double* Z, double* X);

// Per-margin share errors among the valid cells from category totals:
// e_k = max_j |T_kj / V_k - t_kj|, V_k = sum_j T_kj (max_j t_kj when V_k <= 0).
void margin_errors(const scaling_model& m, const std::vector<double>& totals, double* e);

// Metric record of masses X (shares among the cells valid in each margin,
// metric::l1_weight left 0); every entry is +infinity when a mass is not a number.
// W = sum X must be > 0.
metric_record scaling_metrics(const scaling_model& m, const double* X, double W);

double sum_of(const double* x, int M);

}  // namespace tlm
