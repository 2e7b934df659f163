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

