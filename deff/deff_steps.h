// The steps of design_effect: input checks, the weighted normal equations of
// the outcome on the margin dummies, and the spread of outcome and residuals.
#pragma once

#include <cstdint>
#include <vector>

#include "deff/design_effect.h"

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

struct outcome_summary {
    bool constant = true;  // all observations of non-zero weight share one value
    double mean = 0.0;     // weighted mean
};

// Every outcome value finite; fills the summary (sum_w: the weight total).
int check_outcome(int n, const double* w, const double* y, double sum_w, outcome_summary* out,
                  char* detail);

// Presence of the codes and counts, the category counts and the number of
// dummy columns p (reference category 0 of each margin gets none). Fills the
// first dummy column of each margin in offsets.
int check_margins(const deff_inputs& in, std::vector<int>* offsets, std::uint64_t* p, char* detail);

// Weighted least squares of the outcome on the dummies with an intercept,
// written in centred form: A = X_c' W X_c and b = X_c' W (y - y_mean), where
// X_c is X minus its weighted column means and y_mean the weighted mean of
// the outcome. A is p x p, full and symmetric,
// row i column j at A[i * p + j].
struct normal_equations {
    int p = 0;
    std::vector<double> A;
    std::vector<double> b;
    double sum_dy = 0.0;   // sum of w (y - y_mean), zero up to rounding
    double sum_dy2 = 0.0;  // sum of w (y - y_mean)^2
};

// Checks every code against its margin's range (-1 is the missing code),
// observation by observation, and, when ne is not null, gathers the normal
// equations on the way.
int build_normal_equations(const deff_inputs& in, const std::vector<int>& offsets,
                           const weight_sums& sums, double y_mean, normal_equations* ne,
                           char* detail);

// Weighted variances of the outcome and of the residuals y - y_mean - X_c beta,
// taken from the normal equations: the residual sum of squares is
// sum w dy^2 - 2 beta'b + beta'A beta.
struct outcome_spread {
    double V_y = 0.0;
    double V_e = 0.0;
};

outcome_spread residual_spread(const normal_equations& ne, const weight_sums& sums,
                               const double* beta);

}  // namespace tlm
