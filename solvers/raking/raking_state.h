// State shared by the raking set-up, sweep, loops and finishing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/cell_problem.h"
#include "base/cell_table.h"
#include "base/metrics.h"
#include "base/problem.h"
#include "base/valid_mass_split.h"

namespace tlm {

// How a sweep updates one category of a margin.
enum class category_step : char {
    lower,    // empty or vanishing: restarts from its lower bounds when its target is positive
    none,     // no cells
    tiny,     // vanishing mass while T < 1: lower bounds when its target is positive
    bounded,  // active-set scaling on its cells
    plan,     // the plain factor t / O_j, applied in one streaming pass
};

// Largest number of cells for which the category lists are kept; above it a
// sweep streams over the margins' codes and gathers the cells of the few
// categories that need them. Measured: the lists are ahead on a few thousand
// cells under binding bounds, even at about 2e4 cells, and behind from about
// 4e4 cells on (and they cost K ints per cell).
constexpr int RAKING_LIST_CELLS = 1 << 15;

// The cell boxes as raking reads them, formed from the cell counts when read:
// L_c = max(min_weight n_c, 0) (scaling keeps masses non-negative, so a
// negative lower bound bounds nothing) and U_c = max_weight n_c, the values
// of the kit's arrays without their 16 bytes per cell.
// With bounds on the initial weight the boxes are formed from the initial
// masses instead (`mass`, total n): L_c = max(min_weight X_c, 0) and
// U_c = max_weight X_c, and 0 for a cell of no mass.
struct cell_boxes {
    const int* count = nullptr;   // M: observations per cell
    const double* mass = nullptr; // M: initial masses (bounds on the initial weight), or null
    double low = 0.0;             // min_weight
    double high = INF;            // max_weight
    double unit(std::size_t c) const { return mass ? mass[c] : static_cast<double>(count[c]); }
    double L(std::size_t c) const {
        const double u = unit(c);
        return u > 0 ? std::max(low * u, 0.0) : 0.0;
    }
    double U(std::size_t c) const {
        const double u = unit(c);
        return mass && !(u > 0) ? 0.0 : high * u;
    }
};

// A free cell of a category in the streaming active-set passes whose mass
// lies near one of its bounds.
struct near_bound_cell {
    int cell;        // c
    int category;    // its category in the margin
    double b;        // its unclamped mass
    double L, U;     // its box
};

struct raking_state {
    explicit raking_state(const calib_problem& problem) : p(problem) {}

    const calib_problem& p;                      // the problem, read only
    cell_problem cells;                          // the kit's set-up: table, masses, boxes
    cell_table& table = cells.table;             // the cells
    std::vector<double>& X_init = cells.X_init;  // M: initial cell masses, total n
    cell_boxes box;  // the cell boxes L_c, U_c (the kit's arrays are released)
    category_lists lists;  // cells of every (margin, category), ascending; empty at large M
    std::vector<std::vector<int>> cell_count;    // K: cells per code of the margin (missing last)
    std::vector<int> offsets;                    // K: first category column of each margin
    std::vector<double> x;                       // M: current cell masses, y clamped into the boxes
    std::vector<double> y;         // M: unclamped masses, X_init times the category factors
                                   //    (not kept by the plain loop when no box can bind: y is x)
    std::vector<double> snapshot;  // M: masses at the previous check (weight change)
    std::vector<double> best;      // M: masses at the best check (SRAA-m)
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
    double pending_scale = 1.0;       // normalisation of a sweep without check, applied by the next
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
    // Between check sweeps a sweep measures itself when the share errors its
    // margins showed before their updates say the tolerance is probably met.
    double measure_below = 0.0;     // value the watched metric must fall below (0: never)
    double sweep_error = 0.0;       // largest share error of a margin before its update
    double prev_sweep_error = INF;  // the same in the sweep before

