// Sums over the rows 0 .. n-1 that are the same bits at every thread count.
// The rows fall into groups of whole blocks (base/parallel_blocks.h); each
// group adds its rows, in row order, into a partial of its own, and the
// partials are added up in group order. The groups depend on n and on the
// width of a partial alone: one group per block while the partials stay
// small, fewer groups of more blocks each when a partial is wide. A call
// over one block is the plain serial sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

namespace tlm {

// Doubles all partials of one call may take together before groups take
// more than one block.
constexpr std::size_t BLOCK_SUM_PARTIAL_LIMIT = std::size_t{1} << 20;

// Groups of blocks the rows 0 .. n-1 fall into for partials of `width`
// doubles, and the rows of group g.
std::int64_t block_sum_groups(std::int64_t n, std::size_t width);
void block_sum_rows(std::int64_t n, std::size_t width, std::int64_t g, std::int64_t* begin,
                    std::int64_t* end);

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

// total[0 .. width-1] = the sum over the groups of what add(begin, end, sums)
// adds into sums (zero at the start of every group) for the group's rows,
// the groups spread over up to `threads` threads. add must be safe to call
// from several threads at once on different rows.
void sum_over_blocks(std::int64_t n, int threads, std::size_t width, double* total,
                     const std::function<void(std::int64_t, std::int64_t, double*)>& add);

}  // namespace tlm
