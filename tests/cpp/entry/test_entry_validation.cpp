// calibrate_weights: every validation in its order, with its status and
// text, also when the entry reads the observations in one pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "entry/entry_steps.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Hands the calibration entry problems that are broken on purpose and compares the status, the
// message text and the weights with what is expected. A small valid problem is the common start: a
// table entry edits it or the parameters, and one parameterized test runs every entry. Further
// tests go through raw pointers, fill the result record with garbage beforehand, plant bad codes
// deep in a long input, or take the expected outcome from validate_inputs called directly on the
// same data. Tests build their own problems, so no state passes from one to another.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Both targets sum to 1 and every category holds two of the four observations, so a fault comes
// from the mutation alone. The table indexes this shape by hand, for example codes[1][3] and
// weights[2], so a smaller n or fewer margins would put those writes out of bounds.
problem_data base_problem() {
    problem_data d;
    d.n = 4;
    d.weights = {1.0, 2.0, 1.5, 0.5};
    d.codes = {{0, 1, 0, 1}, {0, 0, 1, 1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.5, 0.5}, {0.4, 0.6}};
    return d;
}

// mutate edits the problem and the parameters in place just before the call. The status is
// compared only when message is not empty, so the 0 in the passing rows is a placeholder that the
// test does not read.
struct validation_case {
    const char* name;
    std::function<void(problem_data&, calib_params&)> mutate;
    int status;
    std::string message;  // empty: the call must pass validation
};

class Validation : public ::testing::TestWithParam<validation_case> {};

TEST_P(Validation, ReportsStatusAndMessageAndKeepsWeights) {
    const auto& c = GetParam();
    problem_data d = base_problem();
    calib_params params;
    params.algorithm = ALGO_RAKING;
    c.mutate(d, params);
    // The copy is taken after the mutation, so the comparison below is with the weights the entry
    // was really given, including a planted NaN or infinity.
    const std::vector<double> before = d.weights;
    calib_result result;
    const int status = d.calibrate(&params, &result);
    EXPECT_EQ(status, result.status);
    // A passing row may end with any status but these two, since how well the solver does is not
    // the question here. It returns before the weight comparison because a solver that ran may
    // change the weights.
    if (c.message.empty()) {
        EXPECT_NE(status, CALIB_INVALID) << result.message;
        EXPECT_NE(status, CALIB_INFEASIBLE) << result.message;
        return;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::string(result.message), c.message);
    for (std::size_t i = 0; i < before.size(); ++i) {
        // NaN is unequal to itself, so an untouched NaN would fail EXPECT_EQ and needs its own
        // test.
        if (std::isnan(before[i]))
            EXPECT_TRUE(std::isnan(d.weights[i]));
        else
            EXPECT_EQ(d.weights[i], before[i]);
    }
}

