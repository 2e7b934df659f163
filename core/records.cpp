/*
 * Supplies default-valued parameter and result records, and maps an algorithm id to its lowercase
 * name.
 */
#include "tallowmere.h"

namespace tlm {

calib_params calib_default_params() { return calib_params{}; }

void calib_result_reset(calib_result* result) {
    // A null pointer is ignored; otherwise earlier contents are overwritten.
    if (result) *result = calib_result{};
}

const char* algorithm_name(int id) {
    switch (id) {
        case ALGO_ORIS: return "oris";
        case ALGO_RAKING: return "raking";
        case ALGO_SINKHORN: return "sinkhorn";
        case ALGO_CHEBYSHEV: return "chebyshev";
        case ALGO_GREG: return "greg";
        case ALGO_ORIS_SOFT: return "oris_soft";
        case ALGO_GREENKHORN: return "greenkhorn";
        case ALGO_LOGIT: return "logit";
        case ALGO_NEWTON_KL: return "newton_kl";
        // Any id without a case above gives "auto", so callers never get null.
        default: return "auto";
    }
}

}  // namespace tlm
