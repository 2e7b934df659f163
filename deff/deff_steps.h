// The steps of design_effect: input checks, the weighted normal equations of
// the outcome on the margin dummies, and the spread of outcome and residuals.
#pragma once

#include <cstdint>
#include <vector>

#include "design_effect.h"

namespace tlm {

// Failure texts are formatted into buffers of this size before the
// "design_effect: " prefix is put in front.
constexpr int DEFF_DETAIL_SIZE = 128;

struct weight_sums {
    double sum = 0.0;
    double sum_sq = 0.0;
};

// Every weight finite and a positive sum. Returns DEFF_OK or DEFF_INVALID
// with the reason in detail.
int check_weights(int n, const double* w, weight_sums* sums, char* detail);

// Every outcome value finite. *constant tells whether all observations of
// non-zero weight share one outcome value.
int check_outcome(int n, const double* w, const double* y, bool* constant, char* detail);

// Presence of the codes and counts, the category counts and the number of
// dummy columns p (reference category 0 of each margin gets none). Fills the
// first dummy column of each margin in offsets.
int check_margins(const deff_inputs& in, std::vector<int>* offsets, std::uint64_t* p,
                  char* detail);

// Weighted least squares of the outcome on the dummies with an intercept,
// written in centred form: A = X_c' W X_c and b = X_c' W (y - y_mean), where
// X_c is X minus its weighted column means. Both are p x p / p, A full and
// symmetric, row i column j at A[i * p + j].
struct normal_equations {
    int p = 0;
    std::vector<double> A;
    std::vector<double> b;
    std::vector<double> col_mass;  // weight of each dummy column
    double y_mean = 0.0;           // weighted mean of the outcome
};

// Checks every code against its margin's range, observation by observation,
// and, when ne is not null, accumulates the normal equations on the way.
int build_normal_equations(const deff_inputs& in, const std::vector<int>& offsets,
                           const weight_sums& sums, normal_equations* ne, char* detail);

// Weighted variances of the outcome and of the residuals y - y_mean - X_c beta.
struct outcome_spread {
    double V_y = 0.0;
    double V_e = 0.0;
};

outcome_spread residual_spread(const deff_inputs& in, const std::vector<int>& offsets,
                               const weight_sums& sums, const normal_equations& ne,
                               const double* beta);

}  // namespace tlm
