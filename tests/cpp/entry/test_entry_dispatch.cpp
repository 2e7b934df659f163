// calibrate_weights: automatic choice, dispatch rows and the result copy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "base/logging.h"
#include "entry/entry_steps.h"
#include "entry/final_check.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// n observations whose codes in every margin are (i mod C): with K margins
// the number of distinct cells is controlled by the category counts.
problem_data patterned(int n, const std::vector<int>& cats,
                       const std::vector<std::vector<double>>& targets) {
    problem_data d;
    d.n = n;
    d.weights.assign(static_cast<std::size_t>(n), 1.0);
    d.cat_counts = cats;
    d.targets = targets;
    unsigned state = 12345;
    for (int C : cats) {
        std::vector<int> c(static_cast<std::size_t>(n));
        for (auto& v : c) {
            state = state * 1103515245u + 12345u;
            v = static_cast<int>((state >> 16) % static_cast<unsigned>(C));
        }
        d.codes.push_back(c);
    }
    return d;
}

std::vector<double> uniform(int C) {
    return std::vector<double>(static_cast<std::size_t>(C), 1.0 / C);
}

solver_choice choice_for(problem_data& d, int algorithm, bool boxes_can_bind = true) {
    d.bind();
    distinct_cells_cache D;
    D.n = d.n;
    D.K = d.K();
    D.group_ids = d.code_ptrs.data();
    D.cat_counts = d.cat_counts.data();
    return choose_solver(algorithm, d.n, d.K(), d.cat_counts.data(), d.target_ptrs.data(), D,
                         boxes_can_bind);
}

TEST(AutomaticChoice, FollowsTheShapeOfTheData) {
    // Few distinct cells: oris.
    problem_data few = patterned(1000, {2, 4, 5}, {uniform(2), uniform(4), uniform(5)});
    EXPECT_EQ(choice_for(few, 0).id, ALGO_ORIS);
    EXPECT_TRUE(choice_for(few, 0).automatic);
    EXPECT_FALSE(choice_for(few, 0).ratio_flag);

    // Almost every observation its own cell, K <= 4: raking.
    problem_data many4 = patterned(200, {200, 200}, {uniform(200), uniform(200)});
    EXPECT_EQ(choice_for(many4, 0).id, ALGO_RAKING);

    // K >= 5 with skewed targets (ratio 9): oris with the ratio flag.
    std::vector<std::vector<double>> skewed(5, {0.9, 0.1});
    skewed[4] = uniform(100);
    problem_data many5 = patterned(100, {2, 2, 2, 2, 100}, skewed);
    const solver_choice c5 = choice_for(many5, 0);
    EXPECT_EQ(c5.id, ALGO_ORIS);
    EXPECT_TRUE(c5.ratio_flag);
    // ... raking where no weight bound can bind.
    const solver_choice open5 = choice_for(many5, 0, false);
    EXPECT_EQ(open5.id, ALGO_RAKING);
    EXPECT_FALSE(open5.ratio_flag);
    EXPECT_EQ(choice_for(few, 0, false).id, ALGO_RAKING);

    // ... and with near-uniform targets: newton_kl.
    std::vector<std::vector<double>> even(5, uniform(10));
    problem_data near_uniform = patterned(100, {10, 10, 10, 10, 10}, even);
    EXPECT_EQ(choice_for(near_uniform, 0).id, ALGO_NEWTON_KL);

    // Explicit ids are taken as they are; 2, 7 and out-of-range ids choose.
    for (int id : {1, 3, 4, 5, 6, 8, 9, 10, 11}) {
        EXPECT_EQ(choice_for(few, id).id, id);
        EXPECT_FALSE(choice_for(few, id).automatic);
    }
    for (int id : {2, 7, 99, -4}) {
        EXPECT_EQ(choice_for(few, id).id, ALGO_ORIS);
        EXPECT_TRUE(choice_for(few, id).automatic);
    }
}

