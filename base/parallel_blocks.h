// Work over the rows 0 .. n-1 split into blocks whose bounds depend on n
// alone, run on up to a given number of threads. A caller keeps one partial
// result per block and combines the partials in block order, so what it
// computes is the same bits at every thread count; threads = 1 runs every
// block on the calling thread, in order, and starts no thread.
#pragma once

#include <cstdint>
#include <functional>

namespace tlm {

// Rows per block: large enough that a block's work dwarfs handing it out,
// small enough that 1e6 rows make 16 blocks to share.
constexpr std::int64_t PARALLEL_BLOCK_ROWS = std::int64_t{1} << 16;

struct row_block {
    std::int64_t begin;
    std::int64_t end;  // one past the last row
};

inline std::int64_t block_count(std::int64_t n) {
    return n <= 0 ? 0 : (n + PARALLEL_BLOCK_ROWS - 1) / PARALLEL_BLOCK_ROWS;
}

inline row_block block_rows(std::int64_t n, std::int64_t b) {
    const std::int64_t begin = b * PARALLEL_BLOCK_ROWS;
    const std::int64_t end = begin + PARALLEL_BLOCK_ROWS;
    return {begin, end < n ? end : n};
}

// The cores this process may run on (its CPU affinity), at least 1.
int available_threads();

// The threads a call uses for the setting `threads`: 0 means
// available_threads(), any other value is taken as it is (>= 1).
int resolve_threads(int threads);

// Calls fn(b) once for every block b in 0 .. blocks-1, spread over
// min(threads, blocks) threads, the calling thread among them; returns when
// every call has returned. The first exception a call throws is rethrown
// here once all threads have stopped (the blocks not yet started are then
// skipped). fn must be safe to call from several threads at once on
// different blocks.
void run_blocks(std::int64_t blocks, int threads, const std::function<void(std::int64_t)>& fn);

// run_blocks over the rows 0 .. n-1: fn(b, begin, end) for every block.
template <class Fn>
void for_each_block(std::int64_t n, int threads, Fn&& fn) {
    run_blocks(block_count(n), threads, [&](std::int64_t b) {
        const row_block r = block_rows(n, b);
        fn(b, r.begin, r.end);
    });
}

}  // namespace tlm
