// Polling the caller's cancel hook: at most once every CANCEL_POLL_MS on the
// steady clock, throwing calib_interrupted when the hook asks to stop.
#include "base/cancel.h"

#include <chrono>

namespace tlm {

void check_cancel(cancel_hook hook, void* user_data, std::int64_t& next_poll_ns) {
    if (!hook) return;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (now < next_poll_ns) return;
    next_poll_ns = now + std::int64_t{CANCEL_POLL_MS} * 1000000;
    if (hook(user_data)) throw calib_interrupted();
}

void check_cancel(const calib_problem& problem) {
    check_cancel(problem.cancel_fn, problem.cancel_user_data, problem.cancel_next_poll_ns);
}

}  // namespace tlm
