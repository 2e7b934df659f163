// The distances' g-functions against their definitions (R's logit form)
// and their conjugates, whose derivative is g.
#include <gtest/gtest.h>

#include <cmath>

#include "include/tallowmere/records.h"
#include "solvers/distance/distance_function.h"

using namespace tlm;

TEST(DistanceFunction, GFunctionsMatchTheirDefinitions) {
    // Linear and Kullback-Leibler unclipped, and clipped at each bound.
    EXPECT_DOUBLE_EQ(g_function(DISTANCE_LINEAR, 0.25, 0.0, INF).g, 1.25);
    EXPECT_DOUBLE_EQ(g_function(DISTANCE_LINEAR, -2.0, 0.5, 2.0).g, 0.5);
    EXPECT_DOUBLE_EQ(g_function(DISTANCE_LINEAR, -2.0, 0.5, 2.0).dg, 0.0);
    EXPECT_DOUBLE_EQ(g_function(DISTANCE_KL, 0.3, 0.0, INF).g, std::exp(0.3));
    EXPECT_DOUBLE_EQ(g_function(DISTANCE_KL, 3.0, 0.5, 2.0).g, 2.0);
    // R's logit: g = (L(U-1) + U(1-L) e^{Au}) / ((U-1) + (1-L) e^{Au}).
    const double L = 0.5, U = 2.0, A = (U - L) / ((1 - L) * (U - 1));
    for (double u : {-3.0, -0.4, 0.0, 0.7, 4.0}) {
        const double e = std::exp(A * u);
        const double g = (L * (U - 1) + U * (1 - L) * e) / ((U - 1) + (1 - L) * e);
        EXPECT_NEAR(g_function(DISTANCE_LOGIT, u, L, U).g, g, 1e-14);
    }
    // The conjugate's derivative is g (central differences).
    for (int k = 0; k < 3; ++k) {
        const distance_kind kind = static_cast<distance_kind>(k);
        for (double u : {-0.8, 0.1, 0.6}) {
            const double h = 1e-6;
            const double slope = (g_function(kind, u + h, 0.5, 2.0).conj -
                                  g_function(kind, u - h, 0.5, 2.0).conj) /
                                 (2 * h);
            EXPECT_NEAR(slope, g_function(kind, u, 0.5, 2.0).g, 1e-7) << k << " " << u;
        }
    }
}


// The distances with the quadratic term (c/2) g^2: g = F(u - c g) clipped
// into the box (the stationarity D'(g) + c g = u), the conjugate's
// derivative g and g's derivative, on the three distances, with and without
// boxes, from small to large c and far from the origin (where the
// Kullback-Leibler root is W(c e^u) / c).
TEST(DistanceFunction, BallTermSolvesStationarity) {
    struct box { double lo, hi; };
    for (int k = 0; k < 3; ++k) {
        const distance_kind kind = static_cast<distance_kind>(k);
        for (const box b : {box{0.0, INF}, box{0.3, 2.5}}) {
            if (kind == DISTANCE_LOGIT && !std::isfinite(b.hi)) continue;
            for (double c : {1e-9, 0.01, 0.7, 5.0, 300.0})
                for (double u : {-40.0, -1.5, -0.2, 0.0, 0.4, 2.0, 25.0, 600.0}) {
                    const g_value v = g_function_ball(kind, u, b.lo, b.hi, c);
                    ASSERT_TRUE(std::isfinite(v.g)) << k << " " << c << " " << u;
                    const double again = g_function(kind, u - c * v.g, b.lo, b.hi).g;
                    EXPECT_NEAR(again, v.g, 1e-11 * (1 + v.g)) << k << " " << c << " " << u;
                    const double h = 1e-6 * (1 + std::fabs(u));
                    const g_value up = g_function_ball(kind, u + h, b.lo, b.hi, c);
                    const g_value down = g_function_ball(kind, u - h, b.lo, b.hi, c);
                    if (std::fabs(u) < 30) {
                        EXPECT_NEAR((up.conj - down.conj) / (2 * h), v.g, 1e-6 * (1 + v.g))
                            << k << " " << c << " " << u;
                        EXPECT_NEAR((up.g - down.g) / (2 * h), v.dg, 1e-5 * (1 + v.dg))
                            << k << " " << c << " " << u;
                    }
                }
        }
    }
    // c = 0 is the distance itself.
    EXPECT_DOUBLE_EQ(g_function_ball(DISTANCE_KL, 0.3, 0.0, INF, 0.0).g, std::exp(0.3));
}