TEST(Dispatch, ChebyshevRefusesAnEmptyBudget) {
    problem_data d = patterned(50, {2, 3}, {uniform(2), uniform(3)});
    calib_params params;
    params.algorithm = ALGO_CHEBYSHEV;
    params.inner_max_iter = 0;
    calib_result r;
    EXPECT_EQ(d.calibrate(&params, &r), CALIB_INVALID);
    EXPECT_EQ(r.status, CALIB_INVALID);
    EXPECT_EQ(r.algorithm_used, ALGO_CHEBYSHEV);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.max_error, 1.0);
    EXPECT_STREQ(r.message, "chebyshev: inner_max_iter (0) must >= 1");
    EXPECT_EQ(r.convergence_solver_objective, INF);  // its start value, like the other fields
}

TEST(Dispatch, RakingGetsTheGenericMessageAndNoOrisFields) {
    problem_data d = patterned(400, {3, 4}, {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}});
    calib_params params;
    params.algorithm = ALGO_RAKING;
    calib_result r;
    ASSERT_EQ(d.calibrate(&params, &r), CALIB_CONVERGED) << r.message;
    EXPECT_EQ(r.algorithm_used, ALGO_RAKING);
    char expected[MESSAGE_SIZE];
    std::snprintf(expected, sizeof expected, "raking: %d iters, max_error=%.2e", r.iterations,
                  r.max_error);
    EXPECT_STREQ(r.message, expected);
    EXPECT_EQ(r.min_alpha_seen, 0.0);  // ORIS-family fields keep their initial values
    EXPECT_EQ(r.homotopy_final_factor, 0.0);
    EXPECT_EQ(r.sor_min_omega, 1.0);
    EXPECT_LE(r.max_error, 0.01);
}

// The problem is the caller's settings plus what the entry derives from them
// and the choice: the effective penalties and acceleration, the greedy and
// eta switches; every other setting reaches the solvers as given.
TEST(BuildProblem, CarriesTheSettingsAndDerivesOnlyWhatTheChoiceChanges) {
    problem_data d = patterned(40, {2}, {{0.5, 0.5}});
    d.bind();
    calib_params s;
    s.max_weight = 2.5;
    s.bounds_on = BOUNDS_ON_INITIAL;
    s.sor_enabled = 2;
    s.rule = rule::plateau;
    s.homotopy_levels = 3;
    s.cancel_user_data = &d;
    const struct {
        int id;
        bool automatic, ratio_flag;
        double capacity_penalty, alm_penalty;
        int accelerate, scheduler, eta_mode;
        // what the problem holds
        double capacity, alm;
        int accelerated, greedy, eta_on;
        bool auto_oris;
    } cases[] = {
        {ALGO_ORIS_SOFT, false, false, 0.3, 0.5, 0, 1, 1, 0.3, 0.5, 0, 1, 1, false},
        {ALGO_ORIS, false, false, 0.3, -2.0, 1, 2, 2, 0.0, 0.0, 1, 0, 0, false},
        {ALGO_ORIS, true, true, -1.0, 0.0, 0, 0, 0, 0.0, 0.0, 1, 0, 0, true},
        {ALGO_ORIS_SOFT, false, false, -1.0, 0.25, 3, 0, 0, 0.0, 0.25, 1, 0, 0, false},
        {ALGO_RAKING, true, false, 0.3, 0.5, 0, 1, 0, 0.0, 0.5, 0, 1, 0, false},
    };
    for (const auto& c : cases) {
        s.capacity_penalty = c.capacity_penalty;
        s.alm_penalty = c.alm_penalty;
        s.accelerate = c.accelerate;
        s.scheduler = c.scheduler;
        s.eta_mode = c.eta_mode;
        const solver_choice choice{c.id, c.automatic, c.ratio_flag};
        const calib_problem p = build_problem(d.n, d.K(), d.weights.data(), d.code_ptrs.data(),
                                              d.cat_counts.data(), d.target_ptrs.data(), s, choice);
        SCOPED_TRACE(c.id);
        EXPECT_EQ(p.capacity_penalty, c.capacity);
        EXPECT_EQ(p.alm_penalty, c.alm);
        EXPECT_EQ(p.accelerate, c.accelerated);
        EXPECT_EQ(p.greedy_scheduler, c.greedy);
        EXPECT_EQ(p.eta_schedule_on, c.eta_on);
        EXPECT_EQ(p.auto_oris, c.auto_oris);
        EXPECT_FALSE(p.soft_capacity);  // set by oris_soft's row when it runs
        EXPECT_EQ(p.max_weight, 2.5);
        EXPECT_EQ(p.bounds_on, BOUNDS_ON_INITIAL);
        EXPECT_EQ(p.sor_enabled, 2);
        EXPECT_EQ(p.rule, rule::plateau);
        EXPECT_EQ(p.homotopy_levels, 3);
        EXPECT_EQ(p.cancel_user_data, &d);
        EXPECT_EQ(p.weights, d.weights.data());
        EXPECT_EQ(p.n, d.n);
        EXPECT_EQ(p.cells, nullptr);  // lent by the entry after building
    }
}

