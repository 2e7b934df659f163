// Checks of the weights, the outcome and the margin description, each with
// the text that design_effect reports.
#include <cmath>
#include <cstdio>

#include "deff/deff_steps.h"

namespace tlm {

// Fills sums only on success. Single negative weights are accepted while the total stays positive:
// -1 and 3 give sum 2 and sum_sq 10. With n = 0 the sum is 0 and the check fails.
int check_weights(int n, const double* w, weight_sums* sums, char* detail) {
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < n; ++i) {
        const double wi = w[i];
        if (!std::isfinite(wi)) {
            std::snprintf(detail, DEFF_DETAIL_SIZE, "weights[%d] not finite", i);
            return DEFF_INVALID;
        }
        sum += wi;
        sum_sq += wi * wi;
    }
    if (!(sum > 0.0)) {
        std::snprintf(detail, DEFF_DETAIL_SIZE, "sum(weights) must be positive (got %g)", sum);
        return DEFF_INVALID;
    }
    sums->sum = sum;
    sums->sum_sq = sum_sq;
    return DEFF_OK;
}

// Divides by sum_w, so check_weights must have succeeded first.
int check_outcome(int n, const double* w, const double* y, double sum_w, outcome_summary* out,
                  char* detail) {
    bool same = true;
    bool seen = false;
    double first = 0.0, wy = 0.0;
    for (int i = 0; i < n; ++i) {
        const double yi = y[i];
        // Tested even where the weight is zero, because 0 times infinity is NaN and would spoil
        // the mean.
        if (!std::isfinite(yi)) {
            std::snprintf(detail, DEFF_DETAIL_SIZE, "outcome[%d] not finite", i);
            return DEFF_INVALID;
        }
        wy += w[i] * yi;
        // Zero-weight observations have no say in whether the outcome is constant: outcomes 5, 5,
        // 9 with weights 1, 2, 0 count as constant, with mean 15 / 3 = 5.
        if (w[i] != 0.0) {
            if (!seen) {
                first = yi;
                seen = true;
            } else if (yi != first) {
                same = false;
            }
        }
    }
    out->constant = same;
    out->mean = wy / sum_w;
    return DEFF_OK;
}

// Gives each margin count - 1 regressors, category 0 being the reference, and records where its
// block starts. Counts 3, 2, 4 yield offsets 0, 2, 3 and p = 6. K = 0 passes with no offsets and p
// = 0, provided both pointers are set.
int check_margins(const deff_inputs& in, std::vector<int>* offsets, std::uint64_t* p,
                  char* detail) {
    if (in.data_codes == nullptr || in.cat_counts == nullptr || in.K < 0) {
        std::snprintf(detail, DEFF_DETAIL_SIZE, "K=%d requires non-null data_codes + cat_counts",
                      in.K);
        return DEFF_INVALID;
    }
    std::uint64_t total = 0;
    offsets->assign(static_cast<std::size_t>(in.K), 0);
    for (int k = 0; k < in.K; ++k) {
        const int count = in.cat_counts[k];
        // A margin with one category would add no regressor at all.
        if (count < 2) {
            std::snprintf(detail, DEFF_DETAIL_SIZE, "cat_counts[%d]=%d must be >= 2", k, count);
            return DEFF_INVALID;
        }
        if (count > in.n) {
            std::snprintf(detail, DEFF_DETAIL_SIZE,
                          "cat_counts[%d]=%d > n=%d: more categories than observations", k, count,
                          in.n);
            return DEFF_INVALID;
        }
        // Only meaningful while p fits an int; beyond that the call fails below.
        (*offsets)[static_cast<std::size_t>(k)] = static_cast<int>(total);
        // Cannot wrap: K and count are both below 2^31, so the total stays below 2^62.
        total += static_cast<std::uint64_t>(count - 1);
    }
    if (total > 2147483647u) {
        std::snprintf(detail, DEFF_DETAIL_SIZE,
                      "total residual dof p=%zu exceeds INT_MAX: too many margins for platform",
                      static_cast<std::size_t>(total));
        return DEFF_INVALID;
    }
    *p = total;
    return DEFF_OK;
}

}  // namespace tlm
