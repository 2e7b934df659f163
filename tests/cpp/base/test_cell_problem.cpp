// The cell-solver kit: set-up in units of the mean weight, the feasibility
// check's status and message, the check schedule, the divergence objective
// and the expansion of cell masses to weights; and the status words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/cell_problem.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Two margins, six observations in three cells: (0,0) x2, (1,0) x1, (1,1) x3.
problem_data three_cells(std::vector<double> weights) {
    problem_data d;
    d.n = 6;
    d.weights = std::move(weights);
    d.codes = {{0, 0, 1, 1, 1, 1}, {0, 0, 0, 1, 1, 1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.5, 0.5}, {0.5, 0.5}};
    return d;
}

TEST(CellProblem, MassesAreInUnitsOfTheMeanWeightWhateverTheInputScale) {
    for (const double scale : {1.0, 10.0, 1234.5}) {
        problem_data d =
            three_cells({1 * scale, 2 * scale, 3 * scale, 1 * scale, 1 * scale, 4 * scale});
        calib_problem p = d.problem();
        p.min_weight = 0.5;
        p.max_weight = INF;
        cell_problem cp;
        ASSERT_EQ(build_cell_problem(p, &cp), 0);
        ASSERT_EQ(cp.table.n_cells, 3);
        EXPECT_DOUBLE_EQ(cp.input_total, 12.0 * scale);
        EXPECT_DOUBLE_EQ(cp.mass_scale, 6.0 / (12.0 * scale));
        // Sums of the weights of each cell, times n / total.
        const int cell_of_obs0 = cp.table.obs_cell[0], cell_of_obs2 = cp.table.obs_cell[2],
                  cell_of_obs3 = cp.table.obs_cell[3];
        EXPECT_NEAR(cp.X_init[cell_of_obs0], 3.0 * 0.5, 1e-15);
        EXPECT_NEAR(cp.X_init[cell_of_obs2], 3.0 * 0.5, 1e-15);
        EXPECT_NEAR(cp.X_init[cell_of_obs3], 6.0 * 0.5, 1e-15);
        EXPECT_EQ(cp.L[cell_of_obs3], 1.5);  // 0.5 x 3 observations
        EXPECT_EQ(cp.U[cell_of_obs3], INF);
        EXPECT_EQ(cp.n_cats_total, 4);
    }
}

TEST(CellProblem, CellsGivenByTheCallerCompleteLikeBuiltOnes) {
    problem_data d = three_cells({1, 2, 3, 1, 1, 4});
    calib_problem p = d.problem();
    p.min_weight = 0.25;
    p.max_weight = 3.0;
    cell_problem built;
    ASSERT_EQ(build_cell_problem(p, &built), 0);
    cell_problem given;
    given.table.n_cells = built.table.n_cells;
    given.table.n_per_cell = built.table.n_per_cell;
    given.table.total_weight = 12.0;
    given.X_init = cell_masses(built.table, d.weights.data());  // caller's units
    complete_cell_problem(p, &given);
    EXPECT_EQ(given.X_init, built.X_init);
    EXPECT_EQ(given.L, built.L);
    EXPECT_EQ(given.U, built.U);
    EXPECT_EQ(given.mass_scale, 0.5);
    EXPECT_EQ(given.n_cats_total, built.n_cats_total);
}

TEST(CellProblem, CategoryTotalPastTheIntRangeIsCappedAndRefused) {
    // 64 margins of 2^26 categories each sum to 2^32: the total saturates
    // and the column limit refuses it instead of wrapping to a small number.
    const int K = 64, n = 1 << 26;
    std::vector<int> cats(K, n);
    std::vector<int> codes(1, 0);
    std::vector<const int*> ids(K, codes.data());
    std::vector<double> w(1, 1.0);
    calib_problem p;
    p.n = 1;  // the table is built from one observation; only the counts matter
    p.K = K;
    p.weights = w.data();
    p.group_ids = ids.data();
    p.cat_counts = cats.data();
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    EXPECT_EQ(cp.n_cats_total, std::numeric_limits<int>::max());
    solver_outcome out;
    cell_setup setup;
    setup.cats_limit_total = cp.n_cats_total;
    EXPECT_EQ(check_cell_problem(p, cp, setup, &out), CALIB_INVALID);
    EXPECT_EQ(out.status, CALIB_INVALID);
    EXPECT_NE(std::string(out.message).find("exceeds limit 2048"), std::string::npos);
    // The same limit through the named switch, from prepare_cells.
    cell_problem cq;
    solver_outcome out2;
    cell_setup limited;
    limited.column_limit = true;
    EXPECT_EQ(prepare_cells(p, &cq, &out2, limited), CALIB_INVALID);
    EXPECT_STREQ(out2.message, out.message);
    EXPECT_EQ(prepare_cells(p, &cq, nullptr), 0);  // no limit asked for
}

TEST(CellProblem, TableThatCannotBeBuiltEndsWithItsMessage) {
    problem_data d = three_cells({1, 1, 1, 1, 1, 1});
    calib_problem p = d.problem();
    p.K = 0;
    cell_problem cp;
    solver_outcome out;
    EXPECT_EQ(prepare_cells(p, &cp, &out), CALIB_INVALID);
    EXPECT_EQ(out.status, CALIB_INVALID);
    EXPECT_STREQ(out.message, "build_cell_table failed");
}

