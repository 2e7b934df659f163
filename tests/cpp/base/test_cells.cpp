// Cell table, category lists, cell-bound feasibility, weight bounds and the
// distinct-cell count.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <set>

#include "base/cell_table.h"
#include "base/metrics.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// The check inside is EXPECT, not ASSERT, because gtest's fatal assertions only compile in
// functions that return void. A build that fails is therefore recorded, but the caller still goes
// on with whatever t holds.
cell_table table_of(problem_data& d) {
    d.bind();
    cell_table t;
    EXPECT_EQ(
        build_cell_table(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &t),
        0);
    return t;
}

// The observations are the tuples (1,0), (0,1), (1,0). Read with margin 1 as the leading digit
// they become 01, 10, 01, so the tuple (1,0) is cell 0 and owns observations 0 and 2. With margin
// 0 leading, the two cells would change places and obs_cell would read 1, 0, 1. The cell ratio is
// cells over observations, 2 / 3.
TEST(CellTable, PackedKeysOrderByLastMarginFirst) {
    problem_data d;
    d.n = 3;
    d.weights = {1, 2, 3};
    d.codes = {{1, 0, 1}, {0, 1, 0}};
    d.cat_counts = {2, 2};
    const cell_table t = table_of(d);
    ASSERT_EQ(t.n_cells, 2);
    EXPECT_EQ(t.cell_codes[0].to_vector(), (std::vector<int>{1, 0}));
    EXPECT_EQ(t.cell_codes[1].to_vector(), (std::vector<int>{0, 1}));
    EXPECT_EQ(t.n_per_cell, (std::vector<int>{2, 1}));
    EXPECT_EQ(std::vector<int>(t.obs_cell.begin(), t.obs_cell.end()), (std::vector<int>{0, 1, 0}));
    EXPECT_DOUBLE_EQ(t.total_weight, 6.0);
    EXPECT_DOUBLE_EQ(t.cell_ratio, 2.0 / 3.0);
}

// Only margins 0 and 8 differ between the two observations, and they differ in opposite
// directions, so the result reveals which margin leads. With the last margin leading, as with few
// margins, observation 0 would come first and obs_cell would be 0, 1.
TEST(CellTable, NineMarginsOrderByMarginZeroFirst) {
    problem_data d;
    d.n = 2;
    d.weights = {1, 1};
    d.codes.assign(9, {0, 0});
    d.cat_counts.assign(9, 2);
    d.codes[0] = {1, 0};
    d.codes[8] = {0, 1};
    const cell_table t = table_of(d);
    ASSERT_EQ(t.n_cells, 2);
    // (0, ..., 1) sorts before (1, ..., 0) when margin 0 is most significant.
    EXPECT_EQ(std::vector<int>(t.obs_cell.begin(), t.obs_cell.end()), (std::vector<int>{1, 0}));
    EXPECT_EQ(t.cell_codes[0].to_vector(), (std::vector<int>{0, 1}));
}

// Observation 0 lacks margin 0, so its code is stored as 2, one past the last real category, and
// it sorts behind code 0 into cell 1. That cell is left out of every list of margin 0 but still
// appears in the list of margin 1, where its code is known.
TEST(CellTable, MissingCodeIsACategoryOfItsOwnButInNoList) {
    problem_data d;
    d.n = 3;
    d.weights = {1, 1, 1};
    d.codes = {{-1, 0, 0}, {0, 0, 0}};
    d.cat_counts = {2, 1};
    const cell_table t = table_of(d);
    ASSERT_EQ(t.n_cells, 2);
    // missing stored as cat_counts[0]
    EXPECT_EQ(t.cell_codes[0].to_vector(), (std::vector<int>{0, 2}));
    const category_lists lists = build_category_lists(t, 2, d.cat_counts.data());
    EXPECT_EQ(lists[0][0], (std::vector<int>{0}));
    EXPECT_TRUE(lists[0][1].empty());
    EXPECT_EQ(lists[1][0], (std::vector<int>{0, 1}));
}

