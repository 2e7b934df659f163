// Design effects of a set of survey weights: Kish's figure from the weights
// alone and the Henry-Valliant figure, which discounts the part of an outcome
// that the calibration margins explain.
#pragma once

#include <limits>

#include "base/problem.h"

namespace tlm {

enum deff_status : int {
    DEFF_OK = 0,
    DEFF_INVALID = 3,
};

// What design_effect reads; the caller owns every array.
struct deff_inputs {
    int n = 0;                        // number of observations
    const double* weights = nullptr;  // n weights
    const double* outcome = nullptr;  // n outcome values; null: no outcome
    int K = 0;                        // number of margins
    const int* data_codes = nullptr;  // n x K category codes (-1: missing), row-major; null: absent
    const int* cat_counts = nullptr;  // K category counts; null: absent
};

// The member initialisers are the values before the computation.
struct deff_result {
    double deff_K = std::numeric_limits<double>::quiet_NaN();
    double deff_H = std::numeric_limits<double>::quiet_NaN();
    int rank_def = 0;
    char message[MESSAGE_SIZE] = {};
};

// Fills result and returns DEFF_OK, or returns DEFF_INVALID with the reason,
// prefixed by "design_effect: ", in result->message. A failing LAPACK solve
// throws std::runtime_error("tallowmere: dpotrs failed").
int design_effect(const deff_inputs& in, deff_result* result);

}  // namespace tlm
