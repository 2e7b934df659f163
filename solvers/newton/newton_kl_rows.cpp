// Coefficient layout, the tolerance on the share errors and the weighted
// design rows of the dual.
#include <cmath>

#include "base/cancel.h"
#include "base/parallel_blocks.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {

// Columns are numbered margin by margin. Category counts 3, 1 and 2 give offsets 0, 2 and 2 and p
// = 3: the one-category margin takes no column and shares its offset with the next margin.
kl_layout build_kl_layout(const calib_problem& problem) {
    kl_layout layout;
    layout.offset.resize(static_cast<std::size_t>(problem.K));
    int p = 0;
    for (int k = 0; k < problem.K; ++k) {
        layout.offset[static_cast<std::size_t>(k)] = p;
        // The test keeps a margin with a count of 0 from lowering p.
        if (problem.cat_counts[k] > 1) p += problem.cat_counts[k] - 1;
    }
    layout.p = p;
    layout.t.resize(static_cast<std::size_t>(p));
    layout.margin_of.resize(static_cast<std::size_t>(p));
    for (int k = 0; k < problem.K; ++k)
        for (int j = 1; j < problem.cat_counts[k]; ++j) {
            const std::size_t s =
                static_cast<std::size_t>(layout.offset[static_cast<std::size_t>(k)] + j - 1);
            layout.t[s] = problem.targets[k][j];
            layout.margin_of[s] = k;
        }
    return layout;
}

double kl_tolerance(const calib_problem& problem) {
    double tol = problem.tol_abs > 0 ? problem.tol_abs : 1e-6;
    const bool error_metric =
        problem.metric == metric::max_err || problem.metric == metric::mean_err;
    if (error_metric && problem.absolute_tol > 0 && problem.absolute_tol < tol)
        tol = problem.absolute_tol;
    return tol;
}

kl_rows build_kl_rows(const calib_problem& problem, const cell_table& table,
                      const kl_layout& layout) {
    const int M = table.n_cells;
    const int K = problem.K;
    std::vector<double> positive(static_cast<std::size_t>(M), 0.0);
    const int* cell = table.obs_cell.data();
    for (int i = 0; i < row_count(problem); ++i)
        if (problem.weights[i] > 0)
            positive[static_cast<std::size_t>(cell[i])] += problem.weights[i];

    // A category whose target is 0 is weighted out: its cells take no row
    // and end with weight 0 (the tilt would only approach 0).
    for (int k = 0; k < K; ++k) {
        const int C = problem.cat_counts[k];
        const double* t = problem.targets[k];
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                if (j >= 0 && j < C && t[j] == 0.0) positive[static_cast<std::size_t>(c)] = 0.0;
            }
        });
    }

    double total = 0.0;
    for (int c = 0; c < M; ++c) total += positive[static_cast<std::size_t>(c)];

    kl_rows rows;
    rows.threads = resolve_threads(problem.threads);
    if (total > 0 && std::isfinite(total)) rows.mass_scale = problem.n / total;
    rows.row_of_cell.assign(static_cast<std::size_t>(M), -1);
    rows.start.push_back(0);
    rows.miss_start.push_back(0);
    for (int c = 0; c < M; ++c) {
        if ((c & 0xffff) == 0) check_cancel(problem);  // a row a cell: long on large tables
        if (!(positive[static_cast<std::size_t>(c)] > 0)) continue;
        rows.row_of_cell[static_cast<std::size_t>(c)] = rows.count++;
        rows.mass.push_back(positive[static_cast<std::size_t>(c)] * rows.mass_scale);
        for (int k = 0; k < K; ++k) {
            const int C = problem.cat_counts[k];
            const int first = layout.offset[static_cast<std::size_t>(k)];
            const int code =
                table.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            if (code >= 1 && code < C) {
                rows.cols.push_back(first + code - 1);
                rows.vals.push_back(1.0);
            } else if (code < 0 || code >= C) {
                // Missing in margin k: the row meets every category of the
                // margin with its target share, so it drops out of T - t V.
                rows.miss_margin.push_back(k);
                rows.has_missing = true;
                for (int j = 1; j < C; ++j) {
                    const double t = problem.targets[k][j];
                    if (t == 0.0) continue;
                    rows.cols.push_back(first + j - 1);
                    rows.vals.push_back(t);
                }
            }
            // The reference category adds no entry.
        }
        rows.start.push_back(static_cast<int>(rows.cols.size()));
        rows.miss_start.push_back(static_cast<int>(rows.miss_margin.size()));
    }
    return rows;
}

}  // namespace tlm