// The ORIS family's report in the result as each row's flags say: copied from
// ORIS's outcome, a fresh outcome's start values for newton_kl, the result's
// initial values for the others; the common report of every method.
TEST(Dispatch, OrisFamilyReportFollowsTheRowsFlags) {
    enum source { initial, fresh_outcome, own_run };
    const struct {
        int algorithm;
        source oris_fields;
    } cases[] = {
        {ALGO_RAKING, initial},          {ALGO_GREG, initial}, {ALGO_SINKHORN, initial},
        {ALGO_NEWTON_KL, fresh_outcome}, {ALGO_ORIS, own_run}, {ALGO_ORIS_SOFT, own_run},
    };
    for (const auto& c : cases) {
        problem_data d = patterned(400, {3, 4}, {{0.2, 0.3, 0.5}, {0.1, 0.2, 0.3, 0.4}});
        calib_params params;
        params.algorithm = c.algorithm;
        params.homotopy_levels = 2;
        calib_result r;
        std::memset(static_cast<void*>(&r), 0x5a, sizeof r);  // what the call must not keep
        ASSERT_EQ(d.calibrate(&params, &r), CALIB_CONVERGED) << c.algorithm << " " << r.message;
        EXPECT_EQ(r.algorithm_used, c.algorithm);
        EXPECT_EQ(r.first_algorithm, c.algorithm);
        EXPECT_EQ(r.retry_status, -1);
        EXPECT_GT(r.iterations, 0) << c.algorithm;
        EXPECT_LE(r.max_error, params.tol_abs) << c.algorithm;  // measured on the returned weights
        switch (c.oris_fields) {
            case initial:
                EXPECT_EQ(r.min_alpha_seen, 0.0) << c.algorithm;
                EXPECT_EQ(r.final_alpha, 0.0) << c.algorithm;
                EXPECT_EQ(r.homotopy_final_factor, 0.0) << c.algorithm;
                EXPECT_EQ(r.homotopy_levels_used, 0) << c.algorithm;
                break;
            case fresh_outcome:
                EXPECT_EQ(r.min_alpha_seen, 1.0);
                EXPECT_EQ(r.final_alpha, 1.0);
                EXPECT_EQ(r.homotopy_final_factor, 1.0);
                EXPECT_EQ(r.homotopy_levels_used, 0);
                break;
            case own_run:
                EXPECT_EQ(r.homotopy_levels_used, 2) << c.algorithm;  // both levels ran
                EXPECT_GT(r.min_alpha_seen, 0.0) << c.algorithm;
                EXPECT_LE(r.min_alpha_seen, r.final_alpha) << c.algorithm;
                break;
        }
        EXPECT_EQ(r.n_cells_active, 0) << c.algorithm;  // 12 cells of 400: the log-space path
    }
}

}  // namespace

