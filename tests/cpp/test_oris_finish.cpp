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

// One factor t scales the four cells, each product held within its bounds, until the total is 9.
// Here t = 1 does it: 1 + 2 + 3 + min(4, 3) = 9.
TEST(OrisScalarProjection, BisectsToTheTotalInsideTheBounds) {
    const std::vector<double> X = {1.0, 2.0, 3.0, 4.0};
    const std::vector<double> L = {0.5, 0.5, 0.5, 0.5};
    const std::vector<double> U = {3.0, 3.0, 3.0, 3.0};
    std::vector<double> out(4);
    oris_scalar_projection(X.data(), L.data(), U.data(), 4, 9.0, out.data());
    EXPECT_NEAR(sum(out), 9.0, 1e-11);
    EXPECT_EQ(out[3], 3.0);  // the largest cell reaches its upper bound
    // The first two cells end strictly between their bounds, so they must keep the 2 to 1 ratio
    // they had in X.
    EXPECT_NEAR(out[1] / out[0], 2.0, 1e-12);
}

// The upper bounds add up to 3, so 10 is out of reach. The zero cell stays at its lower bound 0.2,
// since no factor can lift it.
TEST(OrisScalarProjection, UpperBoundsBelowTheTotalLeavePositiveCellsAtTheirBounds) {
    const std::vector<double> X = {1e-3, 0.0, 5.0};
    const std::vector<double> L = {0.1, 0.2, 0.1};
    const std::vector<double> U = {1.0, 1.0, 1.0};
    std::vector<double> out(3);
    oris_scalar_projection(X.data(), L.data(), U.data(), 3, 10.0, out.data());
    EXPECT_EQ(out, (std::vector<double>{1.0, 0.2, 1.0}));
}

// The lower bounds already add up to 3, the requested total, so there is nothing left to scale.
TEST(OrisScalarProjection, LowerBoundsAtOrAboveTheTotalGiveTheLowerBounds) {
    const std::vector<double> X = {4.0, 1.0};
    const std::vector<double> L = {2.0, 1.0};
    const std::vector<double> U = {5.0, 5.0};
    std::vector<double> out(2);
    oris_scalar_projection(X.data(), L.data(), U.data(), 2, 3.0, out.data());
    EXPECT_EQ(out, L);
}

struct clip_case {
    const char* name;
    std::vector<double> w;
    double lo, hi;
    std::vector<double> expected;
    // Clamps are summed over the passes: "both_bounds" makes two in its first pass and one in its
    // second.
    int clamps;
};

class OrisClipCell : public ::testing::TestWithParam<clip_case> {};

TEST_P(OrisClipCell, ClampsAndRedistributes) {
    const clip_case& c = GetParam();
    // The clipping works in place and the test parameter is const, so it runs on a copy.
    std::vector<double> w = c.w;
    std::vector<int> idx(w.size());
    std::iota(idx.begin(), idx.end(), 0);
    const int clamps = oris_clip_cell(w.data(), idx.data(), static_cast<int>(w.size()), c.lo, c.hi, 50);
    EXPECT_EQ(clamps, c.clamps);
    ASSERT_EQ(w.size(), c.expected.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.expected[i], 1e-14) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrisClipCell,
    ::testing::Values(
        // first pass: 0.5 -> 1 and 6 -> 4, balance 1.5 onto the free 3.0 -> 4.5;
        // second pass: 4.5 -> 4, no free weight left
        clip_case{"both_bounds", {0.5, 3.0, 6.0}, 1.0, 4.0, {1.0, 4.0, 4.0}, 3},
        clip_case{"upper_only", {2.0, 0.5, 0.5}, 0.0, 1.5, {1.5, 0.75, 0.75}, 1},
        clip_case{"no_room", {1.0, 1.0, 1.0}, 0.0, 0.9, {0.9, 0.9, 0.9}, 3},
        clip_case{"on_bounds_are_not_free", {1.0, 4.0, 2.0}, 1.0, 4.0, {1.0, 4.0, 2.0}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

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
    // The 34-character heading and nine 16-character entries make 178; three 17-character entries
    // then give 195, 212 and 229, so the line ends after category 12 and keeps its trailing
    // separator.
    for (int j = 0; expected.size() <= 223; ++j)
        expected += "margin=1 cat=" + std::to_string(j + 1) + ", ";
    EXPECT_EQ(line, expected);
    EXPECT_LE(line.size(), 255u);
    EXPECT_GT(line.size(), 223u);
}

}  // namespace
