// The SRAA-m history and least-squares step on a linear fixed-point map,
// where Anderson mixing with memory >= dimension finds the fixed point in a
// few steps while the plain iteration is slow.
#include <gtest/gtest.h>

#include <cmath>

#include "base/sraa.h"

using namespace tlm;

namespace {

// G(x) = M x + b with spectral radius near 0.95; fixed point x* = (1, 2, 3).
void apply_map(const double* x, double* g) {
    const double M[3][3] = {{0.9, 0.05, 0.0}, {0.0, 0.8, 0.1}, {0.05, 0.0, 0.9}};
    const double xs[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        g[i] = xs[i];
        for (int j = 0; j < 3; ++j) g[i] += M[i][j] * (x[j] - xs[j]);
    }
}

double distance_to_fixed_point(const double* x) {
    return std::fabs(x[0] - 1) + std::fabs(x[1] - 2) + std::fabs(x[2] - 3);
}

TEST(Sraa, ExtrapolationSolvesALinearMapInAFewSteps) {
    sraa_history h(3);
    double x[3] = {0, 0, 0};
    int extrapolated = 0;
    for (int step = 0; step < 8; ++step) {
        double g[3], f[3], gamma[sraa_history::MEMORY];
        apply_map(x, g);
        for (int i = 0; i < 3; ++i) f[i] = g[i] - x[i];
        const double rho = sraa_dot(f, f, 3);
        if (sraa_record(h, x, f, rho) && h.count > 1 && sraa_coefficients(h, f, gamma)) {
            for (int i = 0; i < 3; ++i) x[i] = sraa_extrapolate(h, gamma, x[i], f[i], i);
            ++extrapolated;
        } else {
            for (int i = 0; i < 3; ++i) x[i] = g[i];
        }
    }
    EXPECT_GE(extrapolated, 4);
    EXPECT_LT(distance_to_fixed_point(x), 1e-8);

    // Eight plain steps of the same map are nowhere near.
    double y[3] = {0, 0, 0};
    for (int step = 0; step < 8; ++step) {
        double g[3];
        apply_map(y, g);
        for (int i = 0; i < 3; ++i) y[i] = g[i];
    }
    EXPECT_GT(distance_to_fixed_point(y), 1.0);
}

TEST(Sraa, ResidualJumpEmptiesTheHistory) {
    sraa_history h(2);
    const double x0[2] = {0, 0}, f0[2] = {1, 0};
    const double x1[2] = {1, 0}, f1[2] = {0.5, 0};
    EXPECT_TRUE(sraa_record(h, x0, f0, 1.0));
    EXPECT_EQ(h.count, 0);  // the first step only becomes the previous one
    EXPECT_TRUE(sraa_record(h, x1, f1, 0.25));
    EXPECT_EQ(h.count, 1);
    EXPECT_DOUBLE_EQ(h.gram[0][0], 0.25);
    const double x2[2] = {1.5, 0}, f2[2] = {2, 0};
    EXPECT_FALSE(sraa_record(h, x2, f2, 4.0));  // more than 4 x 0.25
    EXPECT_EQ(h.count, 0);
    EXPECT_FALSE(h.has_previous);
    EXPECT_EQ(h.rho_prev, 0.0);
}

}  // namespace
