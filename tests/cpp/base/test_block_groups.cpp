// Groups of blocks: how many there are for a row count and a partial's size
// (partials within about a byte per row, at most MAX_BLOCK_GROUPS, never
// more than the blocks), the groups cover the rows once in whole blocks, the
// sums are the same bits at every thread count, and a call over one group
// is the plain serial sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/block_groups.h"
#include "base/parallel_blocks.h"

namespace {

using tlm::PARALLEL_BLOCK_ROWS;

// Terms whose sum depends on the order they are added in.
double term(std::int64_t i) { return std::sin(static_cast<double>(i)) * 1e3 + 1.0 / (i + 1.0); }

// Every row adds to the first entry and to one entry of its own.
void add_terms(std::int64_t begin, std::int64_t end, double* sums, std::size_t width) {
    for (std::int64_t i = begin; i < end; ++i) {
        sums[0] += term(i);
        sums[static_cast<std::size_t>(i) % width] += 0.5 * term(i);
    }
}

TEST(BlockGroups, CountFollowsTheRowsAndThePartialSize) {
    struct row {
        std::int64_t n;
        std::int64_t slots;
        std::int64_t slot_bytes;
        std::int64_t groups;
    };
    const std::int64_t B = PARALLEL_BLOCK_ROWS;
    const std::int64_t MB = std::int64_t{1} << 20;
    const row rows[] = {
        {1, 1, 8, 1},
        {B, 1, 8, 1},                       // one block: one group
        {9 * B + 3, 1, 8, 10},              // narrow: one group per block
        {40 * B, 1, 8, 16},                 // many blocks: MAX_BLOCK_GROUPS
        {9 * B + 3, MB / 8 / 5, 8, 5},      // below 1 MB of rows the budget is 1 MB: 5 fit
        {9 * B + 3, MB / 8, 8, 1},          // not even two fit: one group
        {10000000, 10000000 / 8 / 4, 8, 4}, // above 1 MB the budget is n bytes: 4 fit
        {10000000, 2400, 12, 16},           // the scan's counts and masses, 2400 keys
    };
    for (const row& r : rows) {
        const std::int64_t g = tlm::block_group_count(r.n, r.slots, r.slot_bytes);
        EXPECT_EQ(g, r.groups) << r.n << " " << r.slots << "x" << r.slot_bytes;
        const std::int64_t budget = r.n > MB ? r.n : MB;
        EXPECT_TRUE(g == 1 || g * r.slots * r.slot_bytes <= budget);
        std::int64_t next = 0;
        for (std::int64_t k = 0; k < g; ++k) {
            const tlm::row_block rb = tlm::group_rows(r.n, g, k);
            EXPECT_EQ(rb.begin, next);
            EXPECT_GT(rb.end, rb.begin);
            EXPECT_TRUE(rb.end == r.n || rb.end % B == 0);
            next = rb.end;
        }
        EXPECT_EQ(next, r.n);
    }
}

TEST(BlockGroups, SameBitsAtEveryThreadCountAndTheGroupsInOrder) {
    const std::int64_t n = 7 * PARALLEL_BLOCK_ROWS + 11;
    for (std::size_t width : {std::size_t{1}, std::size_t{3}, std::size_t{40000}}) {
        const std::int64_t groups =
            tlm::block_group_count(n, static_cast<std::int64_t>(width), sizeof(double));
        // The groups' serial sums added in group order, computed here.
        std::vector<double> expect(width, 0.0), part(width);
        for (std::int64_t g = 0; g < groups; ++g) {
            const tlm::row_block r = tlm::group_rows(n, groups, g);
            std::fill(part.begin(), part.end(), 0.0);
            add_terms(r.begin, r.end, part.data(), width);
            for (std::size_t j = 0; j < width; ++j) expect[j] += part[j];
        }
        for (int threads : {1, 2, 3, 8}) {
            std::vector<double> total(width, -1.0);
            tlm::sum_over_blocks(n, threads, width, total.data(),
                                 [&](std::int64_t b, std::int64_t e, double* sums) {
                                     add_terms(b, e, sums, width);
                                 });
            EXPECT_EQ(std::memcmp(total.data(), expect.data(), width * sizeof(double)), 0)
                << width << " wide, " << threads << " threads";
        }
    }
}

TEST(BlockGroups, OneGroupIsThePlainSerialSum) {
    for (std::int64_t n : {PARALLEL_BLOCK_ROWS - 5, 3 * PARALLEL_BLOCK_ROWS}) {
        // Wide enough that 3 blocks take one group.
        const std::size_t width = n < PARALLEL_BLOCK_ROWS ? 1 : (std::size_t{1} << 20) / 8;
        ASSERT_EQ(tlm::block_group_count(n, static_cast<std::int64_t>(width), sizeof(double)), 1);
        std::vector<double> serial(width, 0.0), total(width, -1.0);
        add_terms(0, n, serial.data(), width);
        tlm::sum_over_blocks(n, 8, width, total.data(),
                             [&](std::int64_t b, std::int64_t e, double* sums) {
                                 add_terms(b, e, sums, width);
                             });
        EXPECT_EQ(std::memcmp(total.data(), serial.data(), width * sizeof(double)), 0) << n;
    }
}

}  // namespace
