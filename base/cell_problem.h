// The cell-solver kit: the steps every cell-based method shares.
//
//   prepare_cells      cell table, initial cell masses in units of the mean
//                      weight (total n), the cell boxes L_c and U_c, and the
//                      cell-bound feasibility check with its status and message
//                      (build_cell_problem + check_cell_problem; the part
//                      after the table is complete_cell_problem)
//   is_check_point     the check schedule: first, every tenth and last iteration
//   kl_objective       (1/n) sum x log(x / X_init) over positive cells
//   cell_ratios        x_c / X_init_c, the factor every weight of cell c takes
//   expand_by_ratios   weights times their cell's factor, brought to total n,
//                      then the bound handling of bounds_mode
//   expand_to_weights  both of the above for the caller's weights in place
//
// The table's construction is kept apart from what solvers do with it, so a
// cell table given by the caller can take the place of one built here.
#pragma once

#include <vector>

#include "base/cell_table.h"
#include "base/problem.h"

namespace tlm {

struct cell_problem {
    cell_table table;              // the cells and, when built from observations, obs_cell
    std::vector<double> X_init;    // M: initial cell masses scaled to total n
    std::vector<double> L;         // M: lower cell boxes, min_weight x cell_bound_unit
    std::vector<double> U;         // M: upper cell boxes, max_weight x cell_bound_unit (+inf stays +inf)
    double input_total = 0.0;      // sum of the caller's weights
    double mass_scale = 1.0;       // n / input_total (1 when that total is not positive)
    int n_cats_total = 0;          // sum of cat_counts (capped at INT_MAX)
    cell_table* lender = nullptr;  // the problem's lent table, handed back here on destruction

    cell_problem() = default;
    cell_problem(const cell_problem& other);  // a copy owns its table
    cell_problem(cell_problem&& other) noexcept;
    cell_problem& operator=(const cell_problem& other);
    cell_problem& operator=(cell_problem&& other) noexcept;
    ~cell_problem();
};

// What cell c's bounds are multiples of, in masses of total n: its count of
// observations (bounds on the mean weight) or its initial mass (bounds on the
// initial weight), so that its box is [min_weight, max_weight] times it.
inline double cell_bound_unit(const calib_problem& p, const cell_problem& cp, std::size_t c) {
    return p.bounds_on == BOUNDS_ON_INITIAL ? cp.X_init[c]
                                            : static_cast<double>(cp.table.n_per_cell[c]);
}

// What the feasibility check of a solver looks at.
struct cell_setup {
    bool check_bounds = true;           // run check_cell_bounds
    double check_max_weight = 0.0;      // max_weight the check uses (homotopy: the widest level)
    bool use_check_max_weight = false;  // check_max_weight replaces the problem's max_weight
    int cats_limit_total = 0;   // n_cats_total handed to check_cell_bounds (0: no column limit)
    bool column_limit = false;  // hand the problem's own n_cats_total instead
};

// Builds the cell table from the observations (or borrows the problem's
// prebuilt one, moved in and handed back when cp is destroyed), the scaled
// initial masses and the boxes. Returns 0, or CALIB_INVALID when the table
// cannot be built.
int build_cell_problem(const calib_problem& p, cell_problem* cp);

// The part of build_cell_problem after the table: given cp->table (its
// n_per_cell and total_weight) and cp->X_init in the caller's units, scales
// the masses to total n and forms the boxes and the category count. A table
// given by the caller instead of built from observations enters here.
void complete_cell_problem(const calib_problem& p, cell_problem* cp);

// The feasibility check of the cell boxes against the total mass n. Returns 0,
// or the status with the check's own message in out->message.
int check_cell_problem(const calib_problem& p, const cell_problem& cp, const cell_setup& setup,
                       solver_outcome* out);

// build_cell_problem followed by check_cell_problem; a table that cannot be
// built ends with CALIB_INVALID and "build_cell_table failed".
int prepare_cells(const calib_problem& p, cell_problem* cp, solver_outcome* out,
                  const cell_setup& setup = cell_setup{});

// First, every tenth and the last iteration of a budget.
inline bool is_check_point(int iter, int budget) {
    return iter == 1 || iter % 10 == 0 || iter == budget;
}

// (1/n) sum x log(x / X_init) over cells with x > 0 and X_init > 0; a ratio
// that underflows counts as 1e-300 and a non-finite sum as 0.
double kl_objective(const double* x, const double* X_init, int M, int n);

// Factor of every cell: x_c / X_init_c, or 0 for a cell of initial mass 0
// (its mass stays 0 under every multiplicative update).
std::vector<double> cell_ratios(const cell_problem& cp, const double* x);

// w_out[i] = w_in[i] x ratio[cell of i] (w_out may be w_in); weights whose sum
// overflowed or vanished are first divided by their largest magnitude; then
// apply_weight_bounds (rescale to n, count or clamp). The bound counts go to
// out when it is given.
void expand_by_ratios(const calib_problem& p, const cell_problem& cp, const double* ratio,
                      const double* w_in, double* w_out, solver_outcome* out);

// The caller's weights for cell masses x: expand_by_ratios with cell_ratios(x),
// from the problem's initial weights into its weights.
void expand_to_weights(const calib_problem& p, const cell_problem& cp, const double* x,
                       solver_outcome* out);

}  // namespace tlm
