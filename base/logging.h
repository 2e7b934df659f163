// Log lines and the convergence trajectory output.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/problem.h"

namespace tlm {

// Emits one line: nothing when verbose <= 0, else to the installed sink, or
// to standard error followed by a newline.
void calib_log(const calib_problem& problem, const char* line);

// printf-style calib_log formatting into a buffer of buf_size bytes (longer
// lines are cut). Formats nothing when verbose <= 0.
void calib_logf(const calib_problem& problem, std::size_t buf_size, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Sorted distinct iteration numbers requested by TLM_TRAJECTORY_AT.
std::vector<int> parse_trajectory_at();

using trajectory = std::vector<std::pair<int, double>>;

// Writes the recorded pairs to the file named by TLM_TRAJECTORY_OUT, when
// there is at least one pair and the variable is set and non-empty.
void write_trajectory(const trajectory& recorded);

// Copies a message into a fixed buffer of MESSAGE_SIZE bytes (at most 255
// characters and the terminating NUL).
void copy_message(char* dest, const char* src);

}  // namespace tlm
