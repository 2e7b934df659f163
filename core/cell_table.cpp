/*
 * Collapses observations with the same codes on every margin into cells. The table, built first,
 * holds both the observation-to-cell map that the mass sums follow and the per-margin cell codes
 * that the category lists invert.
 */
#include "core/cell_table.h"

#include <algorithm>
#include <numeric>

#include "core/observation_groups.h"
#include "core/packed_key.h"

namespace tlm {

// Returns -1 with the table untouched when an argument is out of range; otherwise the table is
// replaced in one move, after every field is computed.
int build_cell_table(int n, int K, const int* const* group_ids, const int* cat_counts,
                     const double* weights, cell_table* table) {
    if (K < 1 || K > MAX_MARGINS || n < 1 || !table) return -1;

    // Ascending packed key puts the last margin first; the lexicographic
    // order puts margin 0 first. Either is a lexicographic order over the
    // margins, so both are built by one dense grouping.
    std::vector<int> order(static_cast<std::size_t>(K));
    std::iota(order.begin(), order.end(), 0);
    if (codes_fit_packed_key(K, cat_counts)) std::reverse(order.begin(), order.end());

    cell_table t;
    const int M = group_observations(n, order, group_ids, cat_counts, t.obs_cell);
    t.n_cells = M;
    t.n_per_cell.assign(static_cast<std::size_t>(M), 0);
    std::vector<int> first_obs(static_cast<std::size_t>(M), -1);
    for (int i = 0; i < n; ++i) {
        const int c = t.obs_cell[static_cast<std::size_t>(i)];
        // The count is still 0 only at a cell's first observation: obs_cell 0, 1, 0 gives counts
        // 2, 1 and first observations 0, 1.
        if (t.n_per_cell[static_cast<std::size_t>(c)]++ == 0)
            first_obs[static_cast<std::size_t>(c)] = i;
    }
    t.cell_codes.assign(static_cast<std::size_t>(K), std::vector<int>(static_cast<std::size_t>(M)));
    for (int k = 0; k < K; ++k) {
        for (int c = 0; c < M; ++c) {
            // One member's codes stand for the whole cell. A negative code becomes the slot past
            // the last category, so with 3 categories -1 is stored as 3.
            const int code = group_ids[k][first_obs[static_cast<std::size_t>(c)]];
            t.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] =
                code < 0 ? cat_counts[k] : code;
        }
    }
    double total = 0.0;
    if (weights)
        for (int i = 0; i < n; ++i) total += weights[i];
    t.total_weight = total;
    t.cell_ratio = M > 0 ? static_cast<double>(M) / n : 1.0;
    *table = std::move(t);
    return 0;
}

category_lists build_category_lists(const cell_table& table, int K, const int* cat_counts) {
    category_lists lists(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        auto& margin = lists[static_cast<std::size_t>(k)];
        margin.assign(static_cast<std::size_t>(cat_counts[k]), {});
        const auto& codes = table.cell_codes[static_cast<std::size_t>(k)];
        for (int c = 0; c < table.n_cells; ++c) {
            const int j = codes[static_cast<std::size_t>(c)];
            // A missing code, stored as cat_counts[k], fails this test, so its cell joins no list
            // of this margin. Each list is in increasing cell order.
            if (j >= 0 && j < cat_counts[k]) margin[static_cast<std::size_t>(j)].push_back(c);
        }
    }
    return lists;
}

// The length comes from obs_cell, so weights must hold one value for each observation the table
// was built from.
std::vector<double> cell_masses(const cell_table& table, const double* weights) {
    std::vector<double> X(static_cast<std::size_t>(table.n_cells), 0.0);
    const std::size_t n = table.obs_cell.size();
    const int* cell = table.obs_cell.data();
    double* x = X.data();
    for (std::size_t i = 0; i < n; ++i) x[cell[i]] += weights[i];
    return X;
}

}  // namespace tlm
