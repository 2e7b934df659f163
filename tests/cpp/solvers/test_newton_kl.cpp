// newton_kl: the KL projection on designs with a closed-form answer, both
// step paths, the failure paths, the 5 % bound rule and the edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "solvers/newton/newton_kl_state.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Two margins whose cell counts and weights factor (count r_a c_b, weight
// u_a v_b): the KL projection is then the product of the per-margin ratios
// target / initial share, w_i * x_a * y_b, rescaled to sum n.
struct product_design {
    std::vector<int> r{1, 2};
    std::vector<int> c{1, 2, 3};
    std::vector<double> u{1.0, 2.0};
    std::vector<double> v{1.0, 0.5, 1.5};
    std::vector<double> ta{0.3, 0.7};
    std::vector<double> tb{0.5, 0.2, 0.3};
    int zero_weight_extras = 0;  // observations of weight 0 appended to cell (1, 2)

    problem_data data() const {
        problem_data d;
        d.cat_counts = {2, 3};
        d.targets = {ta, tb};
        d.codes.assign(2, {});
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 3; ++b)
                for (int k = 0; k < r[a] * c[b]; ++k) {
                    d.codes[0].push_back(a);
                    d.codes[1].push_back(b);
                    d.weights.push_back(u[a] * v[b]);
                }
        for (int k = 0; k < zero_weight_extras; ++k) {
            d.codes[0].push_back(1);
            d.codes[1].push_back(2);
            d.weights.push_back(0.0);
        }
        d.n = static_cast<int>(d.weights.size());
        return d;
    }

    std::vector<double> expected() const {
        const problem_data d = data();
        double sa[2] = {0, 0}, sb[3] = {0, 0, 0}, W = 0;
        for (int i = 0; i < d.n; ++i) {
            sa[d.codes[0][i]] += d.weights[i];
            sb[d.codes[1][i]] += d.weights[i];
            W += d.weights[i];
        }
        std::vector<double> out(static_cast<std::size_t>(d.n));
        double total = 0;
        for (int i = 0; i < d.n; ++i) {
            const int a = d.codes[0][i], b = d.codes[1][i];
            out[i] = d.weights[i] * (ta[a] * W / sa[a]) * (tb[b] * W / sb[b]);
            total += out[i];
        }
        for (auto& x : out) x *= d.n / total;
        return out;
    }
};

int failing_eigen(double*, int, double*, eigen_workspace&) { return 7; }
int failing_factor(double*, int, double) { return 3; }

calib_params newton_params() {
    calib_params p;
    p.algorithm = ALGO_NEWTON_KL;
    p.max_weight = INF;
    p.tol_abs = 1e-12;
    return p;
}

// newton_kl on the design under newton_params, with the given kernels.
solver_outcome solve_with(problem_data& d, const kl_kernels& kernels) {
    calib_problem p = d.problem();
    p.max_weight = INF;
    p.tol_abs = 1e-12;
    return newton_kl_solve_with(p, kernels);
}

void expect_relative(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (want[i] == 0.0)
            EXPECT_EQ(got[i], 0.0) << i;
        else
            EXPECT_NEAR(got[i] / want[i], 1.0, tol) << i;
    }
}

// ---------------------------------------------------------------- solution

enum class step_path { eigen, damped_cholesky };

class ProductSolution : public ::testing::TestWithParam<step_path> {};

