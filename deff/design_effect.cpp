// design_effect: Kish's figure from the weights, then, given an outcome and
// the margins, the Henry-Valliant figure from a weighted regression of the
// outcome on the margins' category dummies.
#include "deff/design_effect.h"

#include <cstdio>

#include "base/linalg.h"
#include "deff/deff_steps.h"

namespace tlm {

namespace {

// Floor of the diagonal shift added before the factorisation.
constexpr double NORMAL_MATRIX_SHIFT = 1e-12;
// Outcome variances below this count as zero.
constexpr double MIN_OUTCOME_VARIANCE = 2.220446049250313e-16;

int fail(const char* detail, deff_result* result) {
    *result = deff_result{};
    std::snprintf(result->message, MESSAGE_SIZE, "design_effect: %s", detail);
    return DEFF_INVALID;
}

void report_rank_deficient(deff_result* result) {
    result->rank_def = 1;
    result->deff_H = result->deff_K;
    std::snprintf(result->message, DEFF_DETAIL_SIZE, "%s",
                  "calibration margins rank-deficient; deff_H=deff_K");
}

}  // namespace

int design_effect(const deff_inputs& in, deff_result* result) {
    *result = deff_result{};
    char detail[DEFF_DETAIL_SIZE] = {};
    const int n = in.n;
    if (n < 1) return fail("n must be >= 1", result);

    weight_sums sums;
    if (check_weights(n, in.weights, &sums, detail) != DEFF_OK) return fail(detail, result);
    result->deff_K = static_cast<double>(n) * sums.sum_sq / (sums.sum * sums.sum);
    if (in.outcome == nullptr) return DEFF_OK;

    outcome_summary outcome;
    if (check_outcome(n, in.weights, in.outcome, sums.sum, &outcome, detail) != DEFF_OK)
        return fail(detail, result);
    if (in.K == 0) {
        result->deff_H = result->deff_K;
        return DEFF_OK;
    }

    std::vector<int> offsets;
    std::uint64_t p = 0;
    if (check_margins(in, &offsets, &p, detail) != DEFF_OK) return fail(detail, result);
    if (p > static_cast<std::uint64_t>(MAX_DENSE_ORDER)) {
        // Too many columns to factor: check the codes without gathering
        // a matrix that could not be used.
        if (build_normal_equations(in, offsets, sums, outcome.mean, nullptr, detail) != DEFF_OK)
            return fail(detail, result);
        report_rank_deficient(result);
        return DEFF_OK;
    }

    normal_equations ne;
    ne.p = static_cast<int>(p);
    if (build_normal_equations(in, offsets, sums, outcome.mean, &ne, detail) != DEFF_OK)
        return fail(detail, result);
    // A itself is kept for the residual sum of squares.
    std::vector<double> factor = ne.A;
    if (cholesky_factor_shifted(factor.data(), ne.p, NORMAL_MATRIX_SHIFT) != 0) {
        report_rank_deficient(result);
        return DEFF_OK;
    }
    std::vector<double> beta = ne.b;
    cholesky_solve(factor.data(), ne.p, beta.data());

    const outcome_spread spread = residual_spread(ne, sums, beta.data());
    if (outcome.constant || spread.V_y < MIN_OUTCOME_VARIANCE) {
        result->deff_H = result->deff_K;
        return DEFF_OK;
    }
    result->deff_H = spread.V_e * result->deff_K / spread.V_y;
    return DEFF_OK;
}

}  // namespace tlm
