// Log lines to the caller's sink (else standard error), the convergence
// trajectory written where TLM_TRAJECTORY_OUT asks, and the bounded copy of a
// message into a result record.
#include "base/logging.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tlm {

// Sends log text to the caller's sink or to standard error, and serves the two trajectory
// variables, one parsed into iteration numbers and the other naming a CSV file. calib_logf formats
// into a buffer and hands it to calib_log, so both obey the same verbosity test. Malformed
// numbers, an output file that cannot be opened and overlong text are dropped or cut without
// telling the caller.
void calib_log(const calib_problem& problem, const char* line) {
    if (problem.verbose <= 0) return;
    if (problem.log_fn) {
        problem.log_fn(line, problem.log_user_data);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

void calib_logf(const calib_problem& problem, std::size_t buf_size, const char* fmt, ...) {
    if (problem.verbose <= 0) return;
    // At least one byte, so that vsnprintf can write its terminating NUL even for buf_size 0.
    std::vector<char> buf(buf_size > 0 ? buf_size : 1, '\0');
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    calib_log(problem, buf.data());
}

std::vector<int> parse_trajectory_at() {
    std::vector<int> out;
    const char* env = std::getenv("TLM_TRAJECTORY_AT");
    if (!env || !*env) return out;
    std::string value(env);
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string piece = value.substr(start, comma - start);
        if (!piece.empty()) {
            const char* begin = piece.c_str();
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(begin, &end, 10);
            bool has_digits = end != begin;
            // Text after the digits is ignored, so "5,x,12a,5" yields 5, 12, 5 here and 5, 12
            // after the sort and unique.
            if (has_digits && errno != ERANGE && v >= INT_MIN && v <= INT_MAX) {
                out.push_back(static_cast<int>(v));
            }
        }
        start = comma + 1;
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void write_trajectory(const trajectory& recorded) {
    if (recorded.empty()) return;
    const char* path = std::getenv("TLM_TRAJECTORY_OUT");
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "w");
    if (!f) return;
    std::fputs("iter,errRp\n", f);
    for (const auto& row : recorded) std::fprintf(f, "%d,%.17g\n", row.first, row.second);
    std::fclose(f);
}

void copy_message(char* dest, const char* src) {
    std::size_t len = src ? std::strlen(src) : 0;
    if (len > MESSAGE_SIZE - 1) len = MESSAGE_SIZE - 1;
    if (len) std::memcpy(dest, src, len);
    // Clears the whole tail, not just one byte; a null src gives an all-zero buffer.
    std::memset(dest + len, 0, MESSAGE_SIZE - len);
}

}  // namespace tlm
