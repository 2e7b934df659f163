// Sums of doubles over groups of blocks, the groups' partials added in group
// order.
#include "base/block_groups.h"

#include <algorithm>
#include <vector>

namespace tlm {

void sum_over_blocks(std::int64_t n, int threads, std::size_t width, double* total,
                     const std::function<void(std::int64_t, std::int64_t, double*)>& add) {
    std::fill(total, total + width, 0.0);
    if (n <= 0) return;
    // The groups follow from n and width alone, so the thread count cannot change the bits of the
    // result. With n = 2,000,000 and width = 50,000, a partial takes 400,000 bytes, which allows
    // at most 5 groups.
    const std::int64_t groups =
        block_group_count(n, static_cast<std::int64_t>(width), sizeof(double));
    if (groups <= 1) {
        add(0, n, total);
        return;
    }
    std::vector<double> partials(static_cast<std::size_t>(groups) * width, 0.0);
    run_blocks(groups, threads_for_rows(threads, n), [&](std::int64_t g) {
        const row_block r = group_rows(n, groups, g);
        add(r.begin, r.end, partials.data() + static_cast<std::size_t>(g) * width);
    });
    // Added on the calling thread in group order: floating-point sums depend on order, and groups
    // may finish in any.
    for (std::int64_t g = 0; g < groups; ++g) {
        const double* part = partials.data() + static_cast<std::size_t>(g) * width;
        for (std::size_t j = 0; j < width; ++j) total[j] += part[j];
    }
}

}  // namespace tlm