// Rows with one fault pin a check's text, and rows with a value just inside a limit pin where the
// limit lies. The overflow row uses four weights of 1e308: each is finite, but their sum of 4e308
// exceeds the largest double, about 1.8e308, so it must get the message about the total and not
// the one about single weights.
const validation_case cases[] = {
    {"n_zero", [](problem_data& d, calib_params&) { d.n = 0; }, 3, "n must be > 0"},
    {"min_nan", [](problem_data&, calib_params& p) { p.min_weight = NaN; }, 3,
     "min_weight must be finite"},
    {"min_neg_inf", [](problem_data&, calib_params& p) { p.min_weight = -INF; }, 3,
     "min_weight must be finite"},
    {"max_nan", [](problem_data&, calib_params& p) { p.max_weight = NaN; }, 3,
     "max_weight must not be NaN"},
    {"max_inf_ok", [](problem_data&, calib_params& p) { p.max_weight = INF; }, 0, ""},
    {"min_eq_max", [](problem_data&, calib_params& p) { p.min_weight = p.max_weight = 2.0; }, 3,
     "min_weight must be strictly less than max_weight"},
    {"cat_zero", [](problem_data& d, calib_params&) { d.cat_counts[1] = 0; }, 3,
     "cat_counts[k] must be > 0 for all k"},
    {"cat_above_n", [](problem_data& d, calib_params&) { d.cat_counts[0] = 5; }, 3,
     "cat_counts[k] > n: more categories than observations"},
    {"weight_nan", [](problem_data& d, calib_params&) { d.weights[2] = NaN; }, 3,
     "NaN or Inf in initial weights[]"},
    {"weight_inf", [](problem_data& d, calib_params&) { d.weights[0] = INF; }, 3,
     "NaN or Inf in initial weights[]"},
    {"weights_zero",
     [](problem_data& d, calib_params&) {
         // Every weight is finite, so the fault shows only in the sum, which is exactly 0.
         d.weights = {0, 0, 0, 0};
     },
     3, "total weight is zero or negative"},
    {"weights_negative_total",
     [](problem_data& d, calib_params&) {
         // The sum is -1 - 1 + 0.5 + 0.5 = -1. The message is about the total, not about the two
         // negative entries.
         d.weights = {-1, -1, 0.5, 0.5};
     },
     3, "total weight is zero or negative"},
    {"target_nan", [](problem_data& d, calib_params&) { d.targets[1][0] = NaN; }, 3,
     "NaN or Inf in targets[]"},
    {"target_negative",
     [](problem_data& d, calib_params&) {
         // The pair still sums to 1, so the sum check cannot be what refuses it and the sign alone
         // is at fault.
         d.targets[0] = {-0.5, 1.5};
     },
     3, "targets[k][j] < 0"},
    {"target_sum_2e6",
     [](problem_data& d, calib_params&) {
         // The sum is 1.000002, which misses 1 by twice the tolerance of 1e-6.
         d.targets[0] = {0.5, 0.5 + 2e-6};
     },
     3, "targets[k] does not sum to 1 (within 1e-6)"},
    {"target_sum_5e7_ok",
     [](problem_data& d, calib_params&) {
         // The sum misses 1 by 5e-7, half the tolerance, and must be accepted.
         d.targets[0] = {0.5, 0.5 + 5e-7};
     },
     0, ""},
    {"code_below_na", [](problem_data& d, calib_params&) { d.codes[1][3] = -2; }, 3,
     "group_ids[k][i] < -1: only -1 (NA) is valid"},
    {"code_too_large", [](problem_data& d, calib_params&) { d.codes[0][1] = 2; }, 3,
     "group_ids[k][i] >= cat_counts[k]"},
    {"structural",
     [](problem_data& d, calib_params&) {
         // Three observations fall in category 0 and the fourth is NA, so category 1 of this
         // margin is empty. Its target of 2e-12 is still large enough to count as a demand, and
         // the other target gives up the same amount to keep the sum at 1.
         d.codes[1] = {0, 0, 0, -1};
         d.targets[1] = {1.0 - 2e-12, 2e-12};
     },
     2,
     "margin 1, category 1: target=2e-12 but 0 observations assigned (all NA or missing); "
     "structurally infeasible problem"},
    {"structural_tiny_target_ok",
     [](problem_data& d, calib_params&) {
         // The same empty category, but with a target of 1e-12, is let through. Together with the
         // row above this places the limit at or above 1e-12 and below 2e-12.
         d.codes[1] = {0, 0, 0, -1};
         d.targets[1] = {1.0 - 1e-12, 1e-12};
     },
     0, ""},
    {"structural_before_settings",
     [](problem_data& d, calib_params& p) {
         // Two faults at once: category 0 is empty while its target is 0.5, and metric 9 lies
         // outside [0,6]. Expecting the message about the margin fixes that this check comes
         // before the one on the settings.
         d.codes[0] = {1, 1, 1, 1};
         p.metric = 9;
     },
     2,
     "margin 0, category 0: target=0.5 but 0 observations assigned (all NA or missing); "
     "structurally infeasible problem"},
    {"tol_abs_zero", [](problem_data&, calib_params& p) { p.tol_abs = 0; }, 3,
     "tol_abs must be finite and positive"},
    {"tol_abs_nan", [](problem_data&, calib_params& p) { p.tol_abs = NaN; }, 3,
     "tol_abs must be finite and positive"},
    {"metric_negative", [](problem_data&, calib_params& p) { p.metric = -1; }, 3,
     "metric out of range [0,6]: 0=MAX_ERR 1=MEAN_ERR 2=KL 3=CHI2 4=GRAKE_NORM 5=L1_WEIGHT "
     "6=MARGINAL_KL"},
    {"rule_3", [](problem_data&, calib_params& p) { p.rule = 3; }, 3,
     "rule out of range [0,2]: 0=THRESHOLD 1=IMPROVEMENT 2=PLATEAU"},
    {"stop_when_2", [](problem_data&, calib_params& p) { p.stop_when = 2; }, 3,
     "stop_when out of range [0,1]: 0=ANY 1=ALL"},
    {"homotopy_end_zero", [](problem_data&, calib_params& p) { p.homotopy_end_factor = 0; }, 3,
     "homotopy start/end factor must be finite and > 0"},
    {"total_overflows",
     [](problem_data& d, calib_params&) { d.weights.assign(d.weights.size(), 1e308); }, 3,
     "total weight is not finite: the initial weights sum to more than the largest double"},
    {"homotopy_start_inf", [](problem_data&, calib_params& p) { p.homotopy_start_factor = INF; }, 3,
     "homotopy start/end factor must be finite and > 0"},
    // A negative weight passes validation; raking's cell check then refuses
    // the cell, and its message says why.
    {"negative_weight_reaches_solver",
     [](problem_data& d, calib_params&) {
         // The total is 4, so the check on the sum passes. Observation 0 is the only one with
         // codes (0, 0), so no other weight can offset its -1 within the cell.
         d.weights = {-1, 3, 1, 1};
     },
     3, "X_init[c=0]=-1 is negative \xe2\x80\x94 initial weights must be non-negative"},
};

