// Weighted variances of the outcome and of its regression residuals, from the
// sums gathered with the normal equations (no further pass over the data).
#include <algorithm>

#include "deff/deff_steps.h"

namespace tlm {

outcome_spread residual_spread(const normal_equations& ne, const weight_sums& sums,
                               const double* beta) {
    const std::size_t p = static_cast<std::size_t>(ne.p);
    // beta'A beta - 2 beta'b with A before the diagonal shift of the
    // factorisation, so that this is the exact change of the residual sum of
    // squares for the coefficients found.
    double quad = 0.0, lin = 0.0;
    for (std::size_t r = 0; r < p; ++r) {
        const double* Ar = ne.A.data() + r * p;
        double row = 0.0;
        for (std::size_t j = 0; j < p; ++j) row += Ar[j] * beta[j];
        quad += beta[r] * row;
        lin += beta[r] * ne.b[r];
    }
    const double S = sums.sum;
    // The centred columns have zero weighted mean, so the residuals share the
    // mean of the centred outcome.
    const double mean_dy = ne.sum_dy / S;
    outcome_spread out;
    out.V_y = ne.sum_dy2 / S - mean_dy * mean_dy;
    // Rounding can leave a tiny negative value for an almost exact fit.
    out.V_e = std::max(0.0, out.V_y + (quad - 2.0 * lin) / S);
    return out;
}

}  // namespace tlm