// Every grouping path (dense key, several dense folds, hashed folds) must give
// exactly the order of a plain sort of the code tuples.
TEST(CellTable, MatchesASortOfTheCodeTuplesOnEveryGroupingPath) {
    const std::vector<std::vector<int>> shapes = {
        {2, 4, 5, 6, 10},             // one dense key
        {3, 7, 900, 1000},            // too wide for one key
        {2, 2, 2, 2, 2, 2, 2, 2, 2},  // lexicographic, nine margins
        {5000, 5000, 3},              // hashed folds
        {3, 8, 12, 5, 10, 4, 9, 11, 6, 7, 3, 8, 12, 5, 10, 4, 9, 11, 6, 7},  // one 64-bit radix key
        std::vector<int>(64, 2),  // 64 margins: radix keys of several words
        {12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 2, 2},
    };
    // Each shape runs the same comparison against a reference built here with std::set, so a
    // grouping path is tested only through its result: cell count, cell order and membership of
    // each observation.
    for (const auto& cats : shapes) {
        problem_data d = tlm_test::random_problem(20000, cats, 7);
        std::mt19937 rng(3);
        // About one code in 17 becomes missing, so the extra slot of each margin takes part in the
        // grouping. This has to happen before table_of, which builds the table from these codes.
        for (auto& c : d.codes)
            for (auto& v : c)
                if (rng() % 17 == 0) v = -1;
        const cell_table t = table_of(d);
        const int K = d.K();
        // Up to eight margins the last margin is the most significant one, beyond that margin 0
        // is. The reference has to follow the same switch, or the cell numbers would differ even
        // where the grouping is right.
        const bool packed = K <= 8;
        // Builds the sort key of one observation, most significant margin first, so that the
        // lexicographic order of vectors equals the expected cell order. A missing code is
        // replaced by the category count and thus sorts after all real codes of its margin.
        auto tuple_of = [&](int i) {
            std::vector<int> key;
            for (int m = 0; m < K; ++m) {
                const int k = packed ? K - 1 - m : m;
                const int c = d.codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
                key.push_back(c < 0 ? d.cat_counts[static_cast<std::size_t>(k)] : c);
            }
            return key;
        };
        // The set drops duplicate tuples and keeps them ascending, so a tuple's position in the
        // sorted copy is the cell number the table should have given it.
        std::set<std::vector<int>> distinct;
        for (int i = 0; i < d.n; ++i) distinct.insert(tuple_of(i));
        ASSERT_EQ(t.n_cells, static_cast<int>(distinct.size()));
        std::vector<std::vector<int>> sorted(distinct.begin(), distinct.end());
        for (int i = 0; i < d.n; ++i)
            ASSERT_EQ(sorted[static_cast<std::size_t>(t.obs_cell[static_cast<std::size_t>(i)])],
                      tuple_of(i));
        EXPECT_EQ(std::accumulate(t.n_per_cell.begin(), t.n_per_cell.end(), 0), d.n);
        // The distinct count is compared only up to eight margins, because with more it is derived
        // from the product of the category counts. Nine margins of two categories give at most 512
        // there, while missing codes allow up to 3^9 different tuples.
        if (K <= 8) {
            EXPECT_EQ(count_distinct_cells(d.n, K, d.code_ptrs.data(), d.cat_counts.data()),
                      t.n_cells);
        }
    }
}

TEST(CellTable, RejectsBadShapes) {
    problem_data d = tlm_test::random_problem(10, {2}, 1);
    d.bind();
    cell_table t;
    // A marker value: after the three refused calls it must still be 99, which shows that a
    // refused build leaves the cell count of the caller's table alone. The calls have no margins,
    // no observations, and 65 margins, one more than the 64 that an earlier test builds.
    t.n_cells = 99;
    EXPECT_EQ(
        build_cell_table(10, 0, d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &t), -1);
    EXPECT_EQ(build_cell_table(0, 1, d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &t),
              -1);
    EXPECT_EQ(
        build_cell_table(10, 65, d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &t),
        -1);
    EXPECT_EQ(t.n_cells, 99);
}

// The codes are null, so with nine margins the count must come from the category counts alone: 2^9
// = 512 for 1000 observations, capped at the number of observations when there are only 500.
// Without observations the answer is 0, again without reading a code.
TEST(DistinctCells, ManyMarginsUseTheProductOfCategoryCounts) {
    std::vector<int> cats(9, 2);
    EXPECT_EQ(count_distinct_cells(1000, 9, nullptr, cats.data()), 512);
    EXPECT_EQ(count_distinct_cells(500, 9, nullptr, cats.data()), 500);
    EXPECT_EQ(count_distinct_cells(0, 2, nullptr, cats.data()), 0);
}

// ------------------------------------------------------------------ bounds

