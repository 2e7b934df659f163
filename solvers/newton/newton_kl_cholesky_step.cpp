// The damped Cholesky step that replaces the eigen-space step when the
// eigen-decomposition fails.
#include <algorithm>
#include <vector>

#include "base/linalg.h"
#include "solvers/newton/newton_kl_state.h"

namespace tlm {

// Solves the damped system for the step, with Hp stored by rows. Raised damping stays in the
// caller's mu, and if all three attempts fail, step is left untouched.
int damped_cholesky_step(const kl_kernels& kernels, const std::vector<double>& Hp, int p,
                         double h_mean, const double* r, double& mu, kl_step& step) {
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    std::vector<double> factor(pp);
    bool factored = false;
    for (int attempt = 0; attempt < 3 && !factored; ++attempt) {
        // Each attempt starts again from Hp, since factoring works on this copy.
        std::copy(Hp.begin(), Hp.end(), factor.begin());
        for (int s = 0; s < p; ++s) {
            double& diag = factor[static_cast<std::size_t>(s) * p + s];
            // With mu = 0.01 and h_mean = 2, a diagonal of 3 becomes 3.03, while a zero diagonal
            // is lifted to 0.02.
            diag = std::max(mu * h_mean, (1.0 + mu) * diag);
        }
        if (kernels.factor(factor.data(), p, 1e-12) == 0)
            factored = true;
        else
            mu = std::min(10.0 * mu, 1e12);
    }
    if (!factored) return CALIB_INVALID;

    step.s.assign(r, r + p);
    cholesky_solve(factor.data(), p, step.s.data());
    step.trust_region = false;
    step.model_decrease = 0.0;
    double curvature = 0.0;
    for (int s = 0; s < p; ++s) {
        double hs = 0.0;
        const double* row = Hp.data() + static_cast<std::size_t>(s) * p;
        // Uses the undamped Hp, so the curvature s' Hp s leaves out the damping that shaped the
        // step.
        for (int t = 0; t < p; ++t) hs += row[t] * step.s[static_cast<std::size_t>(t)];
        curvature += step.s[static_cast<std::size_t>(s)] * hs;
    }
    step.curvature = curvature;
    return 0;
}

}  // namespace tlm
