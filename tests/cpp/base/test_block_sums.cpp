// Sums in groups of blocks: the groups cover the rows once in whole blocks
// and depend on n and the partial's width alone, wide partials take fewer
// groups, the sums are the same bits at every thread count, and a call over
// one block is the plain serial sum.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/block_sums.h"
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

TEST(BlockSums, GroupsCoverTheRowsInWholeBlocks) {
    struct row {
        std::int64_t n;
        std::size_t width;
        std::int64_t groups;
    };
    const std::int64_t B = PARALLEL_BLOCK_ROWS;
    const row rows[] = {
        {0, 1, 0},
        {1, 1, 1},
        {B, 1, 1},
        {9 * B + 3, 1, 10},                                      // one group per block
        {9 * B + 3, tlm::BLOCK_SUM_PARTIAL_LIMIT / 5, 5},        // 10 blocks, 5 partials fit: 2 each
        {9 * B + 3, tlm::BLOCK_SUM_PARTIAL_LIMIT / 4, 4},        // 3 blocks each, the last one 1
        {9 * B + 3, 2 * tlm::BLOCK_SUM_PARTIAL_LIMIT, 1},        // not even one fits: one group
    };
    for (const row& r : rows) {
        EXPECT_EQ(tlm::block_sum_groups(r.n, r.width), r.groups) << r.n << " " << r.width;
        std::int64_t next = 0;
        for (std::int64_t g = 0; g < r.groups; ++g) {
            std::int64_t begin = -1, end = -1;
            tlm::block_sum_rows(r.n, r.width, g, &begin, &end);
            EXPECT_EQ(begin, next);
            EXPECT_GT(end, begin);
            EXPECT_TRUE(end == r.n || end % B == 0);
            next = end;
        }
        EXPECT_EQ(next, r.n);
    }
}

TEST(BlockSums, SameBitsAtEveryThreadCountAndTheGroupsInOrder) {
    const std::int64_t n = 7 * PARALLEL_BLOCK_ROWS + 11;
    for (std::size_t width : {std::size_t{1}, std::size_t{3}, tlm::BLOCK_SUM_PARTIAL_LIMIT / 3}) {
        // The groups' serial sums added in group order, computed here.
        std::vector<double> expect(width, 0.0), part(width);
        for (std::int64_t g = 0; g < tlm::block_sum_groups(n, width); ++g) {
            std::int64_t begin = 0, end = 0;
            tlm::block_sum_rows(n, width, g, &begin, &end);
            std::fill(part.begin(), part.end(), 0.0);
            add_terms(begin, end, part.data(), width);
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

TEST(BlockSums, OneBlockIsThePlainSerialSum) {
    const std::int64_t n = PARALLEL_BLOCK_ROWS - 5;
    double serial = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
        serial += term(i);
        serial += 0.5 * term(i);
    }
    double total = 0.0;
    tlm::sum_over_blocks(n, 8, 1, &total, [&](std::int64_t b, std::int64_t e, double* sums) {
        add_terms(b, e, sums, 1);
    });
    EXPECT_EQ(total, serial);
}

}  // namespace
