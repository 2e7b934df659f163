// Polling the caller's cancel hook from inside a running calibration.
#pragma once

#include "base/problem.h"

namespace tlm {

// Asks the problem's cancel hook, when it has one and CANCEL_POLL_MS have
// passed since it last asked, whether to stop; throws calib_interrupted when
// the hook says so. Cheap enough for once per iteration or sweep.
void check_cancel(const calib_problem& problem);

// The same for the passes that run before the problem record exists.
void check_cancel(cancel_hook hook, void* user_data, std::int64_t& next_poll_ns);

}  // namespace tlm
