// Cells: the distinct category combinations of the observations, their codes
// stored margin by margin in the narrowest type that holds them, the streaming
// kernels over one margin's codes, the lists of cells per category, the
// cell-bound feasibility check and the final per-cell weight-bound handling.
//
// A margin's codes are one contiguous array over the M cells, so that the
// category totals of a margin are one streaming pass over codes and masses
// and an update by per-category factors another. Code that loops over the
// cells of one margin takes the typed array once per pass:
//
//   with_margin_codes(table, k, [&](const auto* codes) {
//       for (int c = 0; c < table.n_cells; ++c) { const int j = codes[c]; ... }
//   });
//
// Reading codes[c] into an int keeps the usual tests (j >= 0 && j < C) valid
// for every width. Code that visits one cell at a time across the margins
// reads table.cell_codes[k][c] (a switch on the width per read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/observation_groups.h"
#include "base/problem.h"

namespace tlm {

// Largest number of category columns the dense solvers accept.
constexpr int MAX_CATEGORY_COLUMNS = 2048;

// Bytes per code of a margin with cat_count categories (codes 0 .. cat_count,
// the last one for missing): 1 up to 255 categories, 2 up to 65535, else 4.
inline int code_width(int cat_count) {
    return cat_count <= 0xFF ? 1 : cat_count <= 0xFFFF ? 2 : 4;
}

// The codes of one margin's cells, missing stored as cat_counts[k]. Only the
// array of the chosen width holds values.
struct margin_codes {
    int width = 4;                    // bytes per code: 1, 2 or 4
    std::vector<std::uint8_t> u8;     // M codes when width is 1
    std::vector<std::uint16_t> u16;   // M codes when width is 2
    std::vector<std::int32_t> i32;    // M codes when width is 4

    margin_codes() = default;
    // The codes given (all >= 0), in the width for cat_count categories.
    margin_codes(const std::vector<int>& codes, int cat_count);

