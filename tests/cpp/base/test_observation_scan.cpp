// The fused pass over the observations: the cells of build_cell_table with
// the masses cell_masses sums, and, when inputs are at fault, the first
// failure the ordered checks report on their own.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cell_table.h"
#include "base/observation_scan.h"
#include "entry/entry_steps.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Random codes with some missing values (-1) in every margin.
problem_data with_missing(int n, const std::vector<int>& cats, unsigned seed) {
    problem_data d = tlm_test::random_problem(n, cats, seed);
    std::mt19937 rng(seed + 1);
    for (auto& codes : d.codes)
        for (auto& c : codes)
            if (rng() % 11 == 0) c = -1;
    return d;
}

}  // namespace

TEST(ObservationScan, SameCellsAndMassesAsTheTableBuild) {
    struct shape {
        const char* name;
        std::vector<int> cats;
        bool missing;
        bool wide = false;  // too many combinations for a dense key
    };
    const std::vector<shape> shapes = {
        {"packed key, margin order reversed", {2, 4, 5, 6, 10}, false},
        {"packed key with missing codes", {3, 7, 2}, true},
        {"one margin", {9}, true},
        {"nine margins: lexicographic, margin 0 first", {2, 3, 2, 2, 3, 2, 2, 2, 3}, true},
        {"bit fields too wide: mixed radix", {65, 65, 4}, false},
        {"codes too many for a dense key", std::vector<int>(16, 300), true, true},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        problem_data d =
            s.missing ? with_missing(5000, s.cats, 3) : tlm_test::random_problem(5000, s.cats, 3);
        d.bind();
        cell_table built, scanned;
        ASSERT_EQ(build_cell_table(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                   d.weights.data(), &built),
                  0);
        observation_scan scan;
        ASSERT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                      d.weights.data(), &scanned, &scan));
        EXPECT_TRUE(scan.clean);
        EXPECT_EQ(scanned.n_cells, built.n_cells);
        EXPECT_EQ(scanned.obs_cell, built.obs_cell);
        EXPECT_EQ(scanned.n_per_cell, built.n_per_cell);
        ASSERT_EQ(scanned.cell_codes.size(), built.cell_codes.size());
        for (std::size_t k = 0; k < built.cell_codes.size(); ++k) {
            EXPECT_EQ(scanned.cell_codes[k].width, built.cell_codes[k].width);
            EXPECT_EQ(scanned.cell_codes[k].to_vector(), built.cell_codes[k].to_vector());
        }
        EXPECT_EQ(scanned.total_weight, built.total_weight);
        EXPECT_EQ(scanned.cell_ratio, built.cell_ratio);
        if (s.wide) {
            EXPECT_TRUE(scan.masses.empty());  // left to the solvers
            continue;
        }
        const std::vector<double> masses = cell_masses(built, d.weights.data());
        ASSERT_EQ(scan.masses.size(), masses.size());
        EXPECT_EQ(std::memcmp(scan.masses.data(), masses.data(), masses.size() * sizeof(double)),
                  0);
    }
}

TEST(ObservationScan, DeclinesFaultsWithDenseAndWideKeys) {
    // Two margins numbered densely; sixteen margins of 300 categories, whose
    // combinations no dense numbering holds.
    for (const std::vector<int>& cats : {std::vector<int>{3, 4}, std::vector<int>(16, 300)}) {
        SCOPED_TRACE(cats.size());
        problem_data d = tlm_test::random_problem(5000, cats, 5);
        d.bind();
        cell_table t;
        observation_scan scan;
        const int past = cats[1];
        for (int at : {17, 4999}) {
            d.codes[1][static_cast<std::size_t>(at)] = past;  // one past the last category
            EXPECT_FALSE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                           d.weights.data(), &t, &scan));
            d.codes[1][static_cast<std::size_t>(at)] = -2;
            EXPECT_FALSE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                           d.weights.data(), &t, &scan));
            d.codes[1][static_cast<std::size_t>(at)] = -1;
        }
        EXPECT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                      d.weights.data(), &t, &scan));
        for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 1e-310}) {
            d.weights[4321] = bad;
            EXPECT_FALSE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                           d.weights.data(), &t, &scan));
        }
        d.weights[4321] = -1e301;  // finite: passes, and the checks learn it is too large
        EXPECT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                      d.weights.data(), &t, &scan));
        EXPECT_GT(scan.largest, 1e300);
    }
}

// The entry reads the observations once; whatever is at fault, and however
// many faults there are, it reports what the ordered checks report alone.
TEST(ObservationScan, EntryReportsTheOrderedChecksFirstFailure) {
    struct fault {
        const char* name;
        void (*apply)(problem_data&, calib_params&);
    };
    const std::vector<fault> faults = {
        {"code too large", [](problem_data& d, calib_params&) { d.codes[2][50] = 5; }},
        {"code below -1", [](problem_data& d, calib_params&) { d.codes[0][3] = -7; }},
        {"NaN weight", [](problem_data& d, calib_params&) { d.weights[8] = NAN; }},
        {"infinite weight", [](problem_data& d, calib_params&) { d.weights[0] = INFINITY; }},
        {"weight beyond 1e300", [](problem_data& d, calib_params&) { d.weights[1] = 2e300; }},
        {"weights summing to zero",
         [](problem_data& d, calib_params&) {
             for (auto& w : d.weights) w = 0.0;
         }},
        {"targets off 1", [](problem_data& d, calib_params&) { d.targets[1][0] += 0.1; }},
        {"empty category with a target",
         [](problem_data& d, calib_params&) {
             for (auto& c : d.codes[1])
                 if (c == 2) c = 1;
         }},
        {"bad metric", [](problem_data&, calib_params& p) { p.metric = 9; }},
        {"code and targets",
         [](problem_data& d, calib_params&) {
             d.codes[2][50] = 5;
             d.targets[0][0] += 0.1;
         }},
        {"NaN weight and code",
         [](problem_data& d, calib_params&) {
             d.codes[0][1] = 9;
             d.weights[300] = NAN;
         }},
        {"code and empty category",
         [](problem_data& d, calib_params&) {
             for (auto& c : d.codes[1])
                 if (c == 2) c = 1;
             d.codes[2][70] = -3;
         }},
        {"subnormal weight and bad rule",
         [](problem_data& d, calib_params& p) {
             d.weights[5] = 1e-310;
             p.rule = 7;
         }},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        problem_data d = tlm_test::random_problem(500, {2, 3, 4}, 9);
        calib_params params;
        f.apply(d, params);
        d.bind();
        char expected[MESSAGE_SIZE] = {0};
        const int expected_status =
            validate_inputs(d.n, d.K(), d.weights.data(), d.code_ptrs.data(), d.cat_counts.data(),
                            d.target_ptrs.data(), params, expected);
        ASSERT_NE(expected_status, 0);
        const std::vector<double> before = d.weights;
        calib_result result;
        EXPECT_EQ(d.calibrate(&params, &result), expected_status);
        EXPECT_EQ(result.status, expected_status);
        EXPECT_EQ(std::string(result.message), std::string(expected));
        EXPECT_EQ(std::memcmp(before.data(), d.weights.data(), before.size() * sizeof(double)), 0);
    }
}
