// The fused pass over the observations: the cells of build_cell_table with
// the masses cell_masses sums, and the faults it declines to judge.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cell_table.h"
#include "base/observation_scan.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;
using tlm_test::same_bits;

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

// The cell numbers of a table as ints, whichever width it keeps them in.
std::vector<int> cells_of(const cell_table& t) {
    return with_observation_cells(
        t, [&](const auto* cell) { return std::vector<int>(cell, cell + observation_count(t)); });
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
        EXPECT_EQ(cells_of(scanned), cells_of(built));
        EXPECT_EQ(scanned.n_per_cell, built.n_per_cell);
        ASSERT_EQ(scanned.cell_codes.size(), built.cell_codes.size());
        for (std::size_t k = 0; k < built.cell_codes.size(); ++k) {
            EXPECT_EQ(scanned.cell_codes[k].width, built.cell_codes[k].width);
            EXPECT_EQ(scanned.cell_codes[k].to_vector(), built.cell_codes[k].to_vector());
        }
        // The scan adds the weights in four running sums per block.
        EXPECT_NEAR(scanned.total_weight, built.total_weight, 1e-13 * built.total_weight);
        EXPECT_EQ(scanned.cell_ratio, built.cell_ratio);
        if (s.wide) {
            EXPECT_TRUE(scan.masses.empty());  // left to the solvers
            continue;
        }
        const std::vector<double> masses = cell_masses(built, d.weights.data());
        ASSERT_EQ(scan.masses.size(), masses.size());
        EXPECT_TRUE(same_bits(scan.masses, masses));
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

// Several blocks of rows on several threads: the same table and the same bits
// at every thread count, masses and total agreeing with plain sums to
// rounding, and a fault anywhere (a block's first row, the middle of a later
// block, the last row of a tail shorter than the unrolled step) declined at
// every count. Margins of 3 and 7 categories take the missing code as their
// field's own largest digit, those of 2, 4 and 8 as a digit past it (16,384
// keys: two-byte cell numbers); 301 x 241 keys in mixed radix take four.
TEST(ObservationScan, SameTableAtEveryThreadCount) {
    struct shape {
        std::vector<int> cats;
        int n;
        bool two_bytes;
    };
    for (const shape& sh :
         {shape{{3, 4, 7, 8, 2}, 200003, true}, shape{{300, 240}, 300001, false}}) {
        SCOPED_TRACE(sh.cats.size());
        problem_data d = with_missing(sh.n, sh.cats, 9);
        d.bind();
        cell_table one;
        observation_scan scan_one;
        ASSERT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                      d.weights.data(), &one, &scan_one, nullptr, nullptr, 1));
        cell_table built;
        ASSERT_EQ(build_cell_table(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                   d.weights.data(), &built),
                  0);
        EXPECT_EQ(!one.obs_cell16.empty(), sh.two_bytes);
        EXPECT_EQ(cells_of(one), cells_of(built));
        const std::vector<double> masses = cell_masses(built, d.weights.data());
        ASSERT_EQ(scan_one.masses.size(), masses.size());
        double plain = 0.0;
        for (double w : d.weights) plain += w;
        EXPECT_NEAR(scan_one.total, plain, 1e-12 * plain);
        for (std::size_t c = 0; c < masses.size(); ++c)
            EXPECT_NEAR(scan_one.masses[c], masses[c], 1e-12 * masses[c]);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            cell_table t;
            observation_scan scan;
            ASSERT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                          d.weights.data(), &t, &scan, nullptr, nullptr, threads));
            EXPECT_EQ(cells_of(t), cells_of(one));
            EXPECT_EQ(t.n_per_cell, one.n_per_cell);
            EXPECT_EQ(std::memcmp(&scan.total, &scan_one.total, sizeof(double)), 0);
            ASSERT_EQ(scan.masses.size(), scan_one.masses.size());
            EXPECT_TRUE(same_bits(scan.masses, scan_one.masses));
        }
        for (int at : {131072, 150001, sh.n - 1}) {
            for (int threads : {1, 8}) {
                SCOPED_TRACE(at);
                cell_table t;
                observation_scan scan;
                d.codes[1][static_cast<std::size_t>(at)] =
                    sh.cats[1];  // one past the last category
                EXPECT_FALSE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                               d.weights.data(), &t, &scan, nullptr, nullptr,
                                               threads));
                d.codes[1][static_cast<std::size_t>(at)] = -1;
                const double kept = d.weights[static_cast<std::size_t>(at)];
                d.weights[static_cast<std::size_t>(at)] = std::numeric_limits<double>::quiet_NaN();
                EXPECT_FALSE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                               d.weights.data(), &t, &scan, nullptr, nullptr,
                                               threads));
                d.weights[static_cast<std::size_t>(at)] = kept;
            }
        }
    }
}

