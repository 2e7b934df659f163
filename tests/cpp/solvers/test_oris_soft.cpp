// oris_soft's soft capacities on a two-cell state: the projection of one cell
// and its dual, the doubling of the penalty, the level start and the final
// hard projection with its drift and its verdict on the targets.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "solvers/oris/oris_state.h"

using namespace tlm;

namespace {

// The string built here copies the line, so the caller's buffer may be reused after the call.
void collect(const char* line, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// One margin of two categories, one cell each, five observations per cell;
// weight bounds [0.5, 1.5] give the boxes [2.5, 7.5].
struct soft_cells {
    // The member order matters: tp takes the address of t's data and s is built from p, so t and p
    // must come first. p also points into this object (cats, tp, lines), so a copied soft_cells
    // would still refer to the original.
    std::vector<int> cats{2};
    std::vector<double> t{0.5, 0.5};
    const double* tp[1] = {t.data()};
    std::vector<std::string> lines;
    calib_problem p;
    oris_state s{p};

    explicit soft_cells(double mu0 = 0.2, double max_weight = 1.5) {
        p.n = 10;
        p.K = 1;
        p.cat_counts = cats.data();
        p.targets = tp;
        p.min_weight = 0.5;
        p.max_weight = max_weight;
        p.soft_capacity = true;
        p.capacity_penalty = mu0;
        p.log_fn = collect;
        p.log_user_data = &lines;
        s.M = 2;
        s.K = 1;
        s.table.n_cells = 2;
        s.table.n_per_cell = {5, 5};
        s.table.cell_codes = make_cell_codes({{0, 1}});
        s.L = {2.5, 2.5};
        // An infinite max_weight becomes a huge finite mass, so the box arithmetic works on finite
        // numbers.
        const double U = std::isfinite(max_weight) ? 5 * max_weight : 1e300;
        s.U = {U, U};
        s.totals.assign(2, 0.0);
        s.X_proj.assign(2, 0.0);
        // This comes last because it reads the penalty settings from p and sizes the duals to the
        // two cells, both filled in above.
        oris_soft_setup(s);
    }
};

TEST(OrisSoftSetup, ActiveOnlyWithAPositivePenalty) {
    soft_cells on;
    EXPECT_TRUE(on.s.soft.active);
    EXPECT_EQ(on.s.soft.mu, 0.2);
    // The bound is far beyond the duals these tests reach, so a test of the clipping has to lower
    // it first.
    EXPECT_EQ(on.s.soft.dual_bound, 1e12);
    EXPECT_EQ(on.s.soft.dual, (std::vector<double>{0.0, 0.0}));
    soft_cells off(0.0);
    EXPECT_FALSE(off.s.soft.active);
    soft_cells hard;
    hard.p.soft_capacity = false;
    // A second set-up on the same state reads p again and switches the soft capacities off.
    oris_soft_setup(hard.s);
    EXPECT_FALSE(hard.s.soft.active);
}

// With a zero dual and P = x the minimiser is x itself. The comparison is exact, so not even a
// rounding error from multiplying and dividing by 1 + mu x is accepted, whatever the penalty.
TEST(OrisSoftProjection, CellInsideItsBoxWithZeroDualKeepsItsMassExactly) {
    for (double mu : {1e-3, 0.2, 7.0, 1e4}) {
        soft_cells f;
        f.s.soft.mu_level = mu;
        // 2.5 and 7.5 are the bounds themselves and count as inside.
        for (double x : {2.5, 3.7, 4.123456789, 5.0, 7.5}) {
            EXPECT_EQ(oris_soft_project(f.s, 0, x), x) << "mu=" << mu << " x=" << x;
            EXPECT_EQ(f.s.soft.dual[0], 0.0);
        }
    }
}

// Solving the stationary condition gives y = x (1 - lam + mu P) / (1 + mu x). For x = 12, lam =
// 0.3, mu = 0.2 and P = 7.5 that is 26.4 / 3.4 = 7.765, and the dual becomes 0.3 + 0.2 * 0.265 =
// 0.353.
TEST(OrisSoftProjection, OutsideItsBoxTheMassMinimisesThePenalisedDistance) {
    struct pull {
        double x, lam, mu;
    };
    for (const pull& c : {pull{12.0, 0.3, 0.2}, pull{12.0, -0.5, 2.0}, pull{1.0, 0.0, 0.2},
                          pull{1.0, -0.9, 0.05}, pull{40.0, 0.9, 1.0}}) {
        soft_cells f(0.2, 1.5);
        // Wide enough that no dual here is clipped, since the update is compared with the plain
        // sum lam + mu (y - P).
        f.s.soft.dual_bound = 100.0;
        f.s.soft.mu_level = c.mu;
        f.s.soft.dual[1] = c.lam;
        // P is the incoming mass x clamped to the box, not the result y clamped.
        const double P = std::min(7.5, std::max(2.5, c.x));
        const double y = oris_soft_project(f.s, 1, c.x);
        // Stationary point of (y - x)^2 / (2x) + lam (y - P) + (mu / 2)(y - P)^2.
        EXPECT_NEAR((y - c.x) / c.x + c.lam + c.mu * (y - P), 0.0, 1e-14) << c.x << " " << c.lam;
        EXPECT_GT(y, 0.0);
        EXPECT_NEAR(f.s.soft.dual[1], c.lam + c.mu * (y - P), 1e-15);
        // Projecting cell 1 must leave the dual of cell 0 alone.
        EXPECT_EQ(f.s.soft.dual[0], 0.0);
    }
}

TEST(OrisSoftProjection, RepeatedPullsDriveTheMassOntoItsBound) {
    soft_cells f(0.2, 1.5);  // dual bound 3 is not reached: the dual settles at 1 - P/x
    double y = 0.0;
    for (int it = 0; it < 2000; ++it) y = oris_soft_project(f.s, 0, 30.0);
    EXPECT_NEAR(y, 7.5, 1e-9);
    // The dual stops moving once y = P, and the stationary condition then leaves lam = 1 - P / x =
    // 0.75.
    EXPECT_NEAR(f.s.soft.dual[0], 1.0 - 7.5 / 30.0, 1e-10);
}

TEST(OrisSoftProjection, TheDualIsHeldWithinItsBound) {
    soft_cells f(0.01, 1.5);
    // Holding 30 at 7.5 would need a dual of 0.75, and holding 0.1 at 2.5 one of 1 - 25 = -24.
    // Both lie outside 0.15, so the duals end on the bound, each with its own sign.
    f.s.soft.dual_bound = 0.15;
    for (int it = 0; it < 5000; ++it) oris_soft_project(f.s, 0, 30.0);
    EXPECT_DOUBLE_EQ(f.s.soft.dual[0], 0.15);
    for (int it = 0; it < 5000; ++it) oris_soft_project(f.s, 1, 0.1);
    EXPECT_DOUBLE_EQ(f.s.soft.dual[1], -0.15);
}

TEST(OrisSoftProjection, TheBoundLeavesTheDualsOfCellsHeldFarBelowTheirLowerBound) {
    // A mass of 0.5 held at 2.5 needs the dual 1 - 2.5 / 0.5 = -4, beyond
    // 10 mu0 max_weight = 3.
    soft_cells f(0.2, 1.5);
    double y = 0.0;
    for (int it = 0; it < 2000; ++it) y = oris_soft_project(f.s, 0, 0.5);
    EXPECT_NEAR(y, 2.5, 1e-12);
    EXPECT_NEAR(f.s.soft.dual[0], -4.0, 1e-12);
}

TEST(OrisSoftProjection, AMassThatIsNotPositiveOrNotFiniteFallsBackToTheBox) {
    soft_cells f;
    f.s.soft.mu_level = 10.0;  // mu x overflows: y comes out 0
    // The fallback is the incoming mass clamped to the box, here the upper bound.
    EXPECT_EQ(oris_soft_project(f.s, 0, DBL_MAX), 7.5);
    soft_cells g;
    g.s.soft.dual[0] = 3.0;  // 1 - lam + mu P < 0 pulls y below 0
    g.s.soft.mu_level = 0.2;
    // The formula gives 4 * (1 - 3 + 0.8) / 1.8 = -2.67, so the result is the clamped incoming
    // mass; 4 lies inside the box and comes back unchanged.
    EXPECT_EQ(oris_soft_project(g.s, 0, 4.0), 4.0);
}

TEST(OrisSoftPenalty, DoublesAfterFiveViolatingIterationsAndAtMostTenTimes) {
    soft_cells f;
    f.p.verbose = 2;
    f.s.X_proj = {10.0, 2.5};  // 2.5 above the upper bound; threshold 5 * 0.01 * 1.5
    for (int it = 0; it < 4; ++it) oris_soft_penalty_growth(f.s);
    EXPECT_EQ(f.s.out.alm_n_growth_events, 0);
    EXPECT_EQ(f.s.soft.streak, 4);
    oris_soft_penalty_growth(f.s);
    EXPECT_EQ(f.s.out.alm_n_growth_events, 1);
    EXPECT_EQ(f.s.soft.mu, 0.4);
    // The level's penalty doubles together with the base penalty, so the growth takes effect
    // within the running level.
    EXPECT_EQ(f.s.soft.mu_level, 0.4);
    EXPECT_EQ(f.s.soft.streak, 0);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "[oris_soft] mu growth: 4.0000e-01");
    // Nine more doublings use up 45 of these calls; the other 955 violate the bound as well but
    // leave the penalty at 0.2 * 2^10.
    for (int it = 0; it < 1000; ++it) oris_soft_penalty_growth(f.s);
    EXPECT_EQ(f.s.out.alm_n_growth_events, 10);
    EXPECT_EQ(f.s.soft.mu, 0.2 * 1024);
    // One line per doubling: calls without growth log nothing, even at verbosity 2.
    EXPECT_EQ(f.lines.size(), 10u);
    EXPECT_GT(f.s.soft.streak, 4);  // keeps counting once the penalty is at its ceiling
}

// Twelve violating iterations in three rounds of four cause no growth, because the five must
// follow one another without a break.
TEST(OrisSoftPenalty, AQuietIterationRestartsTheStreak) {
    soft_cells f;
    for (int round = 0; round < 3; ++round) {
        f.s.X_proj = {2.5, 0.0};  // 2.5 below the lower bound
        for (int it = 0; it < 4; ++it) oris_soft_penalty_growth(f.s);
        f.s.X_proj = {2.43, 7.45};  // out by 0.07, below the threshold 0.075
        oris_soft_penalty_growth(f.s);
        EXPECT_EQ(f.s.soft.streak, 0);
    }
    EXPECT_EQ(f.s.out.alm_n_growth_events, 0);
    EXPECT_EQ(f.s.soft.mu, 0.2);
}

// The threshold is proportional to max_weight and so infinite here: even the first cell, 2.5 below
// its lower bound, does not count as a violation.
TEST(OrisSoftPenalty, AnInfiniteUpperWeightNeverGrowsThePenalty) {
    soft_cells f(0.2, INF);
    f.s.X_proj = {0.0, 1e6};
    for (int it = 0; it < 100; ++it) oris_soft_penalty_growth(f.s);
    EXPECT_EQ(f.s.out.alm_n_growth_events, 0);
    EXPECT_EQ(f.s.soft.mu, 0.2);
}

TEST(OrisSoftLevel, StartSetsTheLevelPenaltyAndClearsDualsAndStreak) {
    soft_cells f;
    f.s.soft.mu = 0.8;
    f.s.soft.dual = {0.4, -1.0};
    f.s.soft.streak = 3;
    // The level's penalty is the base penalty times the given factor, 0.8 * 0.5 = 0.4; the base
    // value 0.8 is kept for later levels.
    oris_soft_level_start(f.s, 0.5);
    EXPECT_EQ(f.s.soft.mu_level, 0.4);
    EXPECT_EQ(f.s.soft.dual, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(f.s.soft.streak, 0);
    // A factor that is zero, negative or not finite counts as 1.
    for (double bad : {0.0, -2.0, std::nan(""), INF}) {
        oris_soft_level_start(f.s, bad);
        EXPECT_EQ(f.s.soft.mu_level, 0.8) << bad;
    }
    f.s.soft.dual = {0.4, -1.0};
    // The duals can also be cleared on their own, without starting a level.
    oris_soft_zero_duals(f.s);
    EXPECT_EQ(f.s.soft.dual, (std::vector<double>{0.0, 0.0}));
}

TEST(OrisSoftFinal, MassesInsideTheirBoxesSummingToNAreLeftAsTheyAre) {
    soft_cells f;
    f.p.verbose = 2;
    f.s.X_proj = {5.0, 5.0};
    f.s.soft.mu = 0.8;
    f.s.soft.dual = {0.1, -0.4};
    f.s.out.status = CALIB_CONVERGED;
    f.s.out.max_error = 0.0;
    oris_soft_final_projection(f.s);
    EXPECT_EQ(f.s.X_proj, (std::vector<double>{5.0, 5.0}));
    EXPECT_EQ(f.s.out.alm_sum_drift, 0.0);
    // The reported penalty is the base value mu, and the dual norm is the largest absolute value,
    // |-0.4|.
    EXPECT_EQ(f.s.out.alm_capacity_mu_final, 0.8);
    EXPECT_EQ(f.s.out.alm_max_dual_norm, 0.4);
    EXPECT_EQ(f.s.out.status, CALIB_CONVERGED);
    EXPECT_STREQ(f.s.out.message, "");
    // A zero drift is not logged, even at verbosity 2.
    EXPECT_TRUE(f.lines.empty());
}

TEST(OrisSoftFinal, AConvergenceThatTheHardProjectionUndoesIsReported) {
    soft_cells f;
    f.s.X_proj = {9.0, 1.0};  // shares 0.9 / 0.1 against 0.5 / 0.5
    f.s.out.status = CALIB_CONVERGED;
    f.s.out.convergence_iter = 40;
    f.s.out.iterations = 40;
    f.s.out.max_error = 1e-9;
    oris_soft_final_projection(f.s);
    // Clamping gives 7.5 and 2.5, which already sum to n = 10, so there is no drift. The shares
    // 0.75 and 0.25 still miss the targets by 0.25.
    EXPECT_EQ(f.s.X_proj, (std::vector<double>{7.5, 2.5}));
    EXPECT_EQ(f.s.out.alm_sum_drift, 0.0);
    EXPECT_EQ(f.s.out.status, CALIB_STALLED);
    EXPECT_EQ(f.s.out.convergence_iter, -1);
    // The error is measured again on the projected masses and replaces the 1e-9 of the iteration;
    // it is what turns the status into a stall.
    EXPECT_DOUBLE_EQ(f.s.out.max_error, 0.25);
    EXPECT_EQ(std::string(f.s.out.message)
                  .rfind("oris_soft: 40 iters; the masses projected onto the cell "
                         "bounds miss the targets by max_error=2.50e-01",
                         0),
              0u);
}

TEST(OrisSoftFinal, UpperBoundsThatCannotHoldTheTotalLeaveADrift) {
    soft_cells f(0.2, 0.6);  // boxes [2.5, 3]: at most 6 of the total 10
    f.p.verbose = 1;
    f.s.X_proj = {5.0, 5.0};
    f.s.out.status = CALIB_BUDGET_EXHAUSTED;
    f.s.out.max_error = 0.0;
    oris_soft_final_projection(f.s);
    // Both cells are clamped to 3, which leaves 10 - 6 = 4 unplaced.
    EXPECT_DOUBLE_EQ(f.s.out.alm_sum_drift, 4.0);
    // Keeping the total takes priority over the box here: the masses must sum to n although the
    // upper bounds allow 6.
    EXPECT_DOUBLE_EQ(f.s.X_proj[0] + f.s.X_proj[1], 10.0);  // final scaling without the clamp
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0], "[oris_soft] final projection sum drift = 4.00e+00");
    EXPECT_EQ(f.s.out.status, CALIB_BUDGET_EXHAUSTED);
}

TEST(OrisSoftFinal, WithoutCellsTheDriftIsTheTotal) {
    soft_cells f;
    f.s.M = 0;
    f.s.X_proj.clear();
    f.s.soft.dual.clear();
    oris_soft_final_projection(f.s);
    // The sum over no cells is 0, so the whole n = 10 is missing; the largest of no duals is 0.
    EXPECT_EQ(f.s.out.alm_sum_drift, 10.0);
    EXPECT_EQ(f.s.out.alm_max_dual_norm, 0.0);
}

}  // namespace