namespace {

TEST(FinalCheck, ThresholdsAndBoundSlack) {
    problem_data d = patterned(40, {2}, {{0.5, 0.5}});
    calib_problem p = d.problem();
    // The defaults: a relative rule may stop a run, tol_abs is the threshold.
    EXPECT_EQ(acceptance_threshold(p), 1e-6);
    EXPECT_EQ(accepted_metric(p), metric::max_err);
    struct threshold_case {
        double absolute_tol, pct_tol;
        int rule, stop_when, metric;
        double threshold;
        int judged;
    };
    const threshold_case cases[] = {
        // the absolute test given
        {1e-11, 0.001, rule::improvement, stop_when::any, metric::max_err, 1e-11, metric::max_err},
        // rule::threshold on pct_tol
        {0.0, 1e-4, rule::threshold, stop_when::any, metric::max_err, 1e-4, metric::max_err},
        // either test suffices
        {1e-8, 1e-4, rule::threshold, stop_when::any, metric::max_err, 1e-4, metric::max_err},
        // both must hold
        {1e-8, 1e-4, rule::threshold, stop_when::all, metric::max_err, 1e-8, metric::max_err},
        // a threshold on KL holds KL
        {1e-8, 0.0, rule::improvement, stop_when::any, metric::kl, 1e-8, metric::kl},
        // a relative rule on KL: tol_abs
        {0.0, 0.001, rule::plateau, stop_when::any, metric::kl, 1e-6, metric::max_err},
        // a change is no share error
        {0.0, 0.05, rule::threshold, stop_when::any, metric::l1_weight, 0.05, metric::max_err},
    };
    for (const threshold_case& c : cases) {
        p.absolute_tol = c.absolute_tol;
        p.pct_tol = c.pct_tol;
        p.rule = c.rule;
        p.stop_when = c.stop_when;
        p.metric = c.metric;
        EXPECT_EQ(acceptance_threshold(p), c.threshold) << c.absolute_tol << " " << c.pct_tol;
        EXPECT_EQ(accepted_metric(p), c.judged) << c.absolute_tol << " " << c.pct_tol;
    }
    EXPECT_DOUBLE_EQ(acceptance_limit(1e-6), 1e-6 * (1 + 1e-6) + 0x1p-56);
    EXPECT_LT(acceptance_limit(1e-300), 1e-16);  // rounding never meets a threshold below it
    EXPECT_FALSE(outside_bounds(3.4000000000032, 0.4, 3.4));  // a rounding error beyond the bound
    EXPECT_TRUE(outside_bounds(3.40001, 0.4, 3.4));
    EXPECT_FALSE(outside_bounds(-1e-13, 0.0, 5.0));
    EXPECT_TRUE(outside_bounds(-1e-11, 0.0, 5.0));
    EXPECT_TRUE(outside_bounds(std::nan(""), 0.0, 5.0));
    EXPECT_FALSE(outside_bounds(1e300, 0.0, INF));
}

TEST(FinalCheck, AClaimTheWeightsDoNotBearOutBecomesAStall) {
    // A converged result whose weights miss the targets by 0.1: 20
    // observations of each category, weighted 1.2 and 0.8.
    problem_data d = patterned(40, {2}, {{0.5, 0.5}});
    for (int i = 0; i < d.n; ++i) d.codes[0][static_cast<std::size_t>(i)] = i % 2;
    d.bind();
    calib_problem p = d.problem();
    std::vector<double> w(static_cast<std::size_t>(d.n));
    for (int i = 0; i < d.n; ++i)
        w[static_cast<std::size_t>(i)] = d.codes[0][static_cast<std::size_t>(i)] == 0 ? 1.2 : 0.8;
    p.weights = w.data();
    calib_result r;
    r.status = CALIB_CONVERGED;
    r.max_error = 1e-9;
    r.convergence_iter = 7;
    check_returned_weights(p, ALGO_RAKING, r);
    EXPECT_EQ(r.status, CALIB_STALLED);
    EXPECT_EQ(r.convergence_iter, -1);
    EXPECT_NEAR(r.max_error, 0.1, 1e-12);
    EXPECT_EQ(std::string(r.message).rfind(
                  "raking: returned weights miss the targets by max_error=1.00e-01", 0),
              0u)
        << r.message;
}

// What the expansion measured stands for the returned weights only when it
// was measured on that very array, with a total within rounding of n and no
// weight near a bound's edge: elsewhere the check reads the weights. The
// weights miss the targets by 0.1; the record claims cell sums that meet
// them, so the status shows which the check believed.
TEST(FinalCheck, SumsOfTheExpansionOnlyForTheWeightsTheyDescribe) {
    struct record_case {
        const char* name;
        bool same_array;
        bool near_bound;
        double total;
        int status;
    };
    const std::vector<record_case> cases = {
        {"measured on the returned weights", true, false, 40.0, CALIB_CONVERGED},
        {"measured on another array", false, false, 40.0, CALIB_STALLED},
        {"a weight near a bound's edge", true, true, 40.0, CALIB_STALLED},
        {"total off n", true, false, 40.0 * (1 + 1e-9), CALIB_STALLED},
    };
    problem_data d = patterned(40, {2}, {{0.5, 0.5}});
    for (int i = 0; i < d.n; ++i) d.codes[0][static_cast<std::size_t>(i)] = i % 2;
    d.bind();
    cell_table cells;
    ASSERT_EQ(
        build_cell_table(d.n, 1, d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &cells),
        0);
    ASSERT_EQ(cells.n_cells, 2);
    std::vector<double> w(static_cast<std::size_t>(d.n)), other(w.size(), 1.0);
    for (int i = 0; i < d.n; ++i)
        w[static_cast<std::size_t>(i)] = d.codes[0][static_cast<std::size_t>(i)] == 0 ? 1.2 : 0.8;
    for (const record_case& c : cases) {
        SCOPED_TRACE(c.name);
        calib_problem p = d.problem();
        p.weights = w.data();
        p.cells = &cells;
        written_sums sums;
        sums.weights = c.same_array ? w.data() : other.data();
        sums.total = c.total;
        sums.near_bound = c.near_bound;
        sums.cell_sums = {20.0, 20.0};
        p.sums_written = &sums;
        calib_result r;
        r.status = CALIB_CONVERGED;
        check_returned_weights(p, ALGO_RAKING, r);
        EXPECT_EQ(r.status, c.status) << r.message;
    }
}

}  // namespace

