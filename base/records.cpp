// The records' defaults and initial values, and the words of the status codes
// in log lines.
#include "base/problem.h"

namespace tlm {
namespace {

struct status_entry {
    int status;        // status code
    const char* word;  // word in log lines
};

// CALIB_INVALID has no word of its own.
const status_entry status_words[] = {
    {CALIB_CONVERGED, "converged"},   {CALIB_NOCONV, "max_iter exhausted (NOCONV)"},
    {CALIB_INFEASIBLE, "infeasible"}, {CALIB_BUDGET_EXHAUSTED, "budget exhausted"},
    {CALIB_STALLED, "stall"},
};

}  // namespace

calib_params calib_default_params() { return calib_params{}; }

void calib_result_reset(calib_result* result) {
    if (result) *result = calib_result{};
}

const char* status_word(int status) {
    for (const status_entry& e : status_words)
        if (e.status == status) return e.word;
    return "error";
}

}  // namespace tlm