// GoogleTest builds the test name from this string, so each row's name must be unique and made of
// letters, digits and underscores only.
std::string case_name(const ::testing::TestParamInfo<validation_case>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Entry, Validation, ::testing::ValuesIn(cases), case_name);

// Presence checks need the raw pointer interface.
TEST(EntryValidation, AbsentArraysAndSizes) {
    // bind() runs before code_ptrs and target_ptrs are read. The raw pointers taken below point
    // into the vectors of d, which must therefore not be resized while they are in use.
    problem_data d = base_problem();
    d.bind();
    double* w = d.weights.data();
    const int* const* g = d.code_ptrs.data();
    const int* c = d.cat_counts.data();
    const double* const* t = d.target_ptrs.data();
    // Each row spoils one argument and leaves the others valid, so the message can only come from
    // the check for that argument.
    struct raw_case {
        int n, K;
        double* w;
        const int* const* g;
        const int* c;
        const double* const* t;
        const char* message;
    } raw[] = {
        {4, 2, nullptr, g, c, t, "weights pointer is NULL"},
        {4, 2, w, nullptr, c, t, "group_ids pointer is NULL"},
        {4, 2, w, g, nullptr, t, "cat_counts pointer is NULL"},
        {4, 2, w, g, c, nullptr, "targets pointer is NULL"},
        {-3, 2, w, g, c, t, "n must be > 0"},
        {4, 0, w, g, c, t, "K must be > 0 (K = 0 needs numeric totals)"},
        {4, 65, w, g, c, t, "K exceeds maximum (64); too many margin columns"},
    };
    for (const auto& r : raw) {
        calib_result result;
        // Planted values that a refusal must overwrite: without them, a record left untouched by
        // an early return could pass for a reset one.
        std::strcpy(result.message, "stale");
        result.iterations = 77;
        EXPECT_EQ(calibrate_weights(r.n, r.K, r.w, r.g, r.c, r.t, nullptr, &result), 3)
            << r.message;
        EXPECT_EQ(result.status, 3);
        EXPECT_STREQ(result.message, r.message);
        EXPECT_EQ(result.iterations, 0);
    }
    // Without a result record only the return value tells.
    EXPECT_EQ(calibrate_weights(4, 0, w, g, c, t, nullptr, nullptr), 3);

    // The outer array is present and its first margin is valid, so the fault is found only by
    // looking at the pointer of each margin.
    const int* null_codes[2] = {d.codes[0].data(), nullptr};
    calib_result result;
    EXPECT_EQ(calibrate_weights(4, 2, w, null_codes, c, t, nullptr, &result), 3);
    EXPECT_STREQ(result.message, "group_ids[k] is NULL");
    const double* null_targets[2] = {d.targets[0].data(), nullptr};
    EXPECT_EQ(calibrate_weights(4, 2, w, g, c, null_targets, nullptr, &result), 3);
    EXPECT_STREQ(result.message, "targets[k] is NULL");
}

