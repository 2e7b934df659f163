// ORIS end-of-level and end-of-run helpers: the scalar projection to total n,
// the clipping of a cell's weights with redistribution, and the
// persistent-infeasible report line.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "solvers/oris/oris_state.h"

using namespace tlm;

namespace {

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(OrisScalarProjection, BisectsToTheTotalInsideTheBounds) {
    const std::vector<double> X = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> L = {0.5, 0.5, 0.5, 0.5};
    const std::vector<double> U = {3.0, 3.0, 3.0, 3.0};
    std::vector<double> out(4);
    oris_scalar_projection(X.data(), L.data(), U.data(), 4, 9.0, out.data());
    EXPECT_NEAR(sum(out), 9.0, 1e-11);
    EXPECT_EQ(out[3], 3.0);  // the largest cell reaches its upper bound
    EXPECT_NEAR(out[1] / out[0], 2.0, 1e-12);
}

TEST(OrisScalarProjection, UpperBoundsBelowTheTotalLeavePositiveCellsAtTheirBounds) {
    const std::vector<double> X = {1e-3, 0.0, 5.0};
    const std::vector<double> L = {0.1, 0.2, 0.1};
    const std::vector<double> U = {1.0, 1.0, 1.0};
    std::vector<double> out(3);
    oris_scalar_projection(X.data(), L.data(), U.data(), 3, 10.0, out.data());
    EXPECT_EQ(out, (std::vector<double>{1.0, 0.2, 1.0}));
}

TEST(OrisScalarProjection, LowerBoundsAtOrAboveTheTotalGiveTheLowerBounds) {
    const std::vector<double> X = {4.0, 1.0};
    const std::vector<double> L = {2.0, 1.0};
    const std::vector<double> U = {5.0, 5.0};
    std::vector<double> out(2);
    oris_scalar_projection(X.data(), L.data(), U.data(), 2, 3.0, out.data());
    EXPECT_EQ(out, L);
}

TEST(OrisBoundRedistribution, CellOfThreeClampsBothEndsAndKeepsItsMass) {
    // Ten observations: a cell holding (0.5, 3.0, 6.0) and seven of 0.5 / 7
    // in a second cell, so that the weights already sum to n.
    cell_table table;
    table.n_cells = 2;
    table.obs_cell = {0, 1, 0, 1, 1, 0, 1, 1, 1, 1};
    table.n_per_cell = {3, 7};
    calib_problem p;
    p.n = 10;
    p.K = 1;
    p.min_weight = 1.0;
    p.max_weight = 4.0;
    p.bounds_mode = 2;
    std::vector<double> w(10, 0.5 / 7);
    w[0] = 0.5;
    w[2] = 3.0;
    w[5] = 6.0;
    // First pass: 0.5 -> 1 and 6 -> 4, balance 1.5 onto the free 3.0 -> 4.5;
    // second pass: 4.5 -> 4 with no free weight left, which would lose 0.5 of
    // the cell's 9.5. The cell is then fitted as a whole: clip(a w) with
    // a = 3 gives (1.5, 4, 4), the cell's mass kept inside its box [3, 12].
    const bound_counts counts = apply_weight_bounds(w.data(), 10, p, table);
    EXPECT_NEAR(w[0], 1.5, 1e-12);
    EXPECT_NEAR(w[2], 4.0, 1e-15);
    EXPECT_NEAR(w[5], 4.0, 1e-15);
    EXPECT_NEAR(w[0] + w[2] + w[5], 9.5, 1e-12);
    EXPECT_EQ(counts.n_bounds_clamped, 3 + 7);
}

TEST(OrisInfeasibleLine, ListsMarginsAndCategoriesFromOne) {
    EXPECT_EQ(oris_infeasible_line({{0, 2}, {1, 0}}),
              "ORIS persistent infeasible cells: margin=1 cat=3, margin=2 cat=1");
}

TEST(OrisInfeasibleLine, StopsAppendingOnceTheLineIsPast223Characters) {
    std::vector<std::pair<int, int>> many;
    for (int j = 0; j < 40; ++j) many.emplace_back(0, j);
    const std::string line = oris_infeasible_line(many);
    // Entries are appended while the line is at most 223 characters long.
    std::string expected = "ORIS persistent infeasible cells: ";
    for (int j = 0; expected.size() <= 223; ++j)
        expected += "margin=1 cat=" + std::to_string(j + 1) + ", ";
    EXPECT_EQ(line, expected);
    EXPECT_LE(line.size(), 255u);
    EXPECT_GT(line.size(), 223u);
}

}  // namespace
