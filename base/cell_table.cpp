// Cells of the observations: the typed per-margin cell codes, the streaming
// category totals and factor updates over them, the cell table built from the
// observations, the cells of each category and the cell masses of weights.
#include "base/cell_table.h"

#include <algorithm>
#include <numeric>
#include <type_traits>

#include "base/cell_kernels.h"
#include "base/observation_groups.h"
#include "base/packed_key.h"

namespace tlm {

margin_codes::margin_codes(const std::vector<int>& codes, int cat_count) {
    reset(code_width(cat_count), codes.size());
    for (std::size_t c = 0; c < codes.size(); ++c) set(c, codes[c]);
}

std::vector<margin_codes> make_cell_codes(const std::vector<std::vector<int>>& codes) {
    std::vector<margin_codes> out;
    out.reserve(codes.size());
    for (const auto& margin : codes) {
        int top = 0;
        for (int v : margin) top = std::max(top, v);
        out.emplace_back(margin, top);
    }
    return out;
}

std::vector<int> margin_codes::to_vector() const {
    std::vector<int> v(size());
    with_codes(*this, [&](const auto* codes) {
        for (std::size_t c = 0; c < v.size(); ++c) v[c] = codes[c];
    });
    return v;
}

void add_category_totals(const cell_table& table, int k, const double* x, double* r) {
    const int M = table.n_cells;
    with_margin_codes(table, k, [&](const auto* codes) {
        for (int c = 0; c < M; ++c) r[codes[c]] += x[c];
    });
}

void multiply_by_category(const cell_table& table, int k, const double* a, double* x) {
    const int M = table.n_cells;
    with_margin_codes(table, k, [&](const auto* codes) {
        for (int c = 0; c < M; ++c) x[c] *= a[codes[c]];
    });
}

void multiply_and_add_totals(const cell_table& table, int k, const double* a, double* x, int next,
                             double* r) {
    const int M = table.n_cells;
    with_margin_codes(table, k, [&](const auto* codes) {
        with_margin_codes(table, next, [&](const auto* next_codes) {
            for (int c = 0; c < M; ++c) {
                x[c] *= a[codes[c]];
                r[next_codes[c]] += x[c];
            }
        });
    });
}

void add_category_totals_split(const cell_table& table, int k, int cat_count, const double* x,
                               double* r) {
    with_margin_codes(table, k, [&](const auto* codes) {
        split_category_totals(codes, x, table.n_cells, cat_count + 1, r);
    });
}

void multiply_and_add_totals_split(const cell_table& table, int k, const double* a, double* x,
                                   int next, int next_cat_count, double* r) {
    with_margin_codes(table, k, [&](const auto* codes) {
        with_margin_codes(table, next, [&](const auto* next_codes) {
            split_multiply_and_add(codes, a, x, next_codes, table.n_cells, next_cat_count + 1, r);
        });
    });
}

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
    const int* cell = t.obs_cell.data();
    for (int i = 0; i < n; ++i) ++t.n_per_cell[static_cast<std::size_t>(cell[i])];
    // Every observation writes its code into its cell (all observations of a
    // cell share their codes): the reads stream and the writes land in an
    // array of M narrow codes, which stays in cache where reading the codes
    // of one observation per cell would jump through the input.
    t.cell_codes.resize(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        margin_codes& mc = t.cell_codes[static_cast<std::size_t>(k)];
        mc.reset(code_width(cat_counts[k]), static_cast<std::size_t>(M));
        const int* ids = group_ids[k];
        const int missing = cat_counts[k];
        auto fill = [&](auto* codes) {
            using code_t = std::remove_pointer_t<decltype(codes)>;
            for (int i = 0; i < n; ++i) {
                const int code = ids[i];
                codes[cell[i]] = static_cast<code_t>(code < 0 ? missing : code);
            }
        };
        if (mc.width == 1)
            fill(mc.u8.data());
        else if (mc.width == 2)
            fill(mc.u16.data());
        else
            fill(mc.i32.data());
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
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < table.n_cells; ++c) {
                const int j = codes[c];
                if (j >= 0 && j < cat_counts[k]) margin[static_cast<std::size_t>(j)].push_back(c);
            }
        });
    }
    return lists;
}

void gather_category_cells(const cell_table& table, int k, const char* want,
                           std::vector<std::vector<int>>& lists) {
    for (auto& l : lists) l.clear();
    with_margin_codes(table, k, [&](const auto* codes) {
        for (int c = 0; c < table.n_cells; ++c) {
            const int j = codes[c];
            if (want[j]) lists[static_cast<std::size_t>(j)].push_back(c);
        }
    });
}

std::vector<int> category_cell_counts(const cell_table& table, int k, int cat_count) {
    const std::size_t slots = static_cast<std::size_t>(cat_count) + 1;
    std::vector<int> count(slots, 0);
    if (slots > static_cast<std::size_t>(SPLIT_SLOTS)) {
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < table.n_cells; ++c) ++count[codes[c]];
        });
        return count;
    }
    // Four counters per slot, so that consecutive cells of one category do
    // not wait for each other's increment; integer counts add up exactly.
    std::vector<int> part(SPLIT_WAYS * slots, 0);
    int* q = part.data();
    with_margin_codes(table, k, [&](const auto* codes) {
        for_each_split_way(table.n_cells, [&](int c, int w) { ++q[SPLIT_WAYS * codes[c] + w]; });
    });
    for (std::size_t j = 0; j < slots; ++j)
        count[j] = (q[4 * j] + q[4 * j + 1]) + (q[4 * j + 2] + q[4 * j + 3]);
    return count;
}

std::vector<double> cell_masses(const cell_table& table, const double* weights) {
    std::vector<double> X(static_cast<std::size_t>(table.n_cells), 0.0);
    const std::size_t n = observation_count(table);
    double* x = X.data();
    with_observation_cells(table, [&](const auto* cell) {
        for (std::size_t i = 0; i < n; ++i) x[cell[i]] += weights[i];
    });
    return X;
}

void widen_observation_cells(cell_table& t) {
    if (t.obs_cell16.empty()) return;
    t.obs_cell.resize(t.obs_cell16.size());
    std::copy(t.obs_cell16.begin(), t.obs_cell16.end(), t.obs_cell.begin());
    narrow_cell_numbers().swap(t.obs_cell16);
}

}  // namespace tlm