namespace {

// 40 observations alternating between two categories; the returned weights
// are 1.2 on category 0 and 0.8 on category 1 at the given scale, which
// meets targets {0.6, 0.4} exactly.
struct returned_case {
    const char* name;
    int status_in;          // the status the solver reported
    double scale;           // the returned weights' total over n
    double absolute_tol;    // 0: the default rule (tol_abs)
    double target0;         // category 0's target
    int bounds_mode;
    double max_weight;
    int status_out;
    const char* message_start;  // "" : the message is left for the final block
};

class ReturnedWeights : public ::testing::TestWithParam<returned_case> {};

TEST_P(ReturnedWeights, OneRuleDecidesTheStatus) {
    const returned_case& c = GetParam();
    problem_data d = patterned(40, {2}, {{c.target0, 1.0 - c.target0}});
    for (int i = 0; i < d.n; ++i) d.codes[0][static_cast<std::size_t>(i)] = i % 2;
    d.bind();
    calib_problem p = d.problem();
    p.absolute_tol = c.absolute_tol;
    p.bounds_mode = c.bounds_mode;
    p.max_weight = c.max_weight;
    std::vector<double> w(static_cast<std::size_t>(d.n));
    for (int i = 0; i < d.n; ++i) w[static_cast<std::size_t>(i)] = c.scale * (i % 2 == 0 ? 1.2 : 0.8);
    p.weights = w.data();
    calib_result r;
    r.status = c.status_in;
    r.iterations = 9;
    copy_message(r.message, "solver's own line");
    check_returned_weights(p, ALGO_RAKING, r);
    EXPECT_EQ(r.status, c.status_out) << r.message;
    if (c.message_start[0] != '\0') {
        EXPECT_EQ(std::string(r.message).rfind(c.message_start, 0), 0u) << r.message;
    }
    if (c.status_out == CALIB_CONVERGED && c.status_in != CALIB_CONVERGED) {
        EXPECT_STREQ(r.message, "");
        EXPECT_EQ(r.convergence_iter, 9);
    }
    // Every status but refused input hands back weights of total n.
    double total = 0.0;
    for (const double v : w) total += v;
    EXPECT_NEAR(total, d.n, 1e-12 * d.n);
    // The count is of the returned weights in units of their mean.
    EXPECT_EQ(r.n_bounds_violated, c.max_weight < 1.2 ? d.n / 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    FinalCheck, ReturnedWeights,
    ::testing::Values(
        // a claim the weights bear out stands, whatever their scale
        returned_case{"claimMet", CALIB_CONVERGED, 1.0, 0.0, 0.6, 0, INF, CALIB_CONVERGED, ""},
        returned_case{"claimMetScaled", CALIB_CONVERGED, 0.9972, 0.0, 0.6, 0, INF, CALIB_CONVERGED, ""},
        // a relative rule stopped the run 1e-4 short of the targets
        returned_case{"claimMissed", CALIB_CONVERGED, 1.0, 0.0, 0.6001, 0, INF, CALIB_STALLED,
                      "raking: returned weights miss the targets by max_error=1.00e-04 "
                      "(threshold 1.00e-06)"},
        // within tol_abs but not within the absolute threshold the caller set
        returned_case{"claimAboveAbsoluteTol", CALIB_CONVERGED, 1.0, 1e-11, 0.6 + 5e-9, 0, INF,
                      CALIB_STALLED, "raking: returned weights miss the targets by max_error=5.00e-09"},
        // targets met, but a weight above an enforced bound
        returned_case{"claimOutsideBounds", CALIB_CONVERGED, 1.0, 0.0, 0.6, 1, 1.15, CALIB_STALLED,
                      "raking: 20 returned weights outside the bounds [0, 1.15] (max_error="},
        // the same bound only counted under bounds_mode 0
        returned_case{"countedOnly", CALIB_CONVERGED, 1.0, 0.0, 0.6, 0, 1.15, CALIB_CONVERGED, ""},
        // stopped on their own terms with weights that meet the caller's threshold
        returned_case{"stallMet", CALIB_STALLED, 1.0, 1e-11, 0.6 + 6.2e-12, 0, INF, CALIB_CONVERGED, ""},
        returned_case{"budgetMetScaled", CALIB_BUDGET_EXHAUSTED, 1.0028, 0.0, 0.6, 0, INF,
                      CALIB_CONVERGED, ""},
        returned_case{"noconvMissed", CALIB_NOCONV, 0.5, 0.0, 0.61, 0, INF, CALIB_NOCONV,
                      "solver's own line"},
        returned_case{"stallOutsideBounds", CALIB_STALLED, 1.0, 0.0, 0.6, 2, 1.15, CALIB_STALLED,
                      "solver's own line"},
        // a proof of infeasibility stands
        returned_case{"infeasibleKept", CALIB_INFEASIBLE, 3.0, 0.0, 0.6, 0, INF, CALIB_INFEASIBLE,
                      "solver's own line"}),
    [](const ::testing::TestParamInfo<returned_case>& i) { return std::string(i.param.name); });

}  // namespace
