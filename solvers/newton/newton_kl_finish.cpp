// Weights from the final coefficients, the 5 % bound rule and the max error
// over the observations with a valid category.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/logging.h"
#include "base/parallel_blocks.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {

void finish_kl_weights(const calib_problem& problem, const cell_table& table, const kl_rows& rows,
                       const kl_iteration_result& it, solver_outcome& out) {
    const int n = problem.n;
    const int rows_n = row_count(problem);
    const int M = table.n_cells;

    // Factor n exp(eta - M) / Z of every cell with positive weight, on the
    // rows' masses; the caller's weights take it times the rows' mass scale.
    std::vector<double> eta;
    std::vector<double> factor(static_cast<std::size_t>(M), 0.0);
    std::vector<double> mass(static_cast<std::size_t>(M), 0.0);  // new mass of the cell
    for (int c = 0; c < M; ++c) {
        const int r = rows.row_of_cell[static_cast<std::size_t>(c)];
        if (r < 0) continue;
        double e = 0.0;
        for (int a = rows.start[static_cast<std::size_t>(r)];
             a < rows.start[static_cast<std::size_t>(r) + 1]; ++a)
            e += rows.vals[static_cast<std::size_t>(a)] *
                 it.lambda[static_cast<std::size_t>(rows.cols[static_cast<std::size_t>(a)])];
        const double f = n * std::exp(e - it.M) / it.Z;
        factor[static_cast<std::size_t>(c)] = f * rows.mass_scale;
        mass[static_cast<std::size_t>(c)] = f * rows.mass[static_cast<std::size_t>(r)];
    }

    const double* w = problem.weights;
    const int* cell = table.obs_cell.data();
    const double lo = problem.min_weight, hi = problem.max_weight;
    // A row given as a cell stands for its observations at its mean weight.
    // The counts of the blocks add up to the same total in any order.
    const int threads = rows.threads;
    std::vector<long long> block_violated(static_cast<std::size_t>(block_count(rows_n)), 0);
    const bool on_initial = problem.bounds_on == BOUNDS_ON_INITIAL;
    const double* f = factor.data();
    for_each_block(rows_n, threads, [&](std::int64_t b, std::int64_t from, std::int64_t to) {
        const int first = static_cast<int>(from), last = static_cast<int>(to);
        long long out_of_bounds = 0;
        if (on_initial) {
            // Bounds on the initial weight: the weight over its initial
            // weight, both at total n, is its cell's factor over the initial
            // total's scale.
            for (int i = first; i < last; ++i) {
                const double u = row_bound_unit(problem, i);
                if (!(u > 0)) continue;
                const double v = w[i] > 0 ? w[i] * f[cell[i]] / u : 0.0;
                if (v > hi || v < lo) out_of_bounds += row_observations(problem, i);
            }
        } else if (!problem.given_cells) {
            const double* const wi = w;  // in registers through the loop
            const double* const fc = f;
            const int* const ci = cell;
            const double top = hi, bottom = lo;
            for (int i = first; i < last; ++i) {
                const double v = wi[i] > 0 ? wi[i] * fc[ci[i]] : 0.0;
                if (v > top || v < bottom) ++out_of_bounds;
            }
        } else {
            for (int i = first; i < last; ++i) {
                const int count = row_observations(problem, i);
                const double v = w[i] > 0 ? w[i] * f[cell[i]] / count : 0.0;
                if (v > hi || v < lo) out_of_bounds += count;
            }
        }
        block_violated[static_cast<std::size_t>(b)] = out_of_bounds;
    });
    long long violated = 0;
    for (long long v : block_violated) violated += v;
    out.n_bounds_violated = violated > INT_MAX ? INT_MAX : static_cast<int>(violated);
    out.n_bounds_clamped = 0;
    // Refused only when strictly more than 5 % of the observations are out.
    if (20LL * violated > n) {
        out.status = CALIB_NOCONV;
        char msg[MESSAGE_SIZE];
        std::snprintf(msg, sizeof msg, "newton_kl: %.1f%% of obs violate [min,max] weight bounds",
                      100.0 * violated / n);
        copy_message(out.message, msg);
    } else {
        double* wo = problem.weights;
        // The arrays by value: the loop then keeps them in registers.
        for_each_block(rows_n, threads, [wo, f, cell](std::int64_t, std::int64_t from,
                                                      std::int64_t to) {
            for (int i = static_cast<int>(from); i < static_cast<int>(to); ++i)
                wo[i] = wo[i] > 0 ? wo[i] * f[cell[i]] : 0.0;
        });
    }

    // Shares among the observations with a valid category of each margin.
    double max_error = 0.0;
    std::vector<double> totals;
    for (int k = 0; k < problem.K; ++k) {
        const int C = problem.cat_counts[k];
        if (C <= 0) continue;
        totals.assign(static_cast<std::size_t>(C), 0.0);
        double total = 0.0;
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                if (j < 0 || j >= C) continue;
                totals[static_cast<std::size_t>(j)] += mass[static_cast<std::size_t>(c)];
                total += mass[static_cast<std::size_t>(c)];
            }
        });
        if (!(total > 0)) continue;
        for (int j = 0; j < C; ++j) {
            const double e =
                std::fabs(totals[static_cast<std::size_t>(j)] / total - problem.targets[k][j]);
            if (e > max_error || e != e) max_error = e;
        }
    }
    out.max_error = max_error;
}

}  // namespace tlm
