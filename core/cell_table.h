// Cells: the distinct category combinations of the observations, the lists
// of cells per category, the cell-bound feasibility check and the final
// per-cell weight-bound handling.
#pragma once

#include <vector>

#include "core/tallowmere.h"

namespace tlm {

// Largest number of category columns the dense solvers accept.
constexpr int MAX_CATEGORY_COLUMNS = 2048;

struct cell_table {
    int n_cells = 0;                           // M
    std::vector<int> obs_cell;                 // n: cell of each observation
    std::vector<int> n_per_cell;               // M: observations per cell
    std::vector<std::vector<int>> cell_codes;  // K x M: code per margin, missing = cat_counts[k]
    double total_weight = 0.0;                 // sum of the weights when built
    double cell_ratio = 1.0;                   // M / n, or 1.0 when M = 0
};

// Rows of the problem's weights and group_ids: the observations, or the cells
// the caller gave.
inline int row_count(const calib_problem& p) {
    return p.given_cells ? p.given_cells->n_cells : p.n;
}

// Observations row i stands for: 1, or the count of the caller's cell i.
inline int row_observations(const calib_problem& p, int i) {
    return p.given_cells ? p.given_cells->n_per_cell[static_cast<std::size_t>(i)] : 1;
}

// Groups the observations into cells ordered by ascending packed key (last
// margin most significant) when the codes fit a 64-bit key and K <= 8, else
// lexicographically with margin 0 first. Returns 0, or -1 for K outside
// 1..64 or n < 1 (table untouched).
int build_cell_table(int n, int K, const int* const* group_ids, const int* cat_counts,
                     const double* weights, cell_table* table);

// lists[k][j]: cells whose code in margin k is j (0 <= j < cat_counts[k]),
// in increasing cell order.
using category_lists = std::vector<std::vector<std::vector<int>>>;
category_lists build_category_lists(const cell_table& table, int K, const int* cat_counts);

// Sum of the weights of each cell's observations.
std::vector<double> cell_masses(const cell_table& table, const double* weights);

// Checks that the per-cell bounds can hold the total mass n. Returns 0, 2 or
// 3; writes status and message into report when given. X_init may be null.
int check_cell_bounds(const cell_table& table, const calib_problem& problem, calib_result* report,
                      const double* X_init, int n_cats_total);

// A category whose target share the cell boxes cannot reach.
struct unreachable_category {
    int margin = -1;      // k, 0-based
    int category = -1;    // j, 0-based
    double target = 0.0;  // t_kj
    double low = 0.0;     // smallest valid mass V_k the other constraints allow
    double high = 0.0;    // largest valid mass V_k the other constraints allow
};

// Per-margin attainability of the targets under the cell boxes L, U (M each)
// with total mass n. Category j of margin k needs T_kj = t_kj V_k, V_k being
// the mass valid in margin k: n minus the missing cells' mass, so V_k lies in
// [n - sum U_missing, n - sum L_missing] (exactly n without missing codes),
// and T_kj lies between the sums of the category's boxes. Returns false and
// fills *bad with the first category (in margin and category order) at which
// these intervals for V_k stop overlapping (relative slack 1e-9), else true.
bool targets_attainable(const calib_problem& problem, const cell_table& table, const double* L,
                        const double* U, unreachable_category* bad);

struct bound_counts {
    int n_bounds_violated = 0;
    int n_bounds_clamped = 0;
};

// Rescales the weights to total n, then counts (bounds_mode 0) or clamps
// inside each cell with the clamped mass given back to the cell's free weights.
// With cells given by the caller the rows are cell masses and the handling is
// per cell: a cell counts (or is clamped) with all its observations when its
// mean weight lies outside the bounds.
bound_counts apply_weight_bounds(double* weights, int n, const calib_problem& problem,
                                 const cell_table& table);

// Brings weights whose total is off n back to total n without pushing any of
// them past [lo, hi]: rescale, then clamp and hand the clamped mass to the
// weights strictly inside the bounds, repeated until nothing moves (at most
// 50 rounds), and a last clamp. The total stays n whenever the bounds leave
// room for it.
void rescale_within_bounds(double* weights, int n, double lo, double hi);

// The same for masses with boxes of their own: x (m values) brought to total
// `total` without leaving [L_c, U_c].
void rescale_within_boxes(double* x, int m, double total, const double* L, const double* U);

}  // namespace tlm
