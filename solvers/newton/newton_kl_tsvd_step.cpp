// The truncated eigen-space Newton step with Levenberg-Marquardt damping,
// bounded by the trust radius.
#include <cmath>
#include <vector>

#include "solvers/newton/newton_kl_state.h"

namespace tlm {

// Projects r onto the kept eigenvectors, divides each component by its damped eigenvalue, and
// combines the vectors again into step.s. If no eigenvalue is kept, the step stays zero.
void tsvd_step(const double* evecs, const double* evals, int p, const double* r, double ratio,
               double mu, double delta, kl_step& step) {
    step.s.assign(static_cast<std::size_t>(p), 0.0);
    step.curvature = 0.0;
    step.model_decrease = 0.0;
    step.trust_region = true;

    // Eigenpairs at or above ratio times the largest; ascending order.
    const double cut = ratio * evals[p - 1];
    // Walks down from the largest eigenvalue. For 0.001, 0.5 and 2 with ratio 0.01 the cut is
    // 0.02, so first = 1 and m = 2.
    int first = p;
    while (first > 0 && evals[first - 1] >= cut) --first;
    const int m = p - first;
    if (m == 0) return;
    double mean = 0.0;
    for (int i = first; i < p; ++i) mean += evals[i];
    mean /= m;

    std::vector<double> c(static_cast<std::size_t>(m)), damped(static_cast<std::size_t>(m)),
        y(static_cast<std::size_t>(m));
    double z2 = 0.0;
    for (int i = 0; i < m; ++i) {
        const double* v = evecs + static_cast<std::size_t>(first + i) * p;
        double ci = 0.0;
        for (int j = 0; j < p; ++j) ci += v[j] * r[j];
        c[static_cast<std::size_t>(i)] = ci;
        // The mean term lifts small eigenvalues relatively more: with mu = 0.1 and mean 1.25, 0.5
        // becomes 0.675 and 2 becomes 2.325.
        damped[static_cast<std::size_t>(i)] = (1.0 + mu) * evals[first + i] + mu * mean;
        const double zi = ci / damped[static_cast<std::size_t>(i)];
        y[static_cast<std::size_t>(i)] = zi;
        z2 += zi * zi;
    }
    // The eigenvectors are orthonormal, so the length of y is the length of the step.
    if (std::sqrt(z2) > delta) steihaug_diagonal(damped.data(), c.data(), m, delta, y.data());

    for (int i = 0; i < m; ++i) {
        const double yi = y[static_cast<std::size_t>(i)];
        const double* v = evecs + static_cast<std::size_t>(first + i) * p;
        for (int j = 0; j < p; ++j) step.s[static_cast<std::size_t>(j)] += yi * v[j];
        // Curvature uses the undamped eigenvalues, the model decrease the damped ones.
        step.curvature += yi * yi * evals[first + i];
        step.model_decrease += c[static_cast<std::size_t>(i)] * yi -
                               0.5 * damped[static_cast<std::size_t>(i)] * yi * yi;
    }
}

}  // namespace tlm