// 64 is the largest accepted K, while 65 is refused in the raw table above. Every margin has a
// single category with target 1 that holds all observations, so the equal weights already meet all
// targets and convergence can be demanded.
TEST(EntryValidation, SixtyFourMarginsPassTheMarginLimit) {
    problem_data d;
    d.n = 3;
    d.weights = {1, 1, 1};
    for (int k = 0; k < 64; ++k) {
        d.codes.push_back({0, 0, 0});
        d.cat_counts.push_back(1);
        d.targets.push_back({1.0});
    }
    calib_params params;
    params.algorithm = ALGO_RAKING;
    calib_result result;
    EXPECT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
}

// Two equal problems are solved, one with a freshly constructed record and one with a record full
// of garbage. Any field the entry reads or forgets to set would make the two outcomes differ.
TEST(EntryValidation, StaleResultIsReset) {
    problem_data a = base_problem();
    problem_data b = base_problem();
    calib_params params;
    params.algorithm = ALGO_RAKING;
    calib_result clean, stale;
    a.calibrate(&params, &clean);
    // The pattern leaves nonzero numbers and a message without a terminator. Overwriting the bytes
    // is acceptable only as long as the record owns no resources.
    std::memset(static_cast<void*>(&stale), 0x5a, sizeof stale);
    b.calibrate(&params, &stale);
    // status, iterations and max_error, the members before the message
    EXPECT_EQ(
        std::memcmp(static_cast<const calib_report*>(&clean),
                    static_cast<const calib_report*>(&stale), offsetof(calib_report, message)),
        0);
    // The message is compared as a string, because bytes after its terminator carry no meaning and
    // need not agree.
    EXPECT_STREQ(clean.message, stale.message);
    EXPECT_EQ(clean.algorithm_used, stale.algorithm_used);
    EXPECT_EQ(clean.convergence_iter, stale.convergence_iter);
    EXPECT_EQ(clean.prev_check_iter, -1);
    EXPECT_EQ(stale.prev_check_iter, -1);
    EXPECT_EQ(clean.metric_first_check, INF);
    // raking reports nothing of the ORIS family: its fields keep the reset
    // values, whatever the record held before
    EXPECT_EQ(stale.n_cells_active, 0);
    EXPECT_EQ(stale.min_alpha_seen, 0.0);
    EXPECT_EQ(stale.alm_sum_drift, 0.0);
    EXPECT_EQ(stale.retry_status, -1);
    EXPECT_EQ(a.weights, b.weights);
}

}  // namespace