    // sweep scratch
    std::vector<double> totals;       // all margins' category totals at a check
    std::vector<char> scratch_fixed;  // per cell of a category in active-set scaling: free, L or U
    std::vector<double> r;            // C+1: category masses of the margin being updated
    std::vector<double> O;            // C+1: its unclamped category masses
    std::vector<double> next_r;       // C+1: next margin's category masses, from the update pass
    std::vector<double> next_O;       // C+1: its unclamped category masses
    std::vector<double> plan;         // C+1: plain factor of the categories that take it, else 0
    std::vector<double> factor_table;  // C+1: the plain factor where it stands, else 1 (no lists)
    std::vector<char> planned;         // C+1: the plain factor stands (no lists, two arrays)
    std::vector<double> own_totals;    // C+1: the margin's totals after its update (no lists)
    std::vector<double> joint;         // slot pairs of two margins: their joint totals (pairs)
    std::vector<double> joint_next;    // the next pair's joint totals, being summed
    int joint_margin = -1;             // first margin of the pair whose totals joint holds, or -1
    int joint_partner = -1;            // second margin of that pair
    int carry_margin = -1;             // margin whose totals the previous sweep's last pass summed
    std::vector<double> carry_r;       // C+1: those totals when not a pair's, before normalisation
    std::vector<double> carry_rows;    // C+1: the carried totals of the first margin's slots
    std::vector<double> deferred;      // C+1: factors of a margin applied with the next one's
    int deferred_margin = -1;          // margin whose factors wait in deferred, or -1
    std::vector<double> factor_of;    // C: factor each category took
    std::vector<double> target_of;    // C: target mass of each category
    std::vector<char> binds;          // C+1: the plain factor would push a cell out of its box
    std::vector<char> want;           // C+1: categories whose cells are gathered (no lists)
    std::vector<char> bounded_want;   // C+1: categories scaled by streaming active-set passes
    std::vector<char> cell_fixed;     // M: cell fixed at L_c (1) or U_c (2) in those passes
    std::vector<near_bound_cell> near_cells;     // free cells near a bound in those passes
    std::vector<int> near_block;                 // candidate cells of one block of a first pass
    std::vector<std::vector<double>> near_base;  // K: per category the ratio its passes reached
    std::vector<near_bound_cell> next_near;      // near list gathered for margin near_margin
    int near_margin = -1;                        // margin whose first pass next_near serves
    std::vector<char> walk_want;      // C+1: categories whose factor the breakpoints give
    std::vector<char> redo_want;      // C+1: categories whose assignment missed the target
    std::vector<category_step> steps;            // C: the step of each category
    std::vector<std::vector<int>> gathered;      // C+1: cells of the wanted categories (no lists)
    split_work splitting;                        // the split of a margin with missing codes
    // K x (C+1): per group of a margin with missing codes, its breakpoints
    // (2 c for L_c / y_c, 2 c + 1 for U_c / y_c) in the order last sorted
    std::vector<std::vector<std::vector<std::uint32_t>>> breakpoints;

    solver_outcome out;  // the outcome being filled
};

// One sweep over all margins applied to the cell masses x and their unclamped
// masses y (length M each; x is y clamped into the cell bounds once a margin
// has touched the cell); both end normalised so that x totals n. y may be x
// when no box can bind. A check sweep (or one whose margins' errors before
// their updates predict a value below s.measure_below) fills *metrics with
// the full metric vector (entry metric::l1_weight 0) and returns errRp;
// another returns NaN and may leave the final normalisation to the first
// pass of the next sweep on the same arrays (pending_scale), which must
// follow with nothing else touching them between: with one array its last
// pass may have summed that sweep's first totals (carry_margin).
double raking_sweep(raking_state& s, double* x, double* y, metric_record* metrics, bool check);

// The step of margin f with missing codes under boxes that can bind (x and
// y apart): its categories and missing cells share the total T by the split
// of the valid mass (base/valid_mass_split.h), each group's unclamped masses
// scaled by its factor, the masses clamped; r gets the category totals (and
// the missing cells' mass in slot C). Returns false, changing nothing but y
// (set to x for targets out of reach) and the categories that vanish (set to
// their lower bounds), when no split keeps every group within its box totals.
bool raking_missing_step(raking_state& s, int f, double T, double* x, double* y, double* r);

// (1/n) sum |x - snapshot|; the snapshot becomes x.
double raking_weight_change(raking_state& s, const double* x);

// Convergence decision at a check: returns true (and fills the convergence
// fields with iteration `iter`) when the run is accepted. With value_only (a
// sweep that measured itself between checks) only the tests on v itself
// count: the rule tests against the previous check fail and prev stays.
bool raking_accepts(raking_state& s, double v, double errRp, int iter, bool value_only = false);

// The value below which the watched metric may be accepted on its own
// (value_only), or 0 where no such value exists (the metric or the rule
// compares successive checks).
double raking_value_threshold(const calib_problem& p);

// Stall rule at a check that did not accept: true when the run must stop.
bool raking_stalled(raking_state& s, double w);

// The plain sweep loop and the SRAA-m loop.
void raking_plain_loop(raking_state& s);
void raking_sraa_loop(raking_state& s);

}  // namespace tlm