struct bounds_case {
    const char* name;
    std::vector<int> per_cell;   // observations per cell
    std::vector<double> x_init;  // empty: no X_init given
    double min_weight, max_weight;
    // Zero in the cases that are about something else, which keeps the column limit out of their
    // way. The pair 2048 and 2049 marks the limit as inclusive.
    int n_cats_total;
    // Among the cases, 3 goes with input that is malformed in itself, such as a NaN bound or an
    // empty cell, and 2 with well-formed input whose bounds cannot be met.
    int status;
    // Compared only when the status is not 0, so the empty strings of the passing cases are never
    // checked.
    const char* message;
};

class CellBounds : public ::testing::TestWithParam<bounds_case> {};

TEST_P(CellBounds, StatusAndMessage) {
    const auto& c = GetParam();
    // Only the cell count and the observations per cell are filled in, since the check works on
    // whole cells. The problem's n is the sum of those observations, and it is also the total mass
    // that the bounds have to be able to hold.
    cell_table t;
    t.n_cells = static_cast<int>(c.per_cell.size());
    t.n_per_cell = c.per_cell;
    calib_problem p;
    p.n = std::accumulate(c.per_cell.begin(), c.per_cell.end(), 0);
    p.min_weight = c.min_weight;
    p.max_weight = c.max_weight;
    calib_result report;
    const int status = check_cell_bounds(
        t, p, &report, c.x_init.empty() ? nullptr : c.x_init.data(), c.n_cats_total);
    EXPECT_EQ(status, c.status);
    if (status != 0) {
        EXPECT_EQ(report.status, c.status);
        EXPECT_STREQ(report.message, c.message);
    }
    // The same call without a report must give the same status, so callers that want no message
    // may pass null.
    EXPECT_EQ(check_cell_bounds(t, p, nullptr, c.x_init.empty() ? nullptr : c.x_init.data(),
                                c.n_cats_total),
              c.status);
}

