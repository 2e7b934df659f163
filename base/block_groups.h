// Sums scattered over many slots (cells, keys) by blocks of rows on several
// threads, with the same bits at every thread count: the blocks of
// base/parallel_blocks.h are dealt into a fixed number of groups of
// consecutive blocks, chosen from the row count and the slot count alone;
// each group adds its rows into arrays of its own, in row order, and the
// groups' arrays are then combined in group order. Every sum of this kind
// in the library takes its groups from block_group_count, so that its
// partials cost at most about one byte per row; sum_over_blocks is the form
// for sums of doubles written by one function over a group's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "base/parallel_blocks.h"

namespace tlm {

// Blocks a thread takes on at least in one pass: a thread started for less
// costs more than it saves.
constexpr std::int64_t MIN_BLOCKS_PER_THREAD = 2;

// The threads a pass over n rows starts with the setting `threads` (0: the
// cores the process may use): no more than one per MIN_BLOCKS_PER_THREAD
// blocks. The partition, hence the result, does not depend on it.
inline int threads_for_rows(int threads, std::int64_t n) {
    const int want = resolve_threads(threads);
    const std::int64_t cap = block_count(n) / MIN_BLOCKS_PER_THREAD;
    return cap < 1 ? 1 : (want < cap ? want : static_cast<int>(cap));
}

// Groups at most: more than the cores a call may use on this kind of
// machine, few enough that the partial arrays stay small.
constexpr std::int64_t MAX_BLOCK_GROUPS = 16;

// Groups for n rows summed into `slots` slots of slot_bytes each: as many as
// the blocks and MAX_BLOCK_GROUPS allow, while all their arrays together
// stay within about one byte per row (at least one group).
inline std::int64_t block_group_count(std::int64_t n, std::int64_t slots, std::int64_t slot_bytes) {
    const std::int64_t blocks = block_count(n);
    const std::int64_t per_group = slots * slot_bytes;
    const std::int64_t budget = n > (std::int64_t{1} << 20) ? n : std::int64_t{1} << 20;
    std::int64_t g = per_group > 0 ? budget / per_group : MAX_BLOCK_GROUPS;
    if (g > MAX_BLOCK_GROUPS) g = MAX_BLOCK_GROUPS;
    if (g > blocks) g = blocks;
    return g < 1 ? 1 : g;
}

// The blocks first .. last-1 of group g of `groups` over n rows.
struct block_span {
    std::int64_t first;
    std::int64_t last;
};
inline block_span group_blocks(std::int64_t n, std::int64_t groups, std::int64_t g) {
    const std::int64_t blocks = block_count(n);
    return {blocks * g / groups, blocks * (g + 1) / groups};
}

// The rows of group g of `groups` over n rows.
inline row_block group_rows(std::int64_t n, std::int64_t groups, std::int64_t g) {
    const block_span s = group_blocks(n, groups, g);
    return {block_rows(n, s.first).begin, block_rows(n, s.last - 1).end};
}

// fn(g, b, begin, end) for every block b of every group g, the blocks of a
// group in order on one thread; the groups spread over up to `threads`.
template <class Fn>
void for_each_group_block(std::int64_t n, std::int64_t groups, int threads, Fn&& fn) {
    run_blocks(groups, threads, [&](std::int64_t g) {
        const block_span s = group_blocks(n, groups, g);
        for (std::int64_t b = s.first; b < s.last; ++b) {
            const row_block r = block_rows(n, b);
            fn(g, b, r.begin, r.end);
        }
    });
}

// Several sums kept in one partial, one after the other: part(p, i) is
// where sum i (of sizes[i] doubles) starts in the partial p.
struct partial_layout {
    std::vector<std::size_t> start;  // where each sum starts, then the width
    explicit partial_layout(std::initializer_list<std::size_t> sizes) : start{0} {
        for (std::size_t size : sizes) start.push_back(start.back() + size);
    }
    std::size_t width() const { return start.back(); }
    double* part(double* p, std::size_t i) const { return p + start[i]; }
    const double* part(const double* p, std::size_t i) const { return p + start[i]; }
};

// total[0 .. width-1] = the sum over the groups (block_group_count for
// `width` doubles) of what add(begin, end, sums) adds into sums (zero at the
// start of every group) over the group's rows, in one call per group; the
// groups spread over up to `threads` threads. With one group this is the
// plain call add(0, n, total). add must be safe to call from several
// threads at once on different rows.
void sum_over_blocks(std::int64_t n, int threads, std::size_t width, double* total,
                     const std::function<void(std::int64_t, std::int64_t, double*)>& add);

}  // namespace tlm
