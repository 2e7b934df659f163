// Weighted variances of the outcome and of its regression residuals, in one
// pass over the observations.
#include "deff_steps.h"

namespace tlm {

outcome_spread residual_spread(const deff_inputs& in, const std::vector<int>& offsets,
                               const weight_sums& sums, const normal_equations& ne,
                               const double* beta) {
    const int n = in.n;
    const int K = in.K;
    const double S = sums.sum;
    const double y_mean = ne.y_mean;
    // Fitted value of the centred model: sum of the coefficients of the
    // observation's dummies minus their weighted mean over all observations.
    double fit_mean = 0.0;
    for (int j = 0; j < ne.p; ++j) fit_mean += beta[j] * ne.col_mass[static_cast<std::size_t>(j)];
    fit_mean /= S;

    double s_dy = 0.0, s_dy2 = 0.0, s_e = 0.0, s_e2 = 0.0;
    for (int i = 0; i < n; ++i) {
        const int* row = in.data_codes + static_cast<std::size_t>(i) * static_cast<std::size_t>(K);
        double fit = -fit_mean;
        for (int k = 0; k < K; ++k) {
            const int c = row[k];
            if (c > 0) fit += beta[offsets[static_cast<std::size_t>(k)] + c - 1];
        }
        const double wi = in.weights[i];
        const double dy = in.outcome[i] - y_mean;
        const double e = dy - fit;
        s_dy += wi * dy;
        s_dy2 += wi * dy * dy;
        s_e += wi * e;
        s_e2 += wi * e * e;
    }
    // Both sums of deviations are zero up to rounding; subtracting their
    // square keeps the variances exact about the true weighted means.
    outcome_spread out;
    const double m_dy = s_dy / S, m_e = s_e / S;
    out.V_y = s_dy2 / S - m_dy * m_dy;
    out.V_e = s_e2 / S - m_e * m_e;
    return out;
}

}  // namespace tlm