TEST_P(ProductSolution, MatchesTheClosedFormInAFewIterations) {
    kl_kernels kernels = newton_kl_kernels();
    if (GetParam() == step_path::damped_cholesky) kernels.eigen = failing_eigen;
    product_design design;
    design.zero_weight_extras = 3;
    problem_data d = design.data();
    testing::internal::CaptureStderr();
    const solver_outcome result = solve_with(d, kernels);
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(result.status, CALIB_CONVERGED) << result.message;
    expect_relative(d.weights, design.expected(), 1e-10);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(d.weights[d.n - 1 - k], 0.0);
    EXPECT_LE(result.iterations, 10);
    EXPECT_LT(result.max_error, 1e-11);
    EXPECT_EQ(result.convergence_iter, result.iterations - 1);
    EXPECT_EQ(result.best_iter, result.iterations - 1);
    EXPECT_LT(result.best_error, 1e-12);
    EXPECT_EQ(result.convergence_solver_objective, result.best_error);
    EXPECT_EQ(result.n_bounds_violated, 0);
    EXPECT_EQ(result.n_bounds_clamped, 0);
    // The solver writes no message on success; the entry adds the generic line.
    EXPECT_STREQ(result.message, "");
    if (GetParam() == step_path::damped_cholesky)
        EXPECT_NE(err.find("[newton_kl] dsy_info=7 (LAPACK dsyevd failure)\n"), std::string::npos);
    else
        EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(NewtonKl, ProductSolution,
                         ::testing::Values(step_path::eigen, step_path::damped_cholesky));

TEST(NewtonKl, ReportsTheRuleSettingsItConvergedUnder) {
    product_design design;
    problem_data d = design.data();
    calib_params params = newton_params();
    params.metric = metric::chi2;
    params.rule = rule::plateau;
    params.pct_tol = 0.0;
    params.absolute_tol = 1e-4;
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED);
    EXPECT_EQ(result.convergence_metric, metric::chi2);
    EXPECT_EQ(result.convergence_rule, rule::plateau);
    // The tolerance applied to the share errors is tol_abs, whatever the rule settings.
    EXPECT_EQ(result.convergence_tol, params.tol_abs);
    // The other metrics are those of the returned weights, which meet the targets.
    EXPECT_NEAR(result.mean_error, 0.0, 1e-12);
    EXPECT_NEAR(result.kl, 0.0, 1e-12);
    EXPECT_NEAR(result.chi2, 0.0, 1e-12);
}

TEST(NewtonKl, RidgeOnlyShiftsTheStepNotTheSolution) {
    product_design design;
    problem_data d = design.data();
    calib_params params = newton_params();
    params.ridge_lambda = 0.05;
    params.outer_max_iter = 200;
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
    expect_relative(d.weights, design.expected(), 1e-10);
}

// ---------------------------------------------------------------- trust region

struct steihaug_case {
    double delta;
    std::vector<double> want;
};

class Steihaug : public ::testing::TestWithParam<steihaug_case> {};

TEST_P(Steihaug, SolvesInsideOrStopsOnTheBoundary) {
    // diag(1, 4) y = (3, 4): the solution (3, 1) has norm sqrt(10).
    const double d[] = {1.0, 4.0}, c[] = {3.0, 4.0};
    double y[2] = {0, 0};
    steihaug_diagonal(d, c, 2, GetParam().delta, y);
    EXPECT_NEAR(y[0], GetParam().want[0], 1e-12);
    EXPECT_NEAR(y[1], GetParam().want[1], 1e-12);
}

// Radius 1: the first conjugate-gradient step already leaves the region,
// so the answer is the boundary point along c.
INSTANTIATE_TEST_SUITE_P(NewtonKl, Steihaug,
                         ::testing::Values(steihaug_case{100.0, {3.0, 1.0}},
                                           steihaug_case{1.0, {0.6, 0.8}}));

// ---------------------------------------------------------------- failures

TEST(NewtonKl, ThreeFailedFactorisationsEndWithStatus3AndKeepTheWeights) {
    kl_kernels kernels = newton_kl_kernels();
    kernels.eigen = failing_eigen;
    kernels.factor = failing_factor;
    problem_data d = product_design().data();
    const std::vector<double> before = d.weights;
    testing::internal::CaptureStderr();
    const solver_outcome result = solve_with(d, kernels);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.status, CALIB_INVALID);
    // mu grows tenfold after each of the three failures, from 1e-3.
    EXPECT_STREQ(result.message, "newton_kl: LDLT failed 3x even at lm_mu=1.00e+00");
    EXPECT_EQ(result.iterations, 1);
    EXPECT_EQ(d.weights, before);
}

struct refusal_case {
    const char* name;
    int categories;  // of the single margin, one observation each
    double min_weight;
    int status;
    const char* message;
};

class CellBoundRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CellBoundRefusal, PassesTheCheckOnAndKeepsTheWeights) {
    const refusal_case& c = GetParam();
    problem_data d;
    d.n = c.categories;
    d.weights.assign(static_cast<std::size_t>(d.n), 1.0);
    d.codes = {std::vector<int>(static_cast<std::size_t>(d.n))};
    for (int i = 0; i < d.n; ++i) d.codes[0][i] = i;
    d.cat_counts = {c.categories};
    d.targets = {std::vector<double>(static_cast<std::size_t>(d.n), 1.0 / d.n)};
    d.weights[0] = 3.0;
    calib_params params = newton_params();
    params.min_weight = c.min_weight;
    calib_result result;
    const std::vector<double> before = d.weights;
    EXPECT_EQ(d.calibrate(&params, &result), c.status);
    EXPECT_STREQ(result.message, c.message);
    EXPECT_EQ(result.algorithm_used, ALGO_NEWTON_KL);
    // refused input comes back as given; a refused solution as the initial
    // weights in units of the mean weight
    EXPECT_EQ(d.weights, c.status == CALIB_INVALID ? before : tlm_test::in_mean_units(before));
}

