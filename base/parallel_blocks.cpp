// The thread pool of one call: threads started for the call and joined
// before it returns, blocks handed out by a shared counter. Which thread runs
// a block never matters to the result, because every block writes only its
// own partial.
#include "base/parallel_blocks.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tlm {

int available_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count >= 1) return count;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw >= 1 ? static_cast<int>(hw) : 1;
}

int resolve_threads(int threads) { return threads <= 0 ? available_threads() : threads; }

void run_blocks(std::int64_t blocks, int threads, const std::function<void(std::int64_t)>& fn) {
    if (blocks <= 0) return;
    const std::int64_t workers = threads < blocks ? (threads < 1 ? 1 : threads) : blocks;
    if (workers == 1) {
        for (std::int64_t b = 0; b < blocks; ++b) fn(b);
        return;
    }
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_lock;
    auto work = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::int64_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= blocks) return;
            try {
                fn(b);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!first_error) first_error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(workers - 1));
    try {
        for (std::int64_t t = 1; t < workers; ++t) pool.emplace_back(work);
    } catch (...) {
        // No thread to be had: the ones started and this one share the blocks.
    }
    work();
    for (std::thread& t : pool) t.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tlm
