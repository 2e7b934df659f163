// ORIS over-relaxation: the per-margin sequences of modes 0 and 1, the global
// estimate of mode 2 with its fallbacks, cool-down and latch, and the rule of
// the SRAA-m iteration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solvers/oris/oris_state.h"

using namespace tlm;

namespace {

struct sor_fixture {
    calib_problem p;
    oris_sor sor;
    std::vector<double> X;
    std::vector<char> at_bound;

    sor_fixture(int mode, int K, int M) {
        p.sor_omega_mode_id = mode;
        p.sor_omega_max = 1.5;
        p.sor_omega_min = 0.3;
        sor.init(K, M, 1.0);
        X.assign(M, 1.0);
        at_bound.assign(M, 0);
    }
    void adapt(const std::vector<double>& e) {
        oris_sor_adapt(sor, p, e.data(), X.data(), at_bound.data(), static_cast<int>(X.size()));
    }
    // Mode 2 step whose free cells moved by `change` squared in total.
    void step_with_change(double total_sq) {
        const double d = std::sqrt(total_sq);
        X[0] = sor.R[0] + d;
        adapt(std::vector<double>(sor.omega.size(), 1.0));
    }
};

TEST(OrisSor, ModeZeroGrowsFivePercentPerImprovementAndDampsAfterAWorsening) {
    sor_fixture f(0, 1, 2);
    double e = 1.0;
    for (int j = 1; j <= 5; ++j) {
        f.adapt({e});
        e *= 0.5;
        EXPECT_NEAR(f.sor.omega[0], std::pow(1.05, j), 1e-12) << "check " << j;
    }
    EXPECT_NEAR(f.sor.omega[0], 1.2762815625, 1e-9);
    for (int j = 0; j < 10; ++j, e *= 0.5) f.adapt({e});
    EXPECT_EQ(f.sor.omega[0], 1.5);  // capped at sor_omega_max
    f.adapt({1.0});
    EXPECT_DOUBLE_EQ(f.sor.omega[0], 1.05);
    EXPECT_EQ(f.sor.n_damped, 1);
    f.adapt({2.0});  // a second worsening without improvement between: no damping
    EXPECT_DOUBLE_EQ(f.sor.omega[0], 1.05);
    EXPECT_EQ(f.sor.n_damped, 1);
    EXPECT_EQ(f.sor.min_omega, 1.0);
}

TEST(OrisSor, ModeOneJumpsToTheMaximumAndDampsToSeventyPercent) {
    sor_fixture f(1, 2, 2);
    f.adapt({0.5, 0.5});  // the first call always improves on +infinity
    EXPECT_EQ(f.sor.omega, (std::vector<double>{1.5, 1.5}));
    f.adapt({0.6, 0.4});
    EXPECT_DOUBLE_EQ(f.sor.omega[0], 1.05);
    EXPECT_EQ(f.sor.omega[1], 1.5);
    EXPECT_EQ(f.sor.n_damped, 1);
    f.p.sor_omega_min = 1.2;
    f.adapt({0.5, 0.5});
    f.adapt({0.7, 0.6});
    EXPECT_DOUBLE_EQ(f.sor.omega[0], 1.2);  // floor sor_omega_min
    EXPECT_DOUBLE_EQ(f.sor.omega[1], 1.2);
}

TEST(OrisSor, ModeTwoEveryCellAtABoundIsPinned) {
    sor_fixture f(2, 3, 4);
    f.at_bound.assign(4, 1);
    for (int j = 0; j < 4; ++j) f.adapt({0.1, 0.1, 0.1});
    EXPECT_EQ(f.sor.n_pinned_fb, 4);
    EXPECT_EQ(f.sor.omega, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(f.sor.n_warmup_fb + f.sor.n_conv_fb + f.sor.n_resid_grew, 0);
}

TEST(OrisSor, ModeTwoEstimateFromChangesHalvingBetweenChecks) {
    sor_fixture f(2, 2, 3);
    f.adapt({1.0, 1.0});  // warm-up
    EXPECT_EQ(f.sor.n_warmup_fb, 1);
    f.step_with_change(4.0);  // s_prev = +infinity: estimate 1
    EXPECT_EQ(f.sor.omega[0], 1.0);
    f.step_with_change(1.0);  // ratio 0.25
    const double rho = std::pow(0.25, 0.1);
    const double v1 =
        2.0 / (1.0 + std::sqrt(1.0 - 0.2 * rho));  // smoothed with the first estimate 0
    EXPECT_NEAR(f.sor.omega[1], v1, 1e-12);
    // Without an earlier estimate the ratio alone gives about 1.47.
    sor_fixture g(2, 1, 3);
    g.adapt({1.0});
    g.sor.s_prev = 4.0;
    g.X[0] = g.sor.R[0] + 1.0;
    g.sor.decreased = false;
    g.adapt({1.0});
    EXPECT_NEAR(g.sor.omega[0], 2.0 / (1.0 + std::sqrt(1.0 - rho)), 1e-12);
    EXPECT_NEAR(g.sor.omega[0], 1.47, 0.005);
    EXPECT_EQ(g.sor.estimate_count, 1);
    EXPECT_NEAR(g.sor.estimate_sum, g.sor.omega[0], 0);
}

TEST(OrisSor, ModeTwoGrowingChangesCoolDownAndTheThirdCoolDownLatches) {
    sor_fixture f(2, 1, 2);
    f.adapt({1.0});           // warm-up
    f.step_with_change(1.0);  // estimate against +infinity (decrease)
    f.step_with_change(2.0);  // growth right after a decrease: damped, no count
    EXPECT_EQ(f.sor.n_resid_grew, 0);
    EXPECT_DOUBLE_EQ(f.sor.omega[0], std::max(0.7 * 1.0, 0.3));
    for (int cool = 1; cool <= 3; ++cool) {
        double s = 4.0;
        for (int j = 0; j < 3; ++j, s *= 2.0) f.step_with_change(s);
        EXPECT_EQ(f.sor.n_resid_grew, 3 * cool);
        EXPECT_EQ(f.sor.cooldowns, cool);
        if (cool < 3) {
            EXPECT_FALSE(f.sor.latch);
            for (int j = 0; j < 5; ++j) f.step_with_change(1.0);
            EXPECT_EQ(f.sor.n_monotone_cd, 6 * cool);
        }
    }
    EXPECT_TRUE(f.sor.latch);
    const int pinned = f.sor.n_pinned_fb;
    for (int j = 0; j < 4; ++j) f.step_with_change(0.001 * (j + 1));
    EXPECT_EQ(f.sor.n_pinned_fb, pinned + 4);
    EXPECT_EQ(f.sor.omega[0], 1.0);
}

TEST(OrisSor, SraaRuleStartsAtTheCeilingAndFollowsTheErrorRatio) {
    calib_problem p;
    p.sor_omega_mode_id = 2;
    oris_sor sor;
    sor.init(3, 1, 1.0);
    oris_sraa_relax(sor, p, 0.1);  // previous error still +infinity
    EXPECT_EQ(sor.omega, (std::vector<double>{1.99, 1.99, 1.99}));
    oris_sraa_relax(sor, p, 0.05);  // ratio 0.5
    EXPECT_NEAR(sor.omega[0], 2.0 / (1.0 + std::sqrt(1.0 - 0.25)), 1e-12);
    oris_sraa_relax(sor, p, 0.06);  // worse after an improvement: damped
    EXPECT_NEAR(sor.omega[2], 0.7 * 2.0 / (1.0 + std::sqrt(0.75)), 1e-12);
    EXPECT_EQ(sor.n_damped, 1);
    EXPECT_NEAR(sor.min_omega, sor.omega[0], 0);
}

}  // namespace
