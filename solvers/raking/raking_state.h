// State shared by the raking set-up, sweep, loops and finishing.
#pragma once

#include <vector>

#include "core/cell_problem.h"
#include "core/cell_table.h"
#include "core/metrics.h"
#include "core/tallowmere.h"

namespace tlm {

struct raking_state {
    explicit raking_state(const calib_problem& problem) : p(problem) {}

    const calib_problem& p;                      // the problem, read only
    cell_problem cells;                          // the kit's set-up: table, masses, boxes
    cell_table& table = cells.table;             // the cells
    std::vector<double>& X_init = cells.X_init;  // M: initial cell masses, total n
    std::vector<double>& L = cells.L;            // M: lower cell boxes min_weight x n_per_cell
    std::vector<double>& U = cells.U;            // M: upper cell boxes (+inf when unbounded)
    category_lists lists;                        // cells of every (margin, category), ascending
    std::vector<int> offsets;                    // K: first category column of each margin
    std::vector<double> x;                       // M: current cell masses, y clamped into the boxes
    std::vector<double> y;         // M: unclamped masses, X_init times the category factors
    std::vector<double> snapshot;  // M: masses at the previous check (weight change)
    std::vector<double> best;      // M: masses at the best check
    std::vector<double> best_y;    // M: unclamped masses at the best check (SRAA-m)
    std::vector<std::vector<int>> missing_cells;  // K: cells whose code in the margin is missing

    // per margin
    std::vector<double> omega;         // K: damping exponent of the margin's category factors
    std::vector<double> post_error;    // K: margin error right after its last update
    std::vector<double> greedy_error;  // K: margin error just before its last update (greedy order)
    std::vector<int> order;            // K: order in which a sweep visits the margins

    bool bounds_can_bind = true;  // some box is finite above or positive below
    std::vector<char>
        list_margin;  // K: margins whose plain factors all pushed a cell out of its box
    bool infeasible_targets = false;  // some target lies outside its cells' boxes: never converged
    bool damping = false;             // the damping exponent is applied (bounds present)
    bool greedy = false;              // margins visited by decreasing greedy error

    // check state
    double prev = INF;               // watched metric at the last check the rule test refused
    double best_value = INF;         // smallest watched metric seen at a check
    int best_sweep = -1;             // sweep of best_value, -1 before any
    double best_objective = INF;     // divergence objective at the best check
    int stall_count = 0;             // consecutive checks without sufficient improvement
    double stall_reference = INF;    // watched metric of the last sufficient improvement
    bool have_last_metrics = false;  // last_metrics holds a check's vector
    metric_record last_metrics{};    // full metric vector of the last check

    // sweep scratch
    std::vector<double> totals;       // category totals of the margin being updated
    std::vector<char> scratch_fixed;  // per cell of that category: free, at L or at U

    solver_outcome out;  // the outcome being filled
};

// One sweep over all margins applied to the cell masses x and their unclamped
// masses y (length M each; x is y clamped into the cell bounds once a margin
// has touched the cell); both end normalised so that x totals n. Returns
// errRp; fills *metrics with the full metric vector (entry L1_WEIGHT 0) when
// metrics is given.
double raking_sweep(raking_state& s, double* x, double* y, metric_record* metrics);

// (1/n) sum |x - snapshot|; the snapshot becomes x.
double raking_weight_change(raking_state& s, const double* x);

// Convergence decision at a check: returns true (and fills the convergence
// fields with iteration `iter`) when the run is accepted.
bool raking_accepts(raking_state& s, double v, double errRp, int iter);

// Stall rule at a check that did not accept: true when the run must stop.
bool raking_stalled(raking_state& s, double w);

// The plain sweep loop and the SRAA-m loop.
void raking_plain_loop(raking_state& s);
void raking_sraa_loop(raking_state& s);

}  // namespace tlm
