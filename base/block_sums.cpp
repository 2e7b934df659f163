// Partials per group of blocks, added in group order.
#include "base/block_sums.h"

#include <algorithm>
#include <vector>

#include "base/parallel_blocks.h"

namespace tlm {
namespace {

// Blocks per group: 1, or as many as keep every partial of the call within
// the limit.
std::int64_t blocks_per_group(std::int64_t n, std::size_t width) {
    const std::int64_t blocks = block_count(n);
    if (blocks <= 1 || width == 0) return 1;
    // How many partials of this width fit within the limit: 300,000 doubles each gives 3, as 2^20
    // is 1,048,576.
    const std::int64_t fit =
        static_cast<std::int64_t>(BLOCK_SUM_PARTIAL_LIMIT / std::max<std::size_t>(width, 1));
    if (fit >= blocks) return 1;
    // A partial wider than the whole limit gives fit = 0; one group is still needed, and the
    // division below must not be by zero.
    const std::int64_t groups = std::max<std::int64_t>(fit, 1);
    // Rounded up so that the groups never outnumber what fits: 10 blocks with room for 3 partials
    // give 4 blocks per group, hence groups of 4, 4 and 2.
    return (blocks + groups - 1) / groups;
}

}  // namespace

std::int64_t block_sum_groups(std::int64_t n, std::size_t width) {
    const std::int64_t per = blocks_per_group(n, width);
    return (block_count(n) + per - 1) / per;
}

void block_sum_rows(std::int64_t n, std::size_t width, std::int64_t g, std::int64_t* begin,
                    std::int64_t* end) {
    // Derives the same group size as block_sum_groups, so both must get the same n and width. The
    // last group may be short, hence the cut at the block count below; g must be less than the
    // number of groups.
    const std::int64_t per = blocks_per_group(n, width);
    *begin = block_rows(n, g * per).begin;
    *end = block_rows(n, std::min(block_count(n), (g + 1) * per) - 1).end;
}

void sum_over_blocks(std::int64_t n, int threads, std::size_t width, double* total,
                     const std::function<void(std::int64_t, std::int64_t, double*)>& add) {
    std::fill(total, total + width, 0.0);
    const std::int64_t groups = block_sum_groups(n, width);
    if (groups <= 1) {
        if (n > 0) add(0, n, total);
        return;
    }
    std::vector<double> partials(static_cast<std::size_t>(groups) * width, 0.0);
    run_blocks(groups, threads, [&](std::int64_t g) {
        std::int64_t begin = 0, end = 0;
        block_sum_rows(n, width, g, &begin, &end);
        add(begin, end, partials.data() + static_cast<std::size_t>(g) * width);
    });
    for (std::int64_t g = 0; g < groups; ++g) {
        const double* part = partials.data() + static_cast<std::size_t>(g) * width;
        for (std::size_t j = 0; j < width; ++j) total[j] += part[j];
    }
}

}  // namespace tlm
