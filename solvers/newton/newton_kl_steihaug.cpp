// Steihaug conjugate gradients on a diagonal system inside a trust radius.
#include <cmath>
#include <vector>

#include "solvers/newton/newton_kl_state.h"

namespace tlm {
namespace {

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// Positive root tau of |y + tau d|^2 = delta^2 for y inside the radius,
// in the cancellation-free form.
double boundary_root(const std::vector<double>& y, const std::vector<double>& d, double delta) {
    const double A = dot(d, d);
    const double B = 2.0 * dot(y, d);
    const double C = dot(y, y) - delta * delta;
    // sign(0) = +1: from y = 0 the root is delta / |d|, not 0.
    const double sign_B = B >= 0 ? 1.0 : -1.0;
    const double q = -0.5 * (B + sign_B * std::sqrt(std::max(0.0, B * B - 4.0 * A * C)));
    if (q > 0) return q / A;
    if (q < 0) return C / q;
    return -B / (2.0 * A);
}

}  // namespace

void steihaug_diagonal(const double* diag, const double* c, int m, double delta, double* y_out) {
    const std::size_t mm = static_cast<std::size_t>(m);
    std::vector<double> y(mm, 0.0), res(c, c + m), d(c, c + m), q(mm), trial(mm);
    double res2 = dot(res, res);
    for (int iter = 0; iter < 2 * m; ++iter) {
        for (std::size_t i = 0; i < mm; ++i) q[i] = diag[i] * d[i];
        const double kappa = dot(d, q);
        if (kappa <= 0) break;
        const double alpha = res2 / kappa;
        for (std::size_t i = 0; i < mm; ++i) trial[i] = y[i] + alpha * d[i];
        if (dot(trial, trial) >= delta * delta) {
            const double tau = boundary_root(y, d, delta);
            for (std::size_t i = 0; i < mm; ++i) y[i] += tau * d[i];
            break;
        }
        y.swap(trial);
        for (std::size_t i = 0; i < mm; ++i) res[i] -= alpha * q[i];
        const double res2_new = dot(res, res);
        if (std::sqrt(res2_new) < 1e-10) break;
        const double beta = res2_new / res2;
        for (std::size_t i = 0; i < mm; ++i) d[i] = res[i] + beta * d[i];
        res2 = res2_new;
    }
    for (std::size_t i = 0; i < mm; ++i) y_out[i] = y[i];
}

}  // namespace tlm
