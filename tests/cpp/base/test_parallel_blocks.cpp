// The block partition depends on n alone, every block runs once at every
// thread count, and a block's exception reaches the caller.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "base/parallel_blocks.h"

namespace {

// Walks the blocks in index order with `next` as the row where the following block must begin, so
// a gap or an overlap fails at the block that causes it.
TEST(ParallelBlocks, PartitionCoversTheRowsOnce) {
    // Zero rows pass only with zero blocks, since a block would have to be non-empty and would
    // move `next` past 0.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, tlm::PARALLEL_BLOCK_ROWS - 1,
                           tlm::PARALLEL_BLOCK_ROWS, 5 * tlm::PARALLEL_BLOCK_ROWS + 7}) {
        std::int64_t next = 0;
        for (std::int64_t b = 0; b < tlm::block_count(n); ++b) {
            const tlm::row_block r = tlm::block_rows(n, b);
            EXPECT_EQ(r.begin, next);
            EXPECT_GT(r.end, r.begin);
            next = r.end;
        }
        EXPECT_EQ(next, n);
    }
}

TEST(ParallelBlocks, EveryBlockRunsOnceAtEveryThreadCount) {
    const std::int64_t n = 9 * tlm::PARALLEL_BLOCK_ROWS + 3;
    for (int threads : {1, 2, 3, 8, 64}) {
        // Atomic counters, so that a block run twice by different threads shows as 2 instead of a
        // lost increment.
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(tlm::block_count(n)));
        std::vector<double> partial(runs.size(), 0.0);
        tlm::for_each_block(n, threads, [&](std::int64_t b, std::int64_t begin, std::int64_t end) {
            runs[static_cast<std::size_t>(b)]++;
            double s = 0.0;
            for (std::int64_t i = begin; i < end; ++i) s += 1.0 / static_cast<double>(i + 1);
            // Each block writes only its own slot, which needs no lock and keeps the sums in block
            // order whichever thread finishes first.
            partial[static_cast<std::size_t>(b)] = s;
        });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1) << threads << " threads";
        double expect = 0.0;
        for (std::int64_t b = 0; b < tlm::block_count(n); ++b) {
            const tlm::row_block r = tlm::block_rows(n, b);
            double s = 0.0;
            for (std::int64_t i = r.begin; i < r.end; ++i) s += 1.0 / static_cast<double>(i + 1);
            expect += s;
        }
        double got = 0.0;
        for (double s : partial) got += s;
        // Exact equality holds because both sides add the same terms in the same order, within
        // blocks and then across them; adding in completion order could change the last bits.
        EXPECT_EQ(got, expect) << threads << " threads";
    }
}

TEST(ParallelBlocks, AnExceptionReachesTheCaller) {
    // One thread and several, as the exception must reach the caller in both cases.
    for (int threads : {1, 4}) {
        EXPECT_THROW(tlm::run_blocks(16, threads,
                                     [](std::int64_t b) {
                                         if (b == 5) throw std::runtime_error("block 5");
                                     }),
                     std::runtime_error);
    }
}

TEST(ParallelBlocks, ThreadsZeroMeansTheAvailableCores) {
    EXPECT_GE(tlm::available_threads(), 1);
    EXPECT_EQ(tlm::resolve_threads(0), tlm::available_threads());
    // An explicit count comes back unchanged, even on a machine with fewer than 3 cores.
    EXPECT_EQ(tlm::resolve_threads(3), 3);
}

}  // namespace
