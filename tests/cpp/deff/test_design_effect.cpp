// design_effect through the native API: a hand-worked regression, the limit of
// the normal matrix, and the failures that only a native caller can reach.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/linalg.h"
#include "deff/design_effect.h"

using namespace tlm;

namespace {

// Owns the arrays behind one deff_inputs record.
struct deff_data {
    std::vector<double> weights;
    std::vector<double> outcome;  // empty: no outcome
    std::vector<int> codes;       // n x K, row-major
    std::vector<int> counts;
    int K = 0;
    bool with_codes = true, with_counts = true;

    deff_inputs inputs() const {
        deff_inputs in;
        in.n = static_cast<int>(weights.size());
        in.weights = weights.data();
        in.outcome = outcome.empty() ? nullptr : outcome.data();
        in.K = K;
        in.data_codes = with_codes ? codes.data() : nullptr;
        in.cat_counts = with_counts ? counts.data() : nullptr;
        return in;
    }
};

// Two groups of two with means 1.5 and 4: residual variance 0.625 against an
// outcome variance of 2.1875, so deff_H = 2/7 with equal weights.
deff_data two_groups() {
    deff_data d;
    d.weights = {1.0, 1.0, 1.0, 1.0};
    d.outcome = {1.0, 2.0, 3.0, 5.0};
    d.codes = {0, 0, 1, 1};
    d.counts = {2};
    d.K = 1;
    return d;
}

// One margin with one observation per category and one spare, so that the
// margin has `columns` dummy columns.
deff_data one_margin_with_columns(int columns) {
    deff_data d;
    const int n = columns + 2;
    for (int i = 0; i < n; ++i) {
        d.weights.push_back(1.0 + 0.25 * (i % 3));
        d.outcome.push_back(std::sin(0.7 * i));
        d.codes.push_back(i < columns + 1 ? i : 0);
    }
    d.counts = {columns + 1};
    d.K = 1;
    return d;
}

}  // namespace

TEST(DesignEffect, HandWorkedRegression) {
    const deff_data d = two_groups();
    deff_result r;
    ASSERT_EQ(design_effect(d.inputs(), &r), DEFF_OK) << r.message;
    EXPECT_DOUBLE_EQ(r.deff_K, 1.0);
    EXPECT_NEAR(r.deff_H, 2.0 / 7.0, 1e-12);
    EXPECT_EQ(r.rank_def, 0);
    EXPECT_STREQ(r.message, "");
}

TEST(DesignEffect, KishOnlyWithoutOutcome) {
    deff_data d = two_groups();
    d.weights = {1.0, 3.0, 2.0, 2.0};
    d.outcome.clear();
    deff_result r;
    ASSERT_EQ(design_effect(d.inputs(), &r), DEFF_OK);
    EXPECT_DOUBLE_EQ(r.deff_K, 4.0 * 18.0 / 64.0);
    EXPECT_TRUE(std::isnan(r.deff_H));
}

// The largest order the factorisation accepts still gives a figure; one more
// column falls back to Kish.
TEST(DesignEffect, DenseOrderLimit) {
    for (const int columns : {MAX_DENSE_ORDER, MAX_DENSE_ORDER + 1}) {
        const deff_data d = one_margin_with_columns(columns);
        deff_result r;
        ASSERT_EQ(design_effect(d.inputs(), &r), DEFF_OK) << r.message;
        if (columns <= MAX_DENSE_ORDER) {
            EXPECT_EQ(r.rank_def, 0);
            EXPECT_LT(r.deff_H, r.deff_K);
        } else {
            EXPECT_EQ(r.rank_def, 1);
            EXPECT_EQ(r.deff_H, r.deff_K);
            EXPECT_STREQ(r.message, "calibration margins rank-deficient; deff_H=deff_K");
        }
    }
}

struct native_failure {
    const char* name;
    std::function<void(deff_data&)> mutate;
    std::string message;
};

class NativeFailure : public ::testing::TestWithParam<native_failure> {};

TEST_P(NativeFailure, ReportsTextAndLeavesInitialValues) {
    deff_data d = two_groups();
    GetParam().mutate(d);
    deff_result r;
    ASSERT_EQ(design_effect(d.inputs(), &r), DEFF_INVALID);
    EXPECT_EQ(std::string(r.message), "design_effect: " + GetParam().message);
    EXPECT_TRUE(std::isnan(r.deff_K));
    EXPECT_TRUE(std::isnan(r.deff_H));
    EXPECT_EQ(r.rank_def, 0);
}

INSTANTIATE_TEST_SUITE_P(
    DesignEffect, NativeFailure,
    ::testing::Values(
        native_failure{"NoObservations", [](deff_data& d) { d.weights.clear(); }, "n must be >= 1"},
        native_failure{"MissingCodes", [](deff_data& d) { d.with_codes = false; },
                       "K=1 requires non-null data_codes + cat_counts"},
        native_failure{"MissingCounts", [](deff_data& d) { d.with_counts = false; },
                       "K=1 requires non-null data_codes + cat_counts"},
        native_failure{"NegativeKWithArrays", [](deff_data& d) { d.K = -3; },
                       "K=-3 requires non-null data_codes + cat_counts"},
        native_failure{"LaterOutcomeError",
                       [](deff_data& d) {
                           d.codes[0] = 7;  // a bad code before a bad outcome value
                           d.outcome[3] = std::nan("");
                       },
                       "outcome[3] not finite"},
        // 2148 margins of 10^6 categories: more dummy columns than an int
        // holds. The codes are never read before this check.
        native_failure{"TooManyColumns",
                       [](deff_data& d) {
                           d.weights.assign(1000000, 1.0);
                           d.outcome.assign(1000000, 0.5);
                           d.K = 2148;
                           d.counts.assign(2148, 1000000);
                       },
                       "total residual dof p=2147997852 exceeds INT_MAX: too many margins for "
                       "platform"}),
    [](const ::testing::TestParamInfo<native_failure>& info) { return info.param.name; });
