// greenkhorn and sinkhorn called directly, for the outcomes that validation
// keeps from reaching them: no cell table, and a total mass of zero.
#include <gtest/gtest.h>

#include <string>

#include "solvers/scaling/scaling.h"
#include "tests/cpp/fixtures.h"

namespace {

using tlm::solver_outcome;

TEST(Scaling, WithoutACellTableNoWeightsAreProduced) {
    tlm_test::problem_data d = tlm_test::random_problem(20, {2, 3}, 1);
    tlm::calib_problem p = d.problem();
    // Set on the problem only, after d.problem(): the data keeps its two margins while the solvers
    // are told of none, which is what makes build_cell_table fail.
    p.K = 0;
    const std::vector<double> before = d.weights;
    // Both solvers run on the same p and d, so the weights are compared after each solve; a change
    // made by the first would otherwise carry over into the second's input.
    for (auto solve : {tlm::greenkhorn_solve, tlm::sinkhorn_solve}) {
        const solver_outcome out = solve(p);
        EXPECT_EQ(out.status, tlm::CALIB_INVALID);
        EXPECT_EQ(std::string(out.message), "build_cell_table failed");
        EXPECT_TRUE(out.weights.empty());
        EXPECT_EQ(d.weights, before);
    }
}

TEST(Greenkhorn, ZeroTotalMassEndsInfeasibleWithWeights) {
    tlm_test::problem_data d = tlm_test::random_problem(12, {2, 3}, 2);
    for (double& w : d.weights) w = 0.0;
    tlm::calib_problem p = d.problem();
    p.max_weight = tlm::INF;
    const solver_outcome out = tlm::greenkhorn_solve(p);
    EXPECT_EQ(out.status, tlm::CALIB_INFEASIBLE);
    EXPECT_EQ(std::string(out.message), "greenkhorn: total mass W<=0 (all cells at zero bound)");
    // The exit comes before the first iteration.
    EXPECT_EQ(out.iterations, 0);
    EXPECT_TRUE(out.weights.empty());
    // A NaN from dividing by the zero total would fail here too, since NaN equals nothing.
    for (double w : d.weights) EXPECT_EQ(w, 0.0);
}

}  // namespace