// A cell's box is the weight bounds times its observations. In l_above_u, 3 observations give L_c
// = 2 x 3 = 6 against U_c = 1 x 3 = 3. In sum_lower the cells need 8 + 12 = 20 where the total
// mass is only 10, and in sum_upper they hold at most 2 + 3 = 5 of it. An infinite upper bound is
// accepted, an infinite lower bound is not.
const bounds_case bounds_cases[] = {
    {"ok", {3, 7}, {1, 2}, 0.0, 5.0, 0, 0, ""},
    {"cats_2048_ok", {3, 7}, {}, 0.0, 5.0, 2048, 0, ""},
    {"cats_2049",
     {3, 7},
     {},
     0.0,
     5.0,
     2049,
     3,
     "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'"},
    {"min_inf", {3}, {}, -INF, 5.0, 0, 3, "min_weight must be finite"},
    {"max_nan", {3}, {}, 0.0, std::nan(""), 0, 3, "max_weight must not be NaN"},
    {"empty_cell",
     {3, 0},
     {},
     0.0,
     5.0,
     0,
     3,
     "cell 1 has n_per_cell=0 \xe2\x80\x94 cannot calibrate an empty cell"},
    {"l_above_u", {3}, {}, 2.0, 1.0, 0, 3, "cell 0: L_c=6 > U_c=3 (min_weight > max_weight)"},
    {"negative_mass",
     {3, 2},
     {1, -0.5},
     0.0,
     5.0,
     0,
     3,
     "X_init[c=1]=-0.5 is negative \xe2\x80\x94 initial weights must be non-negative"},
    {"zero_mass_lower",
     {3, 7},
     {0, 7},
     0.5,
     5.0,
     0,
     2,
     "cell 0: X_init=0 but L_c=1.5 > 0; multiplicative solver cannot move zero cell above lower "
     "bound"},
    {"sum_lower",
     {4, 6},
     {},
     2.0,
     5.0,
     0,
     2,
     "sum(L_c)=20 > n=10: lower bounds exceed total target mass"},
    {"sum_upper",
     {4, 6},
     {},
     0.0,
     0.5,
     0,
     2,
     "sum(U_c)=5 < n=10: upper bounds cannot contain total target mass"},
    {"upper_inf_ok", {4, 6}, {}, 0.0, INF, 0, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cells, CellBounds, ::testing::ValuesIn(bounds_cases),
                         [](const ::testing::TestParamInfo<bounds_case>& i) {
                             // The name becomes part of the gtest test name, so it must be unique
                             // within the array and made of letters, digits and underscores only.
                             return std::string(i.param.name);
                         });

struct weight_bounds_case {
    const char* name;
    std::vector<double> weights;
    double max_weight;
    int bounds_mode;
    std::vector<double> expected;
    // In these cases violated is filled in mode 0, where weights past a bound are only counted,
    // and clamped in mode 1, where they are moved onto it.
    int violated, clamped;
};

class WeightBounds : public ::testing::TestWithParam<weight_bounds_case> {};

TEST_P(WeightBounds, OneCell) {
    const auto& c = GetParam();
    cell_table t;
    t.n_cells = 1;
    t.n_per_cell = {3};
    t.obs_cell = {0, 0, 0};
    calib_problem p;
    p.n = 3;
    p.K = 1;
    p.min_weight = 0.0;
    p.max_weight = c.max_weight;
    p.bounds_mode = c.bounds_mode;
    std::vector<double> w = c.weights;
    // No total is passed here, so the weights are first rescaled to sum to n = 3 and only then
    // held against the bounds. The expected values are those after both steps.
    const bound_counts counts = apply_weight_bounds(w.data(), 3, p, t);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(w[static_cast<std::size_t>(i)], c.expected[static_cast<std::size_t>(i)], 1e-15);
    EXPECT_EQ(counts.n_bounds_violated, c.violated);
    EXPECT_EQ(counts.n_bounds_clamped, c.clamped);
}

// The weights 6, 1.5, 1.5 sum to 9 and rescale by 3 / 9 to 2, 0.5, 0.5. With a maximum of 1.5 in
// mode 1 the first gives up 0.5, which its two neighbours share to reach 0.75 each; in mode 0 the
// same 2 is merely counted. With a maximum of 0.9 the cell can hold only 2.7 of its 3, so all
// three weights end on the bound and the rest of the mass is not placed.
const weight_bounds_case weight_bounds_cases[] = {
    {"redistributes_clamped_mass", {6, 1.5, 1.5}, 1.5, 1, {1.5, 0.75, 0.75}, 0, 1},
    {"no_room_left", {1, 1, 1}, 0.9, 1, {0.9, 0.9, 0.9}, 0, 3},
    {"count_only", {6, 1.5, 1.5}, 1.5, 0, {2, 0.5, 0.5}, 1, 0},
    // A weight within the 1e-12 relative slack of its bound is on it; one
    // beyond the slack is counted.
    {"count_leaves_a_rounding_on_the_bound", {1.5 + 1.5e-13, 0.75, 0.75 - 1.5e-13}, 1.5, 0,
     {1.5 + 1.5e-13, 0.75, 0.75 - 1.5e-13}, 0, 0},
    {"count_beyond_the_slack", {1.5 + 1.5e-11, 0.75, 0.75 - 1.5e-11}, 1.5, 0,
     {1.5 + 1.5e-11, 0.75, 0.75 - 1.5e-11}, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Cells, WeightBounds, ::testing::ValuesIn(weight_bounds_cases),
                         [](const ::testing::TestParamInfo<weight_bounds_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(WeightBounds, ACellARoundingAboveItsBoxGoesToItsBoundWithoutLosingMass) {
    // Cell 0: four weights whose total lies one rounding above 4 x 1.2; the
    // clamping rounds put some at each bound, and the cell must still end
    // with every weight at 1.2. Cell 1: six weights inside the bounds.
    cell_table t;
    t.n_cells = 2;
    t.n_per_cell = {4, 6};
    t.obs_cell = {0, 0, 0, 0, 1, 1, 1, 1, 1, 1};
    calib_problem p;
    p.n = 10;
    p.K = 1;
    p.min_weight = 0.8;
    p.max_weight = 1.2;
    p.bounds_mode = 1;
    std::vector<double> w = {0.63660739, 0.71880845, 1.69432032, 1.75026383};
    const double raw = std::accumulate(w.begin(), w.end(), 0.0);
    // Brings the four weights to a sum of about 4.8, which is exactly what the cell can hold at 4
    // x 1.2.
    for (double& v : w) v *= 4.8 / raw;
    double mass = 0.0;
    // Raises the last weight by one representable double at a time until the computed sum is above
    // 4.8. The sum is taken afresh in each round because a step of one weight may vanish in the
    // rounding of the total.
    do {
        w[3] = std::nextafter(w[3], 2.0);
        mass = std::accumulate(w.begin(), w.end(), 0.0);
    } while (!(mass > 4.8));
    ASSERT_LT(mass - 4.8, 1e-14);
    // The six weights of cell 1 are 5.2 / 6, about 0.867, inside 0.8 to 1.2. With the 4.8 of cell
    // 0 they make up the total of 10.
    for (int i = 0; i < 6; ++i) w.push_back(5.2 / 6);
    const double S = 10.0;  // the total the rescale to n reads: no rescale
    const bound_counts counts = apply_weight_bounds(w.data(), 10, p, t, &S);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[static_cast<std::size_t>(i)], 1.2, 1e-12);
    // Exact equality is intended: no rescaling and no clamping round may touch a cell whose
    // weights already lie inside the bounds.
    for (int i = 4; i < 10; ++i) EXPECT_EQ(w[static_cast<std::size_t>(i)], 5.2 / 6);
    EXPECT_GT(counts.n_bounds_clamped, 0);
}

TEST(WeightBounds, ClampingKeepsEveryCellTotal) {
    problem_data d = tlm_test::random_problem(3000, {3, 4}, 11);
    // Making every seventh weight six times as large pushes many of them past the upper bound of
    // 2, so the clamping has real mass to redistribute.
    for (std::size_t i = 0; i < d.weights.size(); i += 7) d.weights[i] *= 6.0;
    const cell_table t = table_of(d);
    calib_problem p = d.problem();
    p.max_weight = 2.0;
    p.min_weight = 0.2;
    p.bounds_mode = 1;
    std::vector<double> w = d.weights;
    // The total and the cell masses must be taken before the call, which changes w in place.
    // Afterwards each cell should hold its old mass times n / S: the rescaling acts on all cells
    // alike, and clamping moves mass only between weights of the same cell.
    const double S = std::accumulate(w.begin(), w.end(), 0.0);
    std::vector<double> before = cell_masses(t, w.data());
    const bound_counts counts = apply_weight_bounds(w.data(), d.n, p, t);
    const std::vector<double> after = cell_masses(t, w.data());
    EXPECT_GT(counts.n_bounds_clamped, 0);
    for (int c = 0; c < t.n_cells; ++c)
        EXPECT_NEAR(after[static_cast<std::size_t>(c)],
                    before[static_cast<std::size_t>(c)] * d.n / S, 1e-9);
    for (double v : w) {
        EXPECT_LE(v, 2.0);
        EXPECT_GE(v, 0.2);
    }
}

}  // namespace

namespace {

// ------------------------------------------------------------ attainability

struct attain_case {
    const char* name;
    std::vector<std::vector<int>> codes;  // K x n; one observation per cell
    std::vector<int> cats;
    std::vector<std::vector<double>> targets;
    double min_weight, max_weight;
    int margin, category;  // -1: attainable
};

class Attainability : public ::testing::TestWithParam<attain_case> {};

TEST_P(Attainability, FirstUnreachableCategory) {
    const auto& c = GetParam();
    problem_data d;
    d.codes = c.codes;
    d.n = static_cast<int>(c.codes[0].size());
    d.weights.assign(static_cast<std::size_t>(d.n), 1.0);
    d.cat_counts = c.cats;
    d.targets = c.targets;
    const cell_table t = table_of(d);
    calib_problem p = d.problem();
    std::vector<double> L, U;
    // The boxes follow the cells of the built table, not the observations. In the first case the
    // nine observations with code 1 merge into one cell, whose upper bound is 9 x 2 = 18, while
    // the single observation with code 0 has 2.
    for (int cell = 0; cell < t.n_cells; ++cell) {
        L.push_back(c.min_weight * t.n_per_cell[static_cast<std::size_t>(cell)]);
        U.push_back(c.max_weight * t.n_per_cell[static_cast<std::size_t>(cell)]);
    }
    unreachable_category bad;
    EXPECT_EQ(targets_attainable(p, t, L.data(), U.data(), &bad), c.margin < 0);
    // For an attainable problem both fields must read -1; otherwise they name the first category
    // that fails, in order of margin and then category.
    EXPECT_EQ(bad.margin, c.margin);
    EXPECT_EQ(bad.category, c.category);
}

// In complete_ok the target of 20 % is 2 of 10 units, exactly the most one observation can hold,
// so the limit itself counts as reachable. In the zero-target case margin 0 is attainable, so the
// report must go on to margin 1, whose category 0 has two observations and cannot fall below 2 x
// 0.5 = 1.
const attain_case attain_cases[] = {
    // 1 of 10 observations can hold at most 2 of the 10 units: 30 % is out of reach.
    {"complete_too_small", {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {2}, {{0.3, 0.7}}, 0.0, 2.0, 0, 0},
    {"complete_ok", {{0, 1, 1, 1, 1, 1, 1, 1, 1, 1}}, {2}, {{0.2, 0.8}}, 0.0, 2.0, -1, -1},
    // With 5 of 10 missing, the valid mass can shrink to 10 - 5 x 1.5 = 2.5,
    // of which one observation at 2 is 80 %: 30 % becomes reachable.
    {"missing_widens", {{0, 1, 1, 1, 1, -1, -1, -1, -1, -1}}, {2}, {{0.3, 0.7}}, 0.0, 2.0, -1, -1},
    // A zero target needs a category that can empty: min_weight 0.5 forbids it.
    {"zero_target_lower_bound",
     {{0, 1, 1, 1}, {0, 1, 0, 1}},
     {2, 2},
     {{0.25, 0.75}, {0.0, 1.0}},
     0.5,
     3.0,
     1,
     0},
};

INSTANTIATE_TEST_SUITE_P(Cells, Attainability, ::testing::ValuesIn(attain_cases),
                         [](const ::testing::TestParamInfo<attain_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(WeightBounds, RescaleKeepsTheTotalInsideTheBounds) {
    // Ten weights summing to 9.9, two on the upper bound 3: a plain rescale to
    // 10 would push those past it.
    std::vector<double> w = {3.0, 3.0, 0.6, 0.6, 0.6, 0.6, 0.6, 0.6, 0.2, 0.1};
    // The two weights at 3 have to stay there, so the remaining eight, which sum to 3.9, must grow
    // to 4. Their common factor is 4 / 3.9, which takes 0.6 to about 0.615 and leaves ratios such
    // as 0.6 / 0.2 = 3 unchanged.
    rescale_within_bounds(w.data(), 10, 0.0, 3.0);
    double S = 0;
    for (double v : w) {
        EXPECT_LE(v, 3.0);
        EXPECT_GE(v, 0.0);
        S += v;
    }
    EXPECT_NEAR(S, 10.0, 1e-12);
    EXPECT_EQ(w[0], 3.0);
    EXPECT_NEAR(w[2] / w[8], 3.0, 1e-14);  // the free weights keep their proportions
}

}  // namespace

// Margins of 3, 300 and 70000 categories take codes of 1, 2 and 4 bytes (the
// missing code included); the codes, the category lists and the streaming
// kernels must read the same in every width.
TEST(CellTable, CodeWidthsHoldEveryCodeAndTheKernelsAgreeWithTheLists) {
    problem_data d;
    d.n = 4000;
    // The missing code equals the category count and needs room too. With 255 categories it is
    // 255, the largest value of one byte, and with 65535 it is the largest of two bytes, so these
    // margins sit right at the edge of their width.
    d.cat_counts = {3, 255, 300, 65535, 70000};
    std::mt19937 rng(7);
    d.codes.assign(d.cat_counts.size(), std::vector<int>(static_cast<std::size_t>(d.n)));
    for (std::size_t k = 0; k < d.cat_counts.size(); ++k)
        for (int i = 0; i < d.n; ++i) {
            const int C = d.cat_counts[k];
            // Draws from C + 1 values, where the extra one, C, stands for a missing code and is
            // turned into -1 below.
            const int v = static_cast<int>(rng() % static_cast<unsigned>(C + 1));
            // the top code and the missing code must survive every width
            d.codes[k][static_cast<std::size_t>(i)] = i == 0 ? C - 1 : (v == C ? -1 : v);
        }
    d.weights.assign(static_cast<std::size_t>(d.n), 1.0);
    for (int i = 0; i < d.n; ++i) d.weights[static_cast<std::size_t>(i)] = 1.0 + (i % 7);
    const cell_table t = table_of(d);
    const int K = static_cast<int>(d.cat_counts.size());
    const std::vector<int> widths = {1, 1, 2, 2, 4};
    std::vector<double> x(static_cast<std::size_t>(t.n_cells));
    // The masses are multiples of one half between 0.5 and 10.5. Sums of these are exact in a
    // double, which is why the totals below may be compared for equality however they are added
    // up.
    for (int c = 0; c < t.n_cells; ++c) x[static_cast<std::size_t>(c)] = 0.5 + (c % 11);
    const category_lists lists = build_category_lists(t, K, d.cat_counts.data());
    for (int k = 0; k < K; ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        const int C = d.cat_counts[kk];
        EXPECT_EQ(t.cell_codes[kk].width, widths[kk]) << "margin " << k;
        // every observation reads its own code back through its cell
        for (int i = 0; i < d.n; ++i) {
            const int code = d.codes[kk][static_cast<std::size_t>(i)];
            const std::size_t cell =
                static_cast<std::size_t>(t.obs_cell[static_cast<std::size_t>(i)]);
            ASSERT_EQ(t.cell_codes[kk][cell], code < 0 ? C : code);
        }
        // totals: the kernel equals the sums over the lists, exactly
        std::vector<double> r(static_cast<std::size_t>(C) + 1, 0.0);
        add_category_totals(t, k, x.data(), r.data());
        double missing = 0.0;
        for (int c = 0; c < t.n_cells; ++c)
            if (t.cell_codes[kk][static_cast<std::size_t>(c)] == C)
                missing += x[static_cast<std::size_t>(c)];
        EXPECT_EQ(r[static_cast<std::size_t>(C)], missing);
        // cells per category, with the missing code last
        const std::vector<int> counts = category_cell_counts(t, k, C);
        ASSERT_EQ(counts.size(), static_cast<std::size_t>(C) + 1);
        // Counts down from all cells. Each cell is either in exactly one list of the margin or
        // missing there, so what remains after the lists is the count expected in the last slot.
        int missing_cells = t.n_cells;
        for (int j = 0; j < C; ++j) {
            ASSERT_EQ(counts[static_cast<std::size_t>(j)],
                      static_cast<int>(lists[kk][static_cast<std::size_t>(j)].size()));
            missing_cells -= counts[static_cast<std::size_t>(j)];
        }
        EXPECT_EQ(counts[static_cast<std::size_t>(C)], missing_cells);
        for (int j = 0; j < C; ++j) {
            double s = 0.0;
            for (int c : lists[kk][static_cast<std::size_t>(j)])
                s += x[static_cast<std::size_t>(c)];
            ASSERT_EQ(r[static_cast<std::size_t>(j)], s) << "margin " << k << " category " << j;
        }
        // multiply, and multiply fused with the next margin's totals
        std::vector<double> a(static_cast<std::size_t>(C) + 1);
        // Every slot gets a different factor, the missing one included, so a cell multiplied by
        // the wrong slot shows up in the comparison.
        for (int j = 0; j <= C; ++j) a[static_cast<std::size_t>(j)] = 1.0 + 0.001 * j;
        std::vector<double> y1 = x, y2 = x;
        multiply_by_category(t, k, a.data(), y1.data());
        // Wraps around, so the last margin is followed by margin 0 and a pair of different code
        // widths is covered in that direction as well.
        const int next = (k + 1) % K;
        const int C_next = d.cat_counts[static_cast<std::size_t>(next)];
        std::vector<double> r2(static_cast<std::size_t>(C_next) + 1, 0.0);
        multiply_and_add_totals(t, k, a.data(), y2.data(), next, r2.data());
        std::vector<double> r1(r2.size(), 0.0);
        add_category_totals(t, next, y1.data(), r1.data());
        for (int c = 0; c < t.n_cells; ++c) {
            const std::size_t cc = static_cast<std::size_t>(c);
            ASSERT_EQ(y1[cc], x[cc] * a[static_cast<std::size_t>(t.cell_codes[kk][cc])]);
        }
        // The fused kernel must match multiplying and then adding bit for bit. The products are no
        // longer exact halves, so the totals agree only if both add the cells in the same order.
        EXPECT_EQ(y1, y2);
        EXPECT_EQ(r1, r2);
    }
}

// The split-sum kernels and the split margin totals on tables of few cells
// (fewer than the partial sums, counts that leave a remainder, more than one
// block) and on margins at and beyond the widest one kept in split sums: the
// totals match plain in-order sums up to rounding, the multiplied masses
// match exactly.
TEST(CellTable, SplitKernelsMatchInOrderSums) {
    // two small margins share a histogram of their slot pairs in the margin totals
    const std::vector<int> cat_counts = {3, 4, 255, 300, 5};
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-3.0, 3.0);
    for (int M : {0, 1, 3, 4, 5, 7, 1001, 4099}) {
        std::vector<std::vector<int>> codes(cat_counts.size(), std::vector<int>(M));
        for (std::size_t k = 0; k < cat_counts.size(); ++k)
            for (int c = 0; c < M; ++c) {
                // runs of one category, the missing code and the top code
                const int C = cat_counts[k];
                // The category moves on about every five cells, so neighbouring cells often add
                // into the same slot. For C = 3, cell 17 gets 3 or 4 % 4 = 0. Missing codes are
                // written as C directly, since no table build translates them here.
                const int v = (c / 5 + static_cast<int>(rng() % 2)) % (C + 1);
                codes[k][static_cast<std::size_t>(c)] = c == 1 ? C : c == 2 ? C - 1 : v;
            }
        cell_table t;
        t.n_cells = M;
        t.cell_codes = make_cell_codes(codes);
        std::vector<double> x(static_cast<std::size_t>(M));
        // Masses between e^-3 and e^3, about 0.05 to 20. They are all positive, so no sum suffers
        // cancellation and a tolerance relative to the total makes sense, but their sums do round
        // differently when the order changes.
        for (double& v : x) v = std::exp(unit(rng));
        // all margins' totals at once, over blocks of cells
        calib_problem p{};
        p.K = static_cast<int>(cat_counts.size());
        p.cat_counts = cat_counts.data();
        const std::vector<int> offsets = margin_offsets(p.K, cat_counts.data());
        std::vector<double> in_order, split;
        margin_totals(p, t, x.data(), offsets, in_order);
        margin_totals_split(p, t, x.data(), offsets, split);
        ASSERT_EQ(split.size(), in_order.size());
        // The tolerance is relative, so a slot that no cell adds to has a tolerance of zero and
        // must be exactly 0 in both results. With M = 0 that holds for every slot.
        for (std::size_t q = 0; q < split.size(); ++q)
            ASSERT_NEAR(split[q], in_order[q], 1e-13 * in_order[q]) << "M " << M << " slot " << q;
        for (std::size_t k = 0; k < cat_counts.size(); ++k) {
            const int C = cat_counts[k];
            const std::size_t next = (k + 1) % cat_counts.size();
            const int C_next = cat_counts[next];
            const auto& ck = codes[k];
            const auto& cn = codes[next];
            // Starting from 0.5 instead of 0 checks that the kernel adds to what the array already
            // holds and does not overwrite it.
            std::vector<double> want(static_cast<std::size_t>(C) + 1, 0.5);
            std::vector<double> r = want;
            for (int c = 0; c < M; ++c)
                want[static_cast<std::size_t>(ck[static_cast<std::size_t>(c)])] +=
                    x[static_cast<std::size_t>(c)];
            add_category_totals_split(t, static_cast<int>(k), C, x.data(), r.data());
            for (int j = 0; j <= C; ++j)
                ASSERT_NEAR(r[static_cast<std::size_t>(j)], want[static_cast<std::size_t>(j)],
                            1e-13 * want[static_cast<std::size_t>(j)])
                    << "M " << M << " margin " << k << " slot " << j;

            std::vector<double> a(static_cast<std::size_t>(C) + 1);
            for (double& v : a) v = std::exp(unit(rng));
            std::vector<double> y = x, z = x;
            std::vector<double> want_next(static_cast<std::size_t>(C_next) + 1, 0.0);
            // The reference for the fused kernel: multiply each cell by the factor of its category
            // in margin k, then add the new mass, not the old one, to its category in the next
            // margin.
            for (int c = 0; c < M; ++c) {
                const std::size_t cc = static_cast<std::size_t>(c);
                y[cc] = x[cc] * a[static_cast<std::size_t>(ck[cc])];
                want_next[static_cast<std::size_t>(cn[cc])] += y[cc];
            }
            std::vector<double> r_next(want_next.size(), 0.0);
            multiply_and_add_totals_split(t, static_cast<int>(k), a.data(), z.data(),
                                          static_cast<int>(next), C_next, r_next.data());
            // Each mass is a single product and involves no summation, so splitting the sums
            // cannot change it and equality is exact. Only the totals below need a tolerance.
            EXPECT_EQ(z, y) << "M " << M << " margin " << k;
            for (std::size_t j = 0; j < want_next.size(); ++j)
                ASSERT_NEAR(r_next[j], want_next[j], 1e-13 * want_next[j])
                    << "M " << M << " margin " << k << " next slot " << j;
        }
    }
}
