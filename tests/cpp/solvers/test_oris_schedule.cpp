// ORIS arithmetic of the schedules: level budgets and tolerances, starvation
// damping, the check iterations of both iterations and the trajectory queue.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "solvers/oris/oris_state.h"

using namespace tlm;

namespace {

// With p = 0.5, a start factor of 2, an end factor of 1 and max_weight 4, the expected values
// below can be worked out by hand.
calib_problem levels_problem(int levels, int budget) {
    calib_problem p;
    p.homotopy_levels = levels;
    p.inner_max_iter = budget;
    p.homotopy_budget_p = 0.5;
    p.tol_abs = 1e-8;
    p.max_weight = 4.0;
    p.homotopy_start_factor = 2.0;
    p.homotopy_end_factor = 1.0;
    return p;
}

TEST(OrisLevels, BudgetsFactorsAndTolerancesOfThreeLevels) {
    const calib_problem p = levels_problem(3, 100);
    // Shares proportional to (l + 1)^0.5 give these: 1, 1.414 and 1.732 over their sum 4.146 take
    // 24.1, 34.1 and 41.8 of 100. The rounded budgets still add up to 100.
    const int budgets[] = {24, 34, 42};
    // The factor falls geometrically from 2 to 1, so the middle level has 2^(1/2), not 1.5.
    const double phi[] = {2.0, std::sqrt(2.0), 1.0};
    for (int l = 0; l < 3; ++l) {
        const oris_level lv = oris_level_schedule(p, l, 3);
        EXPECT_EQ(lv.budget, budgets[l]) << "level " << l;
        EXPECT_NEAR(lv.phi, phi[l], 1e-15);
        EXPECT_NEAR(lv.U_w, 4.0 * phi[l], 1e-14);
        // The last level works to tol_abs; the earlier ones may stop at the looser 1e-5.
        EXPECT_EQ(lv.tau, l == 2 ? 1e-8 : 1e-5);
        EXPECT_FALSE(lv.eta_on);
    }
}

TEST(OrisLevels, SingleLevelKeepsTheWholeBudgetEvenBelowOne) {
    for (int budget : {0, -3, 7}) {
        const oris_level lv = oris_level_schedule(levels_problem(1, budget), 0, 1);
        EXPECT_EQ(lv.budget, budget);
        // A single level takes the end factor, not the start factor 2, so its upper weight is
        // max_weight itself.
        EXPECT_EQ(lv.phi, 1.0);
        EXPECT_EQ(lv.U_w, 4.0);
    }
    // With two levels every level gets at least one iteration.
    EXPECT_EQ(oris_level_schedule(levels_problem(2, 0), 0, 2).budget, 1);
}

// The course is geometric: halfway from 1 to 0.25 lies 0.5, where a linear one would give 0.625.
TEST(OrisLevels, EtaScheduleRunsFromStartToEnd) {
    calib_problem p = levels_problem(3, 90);
    p.eta_schedule_on = 1;
    p.eta_start = 1.0;
    p.eta_end = 0.25;
    p.eta_schedule_power = 1.0;
    EXPECT_DOUBLE_EQ(oris_level_schedule(p, 0, 3).eta, 1.0);
    EXPECT_DOUBLE_EQ(oris_level_schedule(p, 1, 3).eta, 0.5);
    EXPECT_DOUBLE_EQ(oris_level_schedule(p, 2, 3).eta, 0.25);
}

// The expected values follow 1 / (1 + eta min(count, 5)): a count of 7 with 0.5 is cut to 5 and
// gives 1 / 3.5.
TEST(OrisDamping, FollowsTheLongestStarvationUpToFive) {
    EXPECT_EQ(oris_damping(0, 0.5), 1.0);
    EXPECT_DOUBLE_EQ(oris_damping(1, 0.5), 1.0 / 1.5);
    EXPECT_DOUBLE_EQ(oris_damping(7, 0.5), 1.0 / 3.5);
    EXPECT_DOUBLE_EQ(oris_damping(5, 0.25), 1.0 / 2.25);
}

TEST(OrisChecks, BudgetOfTwentyFiveChecksAtOneTenTwentyAndTwentyFive) {
    std::vector<int> checks;
    for (int i = 1; i <= 25; ++i)
        if (oris_is_check(i, i, 25)) checks.push_back(i);
    EXPECT_EQ(checks, (std::vector<int>{1, 10, 20, 25}));
    // A second level starting after 30 iterations checks at the global tens.
    checks.clear();
    // The arguments are the global iteration, the iteration within the level and the level's
    // budget. Global 31 is the level's first iteration yet no check, while 55 is one because it
    // ends the budget.
    for (int i = 1; i <= 25; ++i)
        if (oris_is_check(30 + i, i, 25)) checks.push_back(30 + i);
    EXPECT_EQ(checks, (std::vector<int>{40, 50, 55}));
}

TEST(OrisChecks, SraaCheckAfterATwoEvaluationStepCrossingTen) {
    // `next` is the ten still to be reached and is carried from call to call. The check at 1
    // leaves it at 10; reaching 11 passes 10 and moves it to 20.
    int next = 10;
    EXPECT_TRUE(oris_sraa_is_check(1, 100, &next));
    EXPECT_FALSE(oris_sraa_is_check(9, 100, &next));
    EXPECT_EQ(next, 10);
    EXPECT_TRUE(oris_sraa_is_check(11, 100, &next));
    EXPECT_EQ(next, 20);
    EXPECT_FALSE(oris_sraa_is_check(19, 100, &next));
    EXPECT_TRUE(oris_sraa_is_check(21, 22, &next));
    EXPECT_EQ(next, 30);
    EXPECT_TRUE(oris_sraa_is_check(22, 22, &next));  // the budget's end
}

TEST(OrisTrajectory, RequestsBetweenChecksCollapseIntoTheCheckRow) {
    calib_problem p;
    oris_state s(p);
    // Request 5 is served by the check at 10 and request 25 by the one at 30; the checks at 1 and
    // 20 find nothing due and record no row.
    s.trajectory_queue = {5, 25};
    const int checks[] = {1, 10, 20, 30};
    for (int it : checks) oris_record_trajectory(s, it, it / 100.0);
    ASSERT_EQ(s.recorded.size(), 2u);
    EXPECT_EQ(s.recorded[0].first, 10);
    EXPECT_EQ(s.recorded[0].second, 0.1);
    EXPECT_EQ(s.recorded[1].first, 30);
    EXPECT_TRUE(s.trajectory_queue.empty());
}

}  // namespace