TEST(CellProblem, CheckReportsItsStatusAndQuotesMassesInTheCallersUnits) {
    // Cell (0,0) holds -2 + 1 = -1 in the caller's units; the total is 9, so
    // the kit's masses are scaled by 6 / 9, but the message quotes -1.
    problem_data d = three_cells({-2, 1, 3, 1, 2, 4});
    calib_problem p = d.problem();
    p.max_weight = INF;
    cell_problem cp;
    solver_outcome out;
    EXPECT_EQ(prepare_cells(p, &cp, &out), CALIB_INVALID);
    EXPECT_EQ(out.status, CALIB_INVALID);
    EXPECT_STREQ(out.message,
                 "X_init[c=0]=-1 is negative \xe2\x80\x94 initial weights must be non-negative");

    // A lower box the total cannot hold: status 2 with the check's message.
    problem_data e = three_cells({1, 1, 1, 1, 1, 1});
    calib_problem q = e.problem();
    q.min_weight = 2.0;
    cell_problem cq;
    solver_outcome out2;
    EXPECT_EQ(prepare_cells(q, &cq, &out2), CALIB_INFEASIBLE);
    EXPECT_STREQ(out2.message, "sum(L_c)=12 > n=6: lower bounds exceed total target mass");

    // The widest homotopy level decides the upper check.
    calib_problem r = e.problem();
    r.max_weight = 0.5;
    cell_problem cr;
    ASSERT_EQ(build_cell_problem(r, &cr), 0);
    cell_setup narrow, widest;
    widest.use_check_max_weight = true;
    widest.check_max_weight = 2.0;
    EXPECT_EQ(check_cell_problem(r, cr, narrow, nullptr), CALIB_INFEASIBLE);
    EXPECT_EQ(check_cell_problem(r, cr, widest, nullptr), 0);
}

TEST(CellProblem, CheckPointsAreTheFirstEveryTenthAndTheLast) {
    std::vector<int> seen;
    for (int it = 1; it <= 25; ++it)
        if (is_check_point(it, 25)) seen.push_back(it);
    EXPECT_EQ(seen, (std::vector<int>{1, 10, 20, 25}));
    EXPECT_TRUE(is_check_point(1, 1));
}

TEST(CellProblem, DivergenceObjectiveSkipsEmptyCellsAndFloorsTheRatio) {
    const double x[] = {2.0, 1.0, 0.0, 1e-320};
    const double X0[] = {1.0, 2.0, 3.0, 1e300};
    // (1/4) (2 ln 2 + 1 ln 0.5 + 1e-320 ln 1e-300): the last ratio underflows.
    const double want = (2.0 * std::log(2.0) + std::log(0.5) + 1e-320 * std::log(1e-300)) / 4;
    EXPECT_NEAR(kl_objective(x, X0, 4, 4), want, 1e-15);
    const double big[] = {1e308, 1e308};
    const double tiny[] = {1e-308, 1e-308};
    EXPECT_EQ(kl_objective(big, tiny, 2, 1), 0.0);  // the sum overflows
}

TEST(CellProblem, ExpansionGivesEveryWeightItsCellsFactorAndRescalesToN) {
    problem_data d = three_cells({1, 2, 3, 1, 1, 4});
    calib_problem p = d.problem();
    p.max_weight = 1.5;  // counted only (bounds_mode 0)
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    std::vector<double> x(3);
    for (int c = 0; c < 3; ++c) x[c] = 2.0 * (c + 1);  // total 12: rescaled to 6
    const std::vector<double> w0 = d.weights;
    solver_outcome out;
    expand_to_weights(p, cp, x.data(), &out);
    std::vector<double> want(6);
    double total = 0.0;
    for (int i = 0; i < 6; ++i) {
        const int c = cp.table.obs_cell[i];
        want[i] = w0[i] * x[c] / cp.X_init[c];
        total += want[i];
    }
    int over = 0;
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(d.weights[i], want[i] * 6.0 / total, 1e-14) << i;
        over += d.weights[i] > 1.5 ? 1 : 0;
    }
    EXPECT_EQ(out.n_bounds_violated, over);
    EXPECT_EQ(out.n_bounds_clamped, 0);
}

TEST(CellProblem, ExpansionOfVanishingMassesStillSumsToN) {
    // Masses far below 1e-100 (a numerical breakdown): the weights are brought
    // into range first, so the rescaling to n still takes place.
    problem_data d = three_cells({1, 1, 1, 1, 1, 1});
    calib_problem p = d.problem();
    p.max_weight = INF;
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    const std::vector<double> x = {1e-200, 2e-200, 3e-200};
    std::vector<double> ratio = cell_ratios(cp, x.data());
    std::vector<double> w(6);
    expand_by_ratios(p, cp, ratio.data(), d.weights.data(), w.data(), nullptr);
    double total = 0.0;
    for (double v : w) total += v;
    EXPECT_NEAR(total, 6.0, 1e-12);
    EXPECT_EQ(d.weights, std::vector<double>(6, 1.0));  // the input stays
    // Relative sizes survive: the cell of three holds 3e-200 / 3 per weight.
    const int big = cp.table.obs_cell[3], small = cp.table.obs_cell[0];
    EXPECT_NEAR(w[3] / w[0], (x[big] / cp.X_init[big]) / (x[small] / cp.X_init[small]), 1e-12);
}

TEST(StatusWords, NameTheCodesOfTheLogLines) {
    EXPECT_STREQ(status_word(CALIB_CONVERGED), "converged");
    EXPECT_STREQ(status_word(CALIB_NOCONV), "max_iter exhausted (NOCONV)");
    EXPECT_STREQ(status_word(CALIB_INFEASIBLE), "infeasible");
    EXPECT_STREQ(status_word(CALIB_BUDGET_EXHAUSTED), "budget exhausted");
    EXPECT_STREQ(status_word(CALIB_STALLED), "stall");
    EXPECT_STREQ(status_word(CALIB_INVALID), "error");
}

}  // namespace
