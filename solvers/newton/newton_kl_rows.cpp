// Coefficient layout and the weighted design rows of the dual.
#include "solvers/newton/newton_kl_state.h"

namespace tlm {

kl_layout build_kl_layout(const calib_problem& problem) {
    kl_layout layout;
    layout.offset.resize(static_cast<std::size_t>(problem.K));
    int p = 0;
    for (int k = 0; k < problem.K; ++k) {
        layout.offset[static_cast<std::size_t>(k)] = p;
        if (problem.cat_counts[k] > 1) p += problem.cat_counts[k] - 1;
    }
    layout.p = p;
    layout.t.resize(static_cast<std::size_t>(p));
    for (int k = 0; k < problem.K; ++k)
        for (int j = 1; j < problem.cat_counts[k]; ++j)
            layout.t[static_cast<std::size_t>(layout.offset[static_cast<std::size_t>(k)] + j - 1)] =
                problem.targets[k][j];
    return layout;
}

kl_rows build_kl_rows(const calib_problem& problem, const cell_table& table,
                      const kl_layout& layout) {
    const int M = table.n_cells;
    const int K = problem.K;
    std::vector<double> positive(static_cast<std::size_t>(M), 0.0);
    const int* cell = table.obs_cell.data();
    for (int i = 0; i < problem.n; ++i)
        if (problem.weights[i] > 0) positive[static_cast<std::size_t>(cell[i])] += problem.weights[i];

    kl_rows rows;
    rows.stride = K;
    rows.row_of_cell.assign(static_cast<std::size_t>(M), -1);
    for (int c = 0; c < M; ++c) {
        if (!(positive[static_cast<std::size_t>(c)] > 0)) continue;
        rows.row_of_cell[static_cast<std::size_t>(c)] = rows.count++;
        rows.mass.push_back(positive[static_cast<std::size_t>(c)]);
        int active = 0;
        for (int k = 0; k < K; ++k) {
            // The reference category and the missing code add no coefficient.
            const int code = table.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            if (code >= 1 && code < problem.cat_counts[k]) {
                rows.cols.push_back(layout.offset[static_cast<std::size_t>(k)] + code - 1);
                ++active;
            }
        }
        for (int a = active; a < K; ++a) rows.cols.push_back(-1);
        rows.n_active.push_back(active);
    }
    return rows;
}

}  // namespace tlm
