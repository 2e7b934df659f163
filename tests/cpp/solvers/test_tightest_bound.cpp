// The tightest bounds on small problems whose answers are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "solvers/chebyshev/tightest_bound.h"

namespace {

// One margin of two categories over four equal cells, two in each category:
// the sample holds 1/2 in category 0, the target 0.6. Category 0's cells must
// carry 0.6 of the weight on 1/2 of the scale (ratio 1.2) and category 1's
// 0.4 (ratio 0.8): U* = 1.2, L* = 0.8, the narrowest box has ratio 1.5.
struct two_categories {
    std::vector<int> codes{0, 0, 1, 1};
    std::vector<double> shares{0.6, 0.4};
    std::vector<double> scale{0.25, 0.25, 0.25, 0.25};
    std::vector<const int*> code_ptr{codes.data()};
    std::vector<const double*> share_ptr{shares.data()};
    int count = 2;

    tlm::tightest_cells cells() const {
        tlm::tightest_cells c;
        c.M = 4;
        c.K = 1;
        c.codes = code_ptr.data();
        c.cat_counts = &count;
        c.shares = share_ptr.data();
        c.scale = scale.data();
        return c;
    }
};

TEST(TightestBound, ClosedFormOnTwoCategories) {
    const two_categories p;
    const double inf = std::numeric_limits<double>::infinity();
    const tlm::tightest_outcome up = tlm::tightest_bound(p.cells(), tlm::TIGHTEST_UPPER, 0.0, inf);
    ASSERT_EQ(up.status, tlm::TIGHTEST_FOUND) << up.message;
    EXPECT_NEAR(up.upper, 1.2, 1e-9);
    const tlm::tightest_outcome low = tlm::tightest_bound(p.cells(), tlm::TIGHTEST_LOWER, 0.0, inf);
    ASSERT_EQ(low.status, tlm::TIGHTEST_FOUND) << low.message;
    EXPECT_NEAR(low.lower, 0.8, 1e-9);
    const tlm::tightest_outcome both = tlm::tightest_bound(p.cells(), tlm::TIGHTEST_BOTH, 0.0, inf);
    ASSERT_EQ(both.status, tlm::TIGHTEST_FOUND) << both.message;
    EXPECT_NEAR(both.ratio, 1.5, 1e-9);
    EXPECT_NEAR(both.lower, 0.8, 1e-9);
    EXPECT_NEAR(both.upper, 1.2, 1e-9);
}

TEST(TightestBound, KeptBoundsAndInfeasibility) {
    const two_categories p;
    const double inf = std::numeric_limits<double>::infinity();
    // A lower bound that binds nothing keeps U* = 1.2; one above 0.8 leaves no weights.
    EXPECT_NEAR(tlm::tightest_bound(p.cells(), tlm::TIGHTEST_UPPER, 0.5, inf).upper, 1.2, 1e-9);
    EXPECT_EQ(tlm::tightest_bound(p.cells(), tlm::TIGHTEST_UPPER, 0.9, inf).status,
              tlm::TIGHTEST_INFEASIBLE);
    // An upper bound below 1.2 leaves no weights whatever the lower bound.
    EXPECT_EQ(tlm::tightest_bound(p.cells(), tlm::TIGHTEST_LOWER, 0.0, 1.1).status,
              tlm::TIGHTEST_INFEASIBLE);
    EXPECT_EQ(tlm::tightest_bound(p.cells(), tlm::TIGHTEST_UPPER, -1.0, inf).status,
              tlm::TIGHTEST_INVALID);
}

}  // namespace