// Codes of one or two bytes: the same table, masses and total, bit for bit,
// as from the same codes in ints; the dense folds (bit fields, mixed radix)
// read them without widening them, codes too many for a dense key take the
// widened copies; a code out of range in a narrow array is declined.
TEST(ObservationScan, NarrowCodesGiveTheSameTable) {
    struct shape {
        const char* name;
        std::vector<int> cats;
        bool dense;
    };
    const std::vector<shape> shapes = {
        {"bit fields", {3, 4, 7, 8, 2}, true},
        {"mixed radix", {65, 65, 4}, true},
        {"too many for a dense key", std::vector<int>(16, 120), false},
    };
    for (const shape& s : shapes) {
        problem_data d = with_missing(140001, s.cats, 21);
        d.bind();
        cell_table wide_table;
        observation_scan wide_scan;
        ASSERT_TRUE(scan_observations(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(),
                                      d.weights.data(), &wide_table, &wide_scan, nullptr, nullptr,
                                      3));
        for (int bytes : {1, 2}) {
            SCOPED_TRACE(std::string(s.name) + ", bytes " + std::to_string(bytes));
            std::vector<std::vector<std::int8_t>> c8(d.codes.size());
            std::vector<std::vector<std::int16_t>> c16(d.codes.size());
            std::vector<const void*> columns;
            for (std::size_t k = 0; k < d.codes.size(); ++k) {
                c8[k].assign(d.codes[k].begin(), d.codes[k].end());
                c16[k].assign(d.codes[k].begin(), d.codes[k].end());
                columns.push_back(bytes == 1 ? static_cast<const void*>(c8[k].data())
                                             : static_cast<const void*>(c16[k].data()));
            }
            widened_codes widened(d.n, d.K(), columns.data(), bytes);
            const code_view view(columns.data(), bytes, &widened);
            cell_table t;
            observation_scan scan;
            ASSERT_TRUE(scan_observations(d.n, d.K(), view, d.cat_counts.data(), d.weights.data(),
                                          &t, &scan, nullptr, nullptr, 3));
            EXPECT_EQ(widened.made(), !s.dense);
            EXPECT_EQ(cells_of(t), cells_of(wide_table));
            EXPECT_EQ(t.n_per_cell, wide_table.n_per_cell);
            EXPECT_EQ(std::memcmp(&scan.total, &wide_scan.total, sizeof(double)), 0);
            ASSERT_EQ(scan.masses.size(), wide_scan.masses.size());
            EXPECT_TRUE(same_bits(scan.masses, wide_scan.masses));
            // A code past the last category, then below -1, in the last block.
            for (int bad : {s.cats[1], -2}) {
                c8[1][static_cast<std::size_t>(d.n - 3)] = static_cast<std::int8_t>(bad);
                c16[1][static_cast<std::size_t>(d.n - 3)] = static_cast<std::int16_t>(bad);
                widened_codes again(d.n, d.K(), columns.data(), bytes);
                EXPECT_FALSE(scan_observations(d.n, d.K(), code_view(columns.data(), bytes, &again),
                                               d.cat_counts.data(), d.weights.data(), &t, &scan,
                                               nullptr, nullptr, 3))
                    << bad;
            }
        }
    }
}