    // M zero codes of the given width.
    void reset(int code_bytes, std::size_t M) {
        width = code_bytes;
        u8.assign(width == 1 ? M : 0, 0);
        u16.assign(width == 2 ? M : 0, 0);
        i32.assign(width == 4 ? M : 0, 0);
    }
    std::size_t size() const {
        return width == 1 ? u8.size() : width == 2 ? u16.size() : i32.size();
    }
    // Code of cell c.
    int operator[](std::size_t c) const {
        return width == 1 ? u8[c] : width == 2 ? u16[c] : i32[c];
    }
    // Sets the code of cell c (0 <= code, fitting the width).
    void set(std::size_t c, int code) {
        if (width == 1)
            u8[c] = static_cast<std::uint8_t>(code);
        else if (width == 2)
            u16[c] = static_cast<std::uint16_t>(code);
        else
            i32[c] = code;
    }
    // The codes as ints.
    std::vector<int> to_vector() const;
};

// Cell numbers in two bytes, for tables of at most 65,536 cells.
using narrow_cell_numbers = std::vector<std::uint16_t, uninitialised_allocator<std::uint16_t>>;

struct cell_table {
    int n_cells = 0;                        // M
    cell_numbers obs_cell;                  // n: cell of each observation (or empty, see below)
    narrow_cell_numbers obs_cell16;         // n: the same in two bytes, in place of obs_cell
                                            // when the builder chose it (M <= 65,536)
    std::vector<int> n_per_cell;            // M: observations per cell
    std::vector<margin_codes> cell_codes;   // K: code of each cell, missing = cat_counts[k]
    double total_weight = 0.0;              // sum of the weights when built
    double cell_ratio = 1.0;                // M / n, or 1.0 when M = 0
};

// Observations the table numbers (obs_cell's or obs_cell16's length).
inline std::size_t observation_count(const cell_table& t) {
    return t.obs_cell16.empty() ? t.obs_cell.size() : t.obs_cell16.size();
}

// Calls f with the typed pointer to the cell numbers of the observations
// (const int* or const uint16_t*) and returns what f returns; f is a generic
// lambda whose loop is compiled once per width.
template <class F>
decltype(auto) with_observation_cells(const cell_table& t, F&& f) {
    if (!t.obs_cell16.empty())
        return std::forward<F>(f)(static_cast<const std::uint16_t*>(t.obs_cell16.data()));
    return std::forward<F>(f)(static_cast<const int*>(t.obs_cell.data()));
}

// Moves two-byte cell numbers into obs_cell, for code that reads ints.
void widen_observation_cells(cell_table& t);

// Codes given as K arrays of ints (missing as cat_counts[k]), each margin in
// the width that holds its largest code.
std::vector<margin_codes> make_cell_codes(const std::vector<std::vector<int>>& codes);

// Calls f with the typed pointer to the codes of one margin (const uint8_t*,
// const uint16_t* or const int32_t*) and returns what f returns; f is a
// generic lambda whose loop is compiled once per width.
template <class F>
decltype(auto) with_codes(const margin_codes& m, F&& f) {
    if (m.width == 1) return std::forward<F>(f)(static_cast<const std::uint8_t*>(m.u8.data()));
    if (m.width == 2) return std::forward<F>(f)(static_cast<const std::uint16_t*>(m.u16.data()));
    return std::forward<F>(f)(static_cast<const std::int32_t*>(m.i32.data()));
}

template <class F>
decltype(auto) with_margin_codes(const cell_table& table, int k, F&& f) {
    return with_codes(table.cell_codes[static_cast<std::size_t>(k)], std::forward<F>(f));
}

// Streaming kernels over one margin k of the table; `slots` arrays have one
// entry per category and a last one for the missing code (cat_counts[k] + 1).
// Sums run in increasing cell order, the order of the category lists, so a
// total equals the sum over the category's list.
//
// r[code_k(c)] += x[c] for every cell (r is not cleared).
void add_category_totals(const cell_table& table, int k, const double* x, double* r);
// x[c] *= a[code_k(c)] for every cell.
void multiply_by_category(const cell_table& table, int k, const double* a, double* x);
// Both in one pass: x[c] *= a[code_k(c)], then r[code_next(c)] += x[c].
void multiply_and_add_totals(const cell_table& table, int k, const double* a, double* x, int next,
                             double* r);

// The same with the totals in split partial sums (base/cell_kernels.h): equal
// to the in-order totals up to rounding, faster where consecutive cells share
// a category. cat_count is the number of categories of the margin summed
// (k, or next), whose r has cat_count + 1 entries. For large tables whose
// callers do not compare a total with a sum over the category's list.
//
// r[code_k(c)] += x[c] for every cell (r is not cleared).
void add_category_totals_split(const cell_table& table, int k, int cat_count, const double* x,
                               double* r);
// x[c] *= a[code_k(c)], then r[code_next(c)] += x[c] (r is not cleared).
void multiply_and_add_totals_split(const cell_table& table, int k, const double* a, double* x,
                                   int next, int next_cat_count, double* r);

// Rows of the problem's weights and group_ids: the observations, or the cells
// the caller gave.
inline int row_count(const calib_problem& p) {
    return p.given_cells ? p.given_cells->n_cells : p.n;
}

// The initial weights of the problem's rows: kept apart, or still in weights.
inline const double* initial_weights_of(const calib_problem& p) {
    return p.initial_weights ? p.initial_weights : p.weights;
}

// Observations row i stands for: 1, or the count of the caller's cell i.
inline int row_observations(const calib_problem& p, int i) {
    return p.given_cells ? p.given_cells->n_per_cell[static_cast<std::size_t>(i)] : 1;
}

// What row i's bounds are multiples of, in weights of total n: the
// observations it stands for (bounds on the mean weight) or its initial
// weight brought to total n (bounds on the initial weight). Row i lies
// inside its bounds when min_weight <= w_i / unit <= max_weight.
inline double row_bound_unit(const calib_problem& p, int i) {
    if (p.bounds_on == BOUNDS_ON_INITIAL && p.bound_initial)
        return p.bound_initial[i] * p.bound_initial_scale;
    return row_observations(p, i);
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

// The lists of one margin k for the categories j with want[j] != 0 (want has
// cat_counts[k] + 1 entries, the last for the missing code), in one pass over
// the margin's codes: lists[j] holds the cells of category j in increasing
// cell order, the other lists are left empty. For methods that keep no
// lists at large M and need the cells of a few categories.
void gather_category_cells(const cell_table& table, int k, const char* want,
                           std::vector<std::vector<int>>& lists);

// Number of cells per code of margin k (cat_counts[k] + 1 entries).
std::vector<int> category_cell_counts(const cell_table& table, int k, int cat_count);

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
// mean weight lies outside the bounds. `sum`, when given, is the weights'
// total summed in observation order, which spares summing them again.
bound_counts apply_weight_bounds(double* weights, int n, const calib_problem& problem,
                                 const cell_table& table, const double* sum = nullptr);

// Brings weights whose total is off n back to total n without pushing any of
// them past [lo, hi]: rescale, then clamp and hand the clamped mass to the
// weights strictly inside the bounds, repeated until nothing moves (at most
// 50 rounds), and a last clamp. The total stays n whenever the bounds leave
// room for it.
void rescale_within_bounds(double* weights, int n, double lo, double hi);

// The same with each row's own bounds, [min_weight, max_weight] times
// row_bound_unit, bringing the rows to total n.
void rescale_within_row_bounds(double* weights, const calib_problem& p);

// The same for masses with boxes of their own: x (m values) brought to total
// `total` without leaving [L_c, U_c].
void rescale_within_boxes(double* x, int m, double total, const double* L, const double* U);

}  // namespace tlm