// Codes at fault far into a long input, several in one stretch and in both
// margins: the first in margin order, then observation order, is reported.
TEST(EntryValidation, FirstCodeAtFaultInALongInput) {
    struct fault {
        int k, i, code;
    };
    // The faults are written in list order, which need not be the order in which they must be
    // found; message belongs to the one that comes first by margin and then by observation.
    struct long_case {
        std::vector<fault> faults;
        const char* message;
    };
    const char* below = "group_ids[k][i] < -1: only -1 (NA) is valid";
    const char* above = "group_ids[k][i] >= cat_counts[k]";
    // With counts {3, 2}, code 3 is the first invalid one in margin 0 and code 2 in margin 1. The
    // first two rows swap the kinds of two neighbouring faults, so testing a whole stretch for one
    // kind first would report the wrong text. In the fourth row observation 9999 of margin 0 wins
    // over observation 0 of margin 1, and in the last observation 4 wins over 5.
    const std::vector<long_case> cases = {
        {{{0, 9000, 3}, {0, 9001, -2}}, above},
        {{{0, 9000, -2}, {0, 9001, 3}}, below},
        {{{0, 100, -7}, {0, 8000, 3}}, below},
        {{{1, 0, 9}, {0, 9999, -3}}, below},
        {{{1, 5, -4}, {1, 4, 2}}, above},
    };
    for (const auto& c : cases) {
        problem_data d = tlm_test::random_problem(10000, {3, 2}, 11);
        d.codes[0][17] = -1;  // a missing code before every fault
        for (const auto& f : c.faults)
            d.codes[static_cast<std::size_t>(f.k)][static_cast<std::size_t>(f.i)] = f.code;
        calib_params params;
        params.algorithm = ALGO_RAKING;
        calib_result result;
        EXPECT_EQ(d.calibrate(&params, &result), CALIB_INVALID);
        EXPECT_STREQ(result.message, c.message);
    }
}

// The entry reads the observations once; whatever is at fault, and however
// many faults there are, it reports what the ordered checks report alone.
TEST(ObservationScan, EntryReportsTheOrderedChecksFirstFailure) {
    struct fault {
        const char* name;
        void (*apply)(problem_data&, calib_params&);
    };
    // The single faults show that each kind is noticed, and the pairs show which one wins. No
    // message is written here, because the expected one is computed for each row from
    // validate_inputs.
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
             // Moving category 2 into category 1 keeps every code in range, so only the emptied
             // category is wrong.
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
             // A walk over the observations meets the bad code at index 1 long before the NaN at
             // index 300, so the position in the data must not decide which is reported.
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
             // 1e-310 lies below the smallest normal double, about 2.2e-308, but is finite and
             // positive. The fault is the rule, which lies outside [0,2].
             d.weights[5] = 1e-310;
             p.rule = 7;
         }},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.name);
        problem_data d = tlm_test::random_problem(500, {2, 3, 4}, 9);
        calib_params params;
        f.apply(d, params);
        // validate_inputs takes raw pointers, so they are bound after the fault is applied and
        // before the direct call.
        d.bind();
        char expected[MESSAGE_SIZE] = {0};
        const int expected_status =
            validate_inputs(d.n, d.K(), d.weights.data(), d.code_ptrs.data(), d.cat_counts.data(),
                            d.target_ptrs.data(), params, expected);
        // A row that breaks nothing would make the comparison below meaningless, so it ends the
        // test here.
        ASSERT_NE(expected_status, 0);
        const std::vector<double> before = d.weights;
        calib_result result;
        EXPECT_EQ(d.calibrate(&params, &result), expected_status);
        EXPECT_EQ(result.status, expected_status);
        EXPECT_EQ(std::string(result.message), std::string(expected));
        // Comparing bytes lets an unchanged NaN count as equal, which comparing the vectors with
        // == would not.
        EXPECT_EQ(std::memcmp(before.data(), d.weights.data(), before.size() * sizeof(double)), 0);
    }
}
