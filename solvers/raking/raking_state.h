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

    const calib_problem& p;
    cell_problem cells;                             // the kit's set-up: table, masses, boxes
    cell_table& table = cells.table;                // the cells
    std::vector<double>& X_init = cells.X_init;     // initial cell masses, total n
    std::vector<double>& L = cells.L;               // lower cell boxes
    std::vector<double>& U = cells.U;               // upper cell boxes (+inf when unbounded)
    category_lists lists;
    std::vector<int> offsets;    // category columns, margin after margin
    std::vector<double> x;       // current cell masses
    std::vector<double> snapshot;  // masses at the previous check
    std::vector<double> best;      // masses at the best check

    // per margin
    std::vector<double> omega;
    std::vector<double> post_error;
    std::vector<double> greedy_error;
    std::vector<int> order;

    bool infeasible_targets = false;
    bool damping = false;
    bool greedy = false;

    // check state
    double prev = INF;
    double best_value = INF;
    int best_sweep = -1;
    double best_objective = INF;
    int stall_count = 0;
    double stall_reference = INF;
    bool have_last_metrics = false;
    metric_record last_metrics{};  // full metric vector of the last check

    // sweep scratch
    std::vector<double> totals;
    std::vector<double> scratch_mass;
    std::vector<char> scratch_fixed;

    solver_outcome out;
};

// One sweep over all margins applied to x (length M); x ends normalised to
// total n. Returns errRp; fills *metrics with the full metric vector (entry
// L1_WEIGHT 0) when metrics is given.
double raking_sweep(raking_state& s, double* x, metric_record* metrics);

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