INSTANTIATE_TEST_SUITE_P(
    NewtonKl, CellBoundRefusal,
    ::testing::Values(
        refusal_case{"tooManyCategories", 2049, 0.0, CALIB_INVALID,
                     "n_cats_total=2049 exceeds limit 2048; use method='oris' or 'raking'"},
        refusal_case{"lowerBoundsTooHigh", 10, 2.0, CALIB_INFEASIBLE,
                     "sum(L_c)=20 > n=10: lower bounds exceed total target mass"}),
    [](const ::testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

// Category 1 holds only weight-0 observations: it can never gain mass, the
// covariance is zero and the iteration falls back to the gradient step, which
// lowers the dual without end but moves the one row's predictor alone, so no
// weight changes: the step counts as vanished and the run stalls at once.
problem_data flat_problem() {
    problem_data d;
    d.n = 6;
    d.weights = {1, 2, 1, 2, 0, 0};
    d.codes = {{0, 0, 0, 0, 1, 1}};
    d.cat_counts = {2};
    d.targets = {{0.5, 0.5}};
    return d;
}

TEST(NewtonKl, FlatHessianTakesTheGradientStepAndSaysSo) {
    problem_data d = flat_problem();
    calib_params params = newton_params();
    params.outer_max_iter = 4;
    calib_result result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.calibrate(&params, &result), CALIB_STALLED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[newton_kl] degenerate lambda_max=0.000e+00 <= 0; skipping TSVD\n"),
              std::string::npos);
    EXPECT_EQ(result.iterations, 2);
    EXPECT_NE(std::string(result.message).find("has no weight to reach it"), std::string::npos);
    EXPECT_NEAR(result.max_error, 0.5, 1e-15);
    const std::vector<double> want = {1, 2, 1, 2, 0, 0};
    expect_relative(d.weights, want, 1e-15);  // only rescaled: sums to 6 already
}

// Targets outside what any weights can give (category 0 of the second margin
// and category 1 of the first need 0.6 + 0.7 of the total from disjoint
// cells): the middle cell's weight falls by a factor at every step and the
// share error approaches 0.15 without reaching it, so every budget is used.
int iterations_with_budget(int outer_max_iter) {
    problem_data d;
    d.n = 3;
    d.weights = {1, 1, 1};
    d.codes = {{0, 0, 1}, {0, 1, 1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.3, 0.7}, {0.6, 0.4}};
    calib_params params = newton_params();
    params.outer_max_iter = outer_max_iter;
    calib_result result;
    EXPECT_EQ(d.calibrate(&params, &result), CALIB_NOCONV) << outer_max_iter;
    return result.iterations;
}

TEST(NewtonKl, ABudgetBelowOneMeansFifty) {
    EXPECT_EQ(iterations_with_budget(0), 50);
    EXPECT_EQ(iterations_with_budget(-3), 50);
    EXPECT_EQ(iterations_with_budget(7), 7);
}

// ---------------------------------------------------------------- bounds

// One margin: the KL weights are w * target / share. m of n unit weights
// sit in category 1 with target 0.25 and end at 0.25 n / m. The count is of
// the weights handed back: the initial ones when the solution is refused.
struct bound_case {
    const char* name;
    int n;
    double min_weight, max_weight;
    int status, violated;
    const char* message;
};

class BoundRule : public ::testing::TestWithParam<bound_case> {};

TEST_P(BoundRule, RefusesTheWeightsOnlyAboveFivePercent) {
    const bound_case& c = GetParam();
    problem_data d;
    d.n = c.n;
    d.weights.assign(static_cast<std::size_t>(c.n), 1.0);
    d.codes = {std::vector<int>(static_cast<std::size_t>(c.n), 0)};
    d.codes[0][0] = d.codes[0][1] = 1;
    d.cat_counts = {2};
    d.targets = {{0.75, 0.25}};
    calib_params params = newton_params();
    params.min_weight = c.min_weight;
    params.max_weight = c.max_weight;
    calib_result result;
    const std::vector<double> before = d.weights;
    EXPECT_EQ(d.calibrate(&params, &result), c.status);
    EXPECT_EQ(result.n_bounds_violated, c.violated);
    EXPECT_EQ(result.n_bounds_clamped, 0);
    if (c.message[0] != '\0') {
        EXPECT_STREQ(result.message, c.message);
    } else {
        char generic[MESSAGE_SIZE];
        std::snprintf(generic, sizeof generic, "newton_kl: %d iters, max_error=%.2e",
                      result.iterations, result.max_error);
        EXPECT_STREQ(result.message, generic);
    }
    if (c.status == CALIB_CONVERGED) {
        // Accepted as they are, outside the bounds included.
        EXPECT_NEAR(d.weights[0], 0.25 * c.n / 2, 1e-9);
        EXPECT_NEAR(d.weights[2], 0.75 * c.n / (c.n - 2), 1e-9);
    } else {
        EXPECT_EQ(d.weights, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    NewtonKl, BoundRule,
    ::testing::Values(bound_case{"exactly5pct", 40, 0.0, 4.9, CALIB_CONVERGED, 2, ""},
                      bound_case{"above5pct", 39, 0.0, 4.8, CALIB_NOCONV, 0,
                                 "newton_kl: 5.1% of obs violate [min,max] weight bounds"},
                      bound_case{"lowerBound", 40, 0.8, 10.0, CALIB_NOCONV, 0,
                                 "newton_kl: 95.0% of obs violate [min,max] weight bounds"},
                      bound_case{"inside", 40, 0.5, 5.5, CALIB_CONVERGED, 0, ""}),
    [](const ::testing::TestParamInfo<bound_case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- edges

TEST(NewtonKl, SingleCategoryMarginsOnlyBringTheWeightsToTotalN) {
    // Nothing to tilt: the weights come back in units of the mean weight, n
    // w / sum w. With n = 1 the weight was once handed back as given (2).
    struct single_case {
        std::vector<double> weights;
        std::vector<std::vector<int>> codes;
    };
    const std::vector<single_case> cases = {
        {{0.5, 2.0, 4.0}, {{0, 0, 0}, {0, -1, 0}}},
        {{2.0}, {{0}}},
        {{3.0, 0.0}, {{0, 0}}},
    };
    for (const single_case& c : cases) {
        problem_data d;
        d.n = static_cast<int>(c.weights.size());
        d.weights = c.weights;
        d.codes = c.codes;
        d.cat_counts.assign(c.codes.size(), 1);
        d.targets.assign(c.codes.size(), std::vector<double>{1.0});
        const calib_params params = newton_params();
        calib_result result;
        EXPECT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED);
        EXPECT_EQ(result.max_error, 0.0);
        EXPECT_EQ(result.iterations, 0);
        double total = 0.0;
        for (double w : c.weights) total += w;
        for (std::size_t i = 0; i < c.weights.size(); ++i)
            EXPECT_DOUBLE_EQ(d.weights[i], c.weights[i] * d.n / total) << d.n << " " << i;
    }
}

TEST(NewtonKl, MissingCodesTakeNoPartInTheirMargin) {
    // Margin 1 of the last observation is missing: margin 1's shares are
    // among the first three observations only, and the last observation
    // keeps its place in margin 0 and in the total.
    problem_data d;
    d.n = 4;
    d.weights = {1, 2, 3, 4};
    d.codes = {{0, 1, 0, 1}, {0, 1, 1, -1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.5, 0.5}, {0.5, 0.5}};
    const calib_params params = newton_params();
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
    double total = 0, valid = 0, cat1 = 0, m0 = 0;
    for (int i = 0; i < 4; ++i) {
        total += d.weights[i];
        if (d.codes[1][i] >= 0) valid += d.weights[i];
        if (d.codes[1][i] == 1) cat1 += d.weights[i];
        if (d.codes[0][i] == 1) m0 += d.weights[i];
    }
    EXPECT_NEAR(total, 4.0, 1e-12);
    EXPECT_NEAR(m0 / total, 0.5, 1e-12);
    EXPECT_NEAR(cat1 / valid, 0.5, 1e-12);
    EXPECT_LT(result.max_error, 1e-12);
    EXPECT_GT(d.weights[3], 0.1);  // the respondent with the missing code keeps a real weight
}

TEST(NewtonKl, StopsStalledWhenNoWeightsMeetTheTargets) {
    // Targets no non-negative weights can meet (a linear programme says so):
    // the coefficients run away or the step vanishes far from them, which is
    // no convergence.
    problem_data d;
    d.n = 9;
    d.weights = {3.5, 2.5, 1.5, 2.0, 1.5, 1.5, 1.5, 3.5, 1.5};
    d.codes = {{0, 4, 4, 3, 3, 1, 4, 2, 4}, {3, 1, 3, 2, 3, 3, 3, 2, 0}};
    d.cat_counts = {5, 4};
    d.targets = {
        {0.12162566475722679, 0.21249751315306256, 0.16068316768605084, 0.12119424606520103,
         0.3839994083384587},
        {0.1015738626091256, 0.19473173037717578, 0.2859433411890802, 0.41775106582461846}};
    for (int algorithm : {ALGO_NEWTON_KL, ALGO_AUTO}) {
        problem_data run = d;
        calib_params params;
        params.algorithm = algorithm;
        calib_result result;
        testing::internal::CaptureStderr();
        const int status = run.calibrate(&params, &result);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(status, CALIB_CONVERGED) << algorithm;
        EXPECT_GT(result.max_error, params.tol_abs) << algorithm;
        EXPECT_EQ(result.convergence_iter, -1);
        if (result.algorithm_used == ALGO_NEWTON_KL) {
            EXPECT_TRUE(status == CALIB_STALLED || status == CALIB_NOCONV) << status;
            EXPECT_EQ(
                std::string(result.message).rfind("newton_kl: targets missed by max_error=", 0), 0u)
                << result.message;
        }
    }
}

TEST(NewtonKl, ReachesATightToleranceWhereTheDualIsFlat) {
    // Near the solution the dual no longer changes in double precision; the
    // run still reaches a share error of 1e-12.
    problem_data d;
    d.n = 2;
    d.weights = {2.2980309250086504, 0.4135668921295903};
    d.codes = {{1, 0}};
    d.cat_counts = {2};
    d.targets = {{0.30834824483179635, 0.6916517551682035}};
    calib_params params;
    params.algorithm = ALGO_NEWTON_KL;
    params.tol_abs = params.absolute_tol = 1e-12;
    params.pct_tol = 0;
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
    EXPECT_LT(result.max_error, 1e-12);
    EXPECT_NEAR(d.weights[1] / 2.0, 0.30834824483179635, 1e-12);
    EXPECT_EQ(result.convergence_tol, 1e-12);
}

TEST(NewtonKl, AReferenceCategoryErrorCountsInTheDecision) {
    // Seven categories whose non-reference errors would each pass a loose
    // tolerance while category 0 carries their sum: convergence needs the
    // reference category within the tolerance too.
    problem_data d = tlm_test::random_problem(600, {7, 3}, 5);
    calib_params params;
    params.algorithm = ALGO_NEWTON_KL;
    params.max_weight = INF;
    params.tol_abs = 1e-5;
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
    double W = 0;
    for (double w : d.weights) W += w;
    for (int k = 0; k < 2; ++k) {
        std::vector<double> T(static_cast<std::size_t>(d.cat_counts[k]), 0.0);
        for (int i = 0; i < d.n; ++i) T[static_cast<std::size_t>(d.codes[k][i])] += d.weights[i];
        for (int j = 0; j < d.cat_counts[k]; ++j)
            EXPECT_LT(std::fabs(T[static_cast<std::size_t>(j)] / W - d.targets[k][j]),
                      params.tol_abs)
                << k << j;
    }
}

TEST(NewtonKl, ARepeatedMarginConvergesAsTheProblemWithoutIt) {
    problem_data d = tlm_test::random_problem(500, {3, 4}, 9);
    problem_data twice = d;
    twice.codes.push_back(d.codes[0]);
    twice.cat_counts.push_back(d.cat_counts[0]);
    twice.targets.push_back(d.targets[0]);
    calib_params params = newton_params();
    params.tol_abs = 1e-11;
    calib_result once_r, twice_r;
    ASSERT_EQ(d.calibrate(&params, &once_r), CALIB_CONVERGED) << once_r.message;
    ASSERT_EQ(twice.calibrate(&params, &twice_r), CALIB_CONVERGED) << twice_r.message;
    expect_relative(twice.weights, d.weights, 1e-9);
}

}  // namespace
