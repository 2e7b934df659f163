// The automatic choice retries with newton_kl when its raking or oris run
// does not converge, from the initial weights; the no-retry ids return the
// primary's outcome as it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// 100 observations, each its own cell of a 10 x 10 table (so the automatic
// choice with K = 2 picks raking), with weights that do not factor.
problem_data full_table() {
    problem_data d;
    d.n = 100;
    d.cat_counts = {10, 10};
    d.codes.assign(2, std::vector<int>(100));
    unsigned state = 2024;
    for (int i = 0; i < 100; ++i) {
        d.codes[0][i] = i % 10;
        d.codes[1][i] = i / 10;
        state = state * 1103515245u + 12345u;
        d.weights.push_back(0.5 + ((state >> 16) % 1000) / 500.0);
    }
    std::vector<double> a(10), b(10);
    double sa = 0, sb = 0;
    for (int j = 0; j < 10; ++j) {
        sa += (a[j] = 1.0 + 0.1 * j);
        sb += (b[j] = 2.0 - 0.1 * j);
    }
    for (int j = 0; j < 10; ++j) {
        a[j] /= sa;
        b[j] /= sb;
    }
    d.targets = {a, b};
    return d;
}

void collect(const char* line, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// A raking budget too small to converge.
calib_params starved(int algorithm) {
    calib_params p;
    p.algorithm = algorithm;
    p.inner_max_iter = 1;
    p.max_weight = INF;
    return p;
}

// 1000 observations in at most 40 cells: the automatic choice picks oris.
problem_data few_cells() { return tlm_test::random_problem(1000, {2, 4, 5}, 11); }

struct retry_case {
    const char* name;
    problem_data (*make)();
    int primary;
};

class Retry : public ::testing::TestWithParam<retry_case> {};

TEST_P(Retry, UnconvergedPrimaryRetriesFromTheInitialWeights) {
    const retry_case& c = GetParam();
    // The primary on its own ends with the budget exhausted.
    problem_data alone = c.make();
    calib_params pp = starved(c.primary);
    calib_result primary_result;
    ASSERT_EQ(alone.calibrate(&pp, &primary_result), CALIB_BUDGET_EXHAUSTED);

    problem_data d = c.make();
    std::vector<std::string> lines;
    calib_params params = starved(ALGO_AUTO);
    params.verbose = 1;
    params.log_fn = collect;
    params.log_user_data = &lines;
    calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED) << result.message;
    EXPECT_EQ(result.algorithm_used, ALGO_NEWTON_KL);
    int retry_lines = 0;
    for (const auto& l : lines) retry_lines += l == "auto: primary NOCONV; retrying with newton_kl";
    EXPECT_EQ(retry_lines, 1);
    // The final block names newton_kl.
    char want[MESSAGE_SIZE];
    std::snprintf(want, sizeof want, "newton_kl: %d iters, max_error=%.2e", result.iterations,
                  result.max_error);
    EXPECT_STREQ(result.message, want);
    // Nothing of the primary's ORIS-family fields survives.
    EXPECT_EQ(result.min_alpha_seen, 1.0);
    EXPECT_EQ(result.final_alpha, 1.0);
    EXPECT_EQ(result.sor_omega_mean, 1.0);
    EXPECT_EQ(result.homotopy_levels_used, 0);
    EXPECT_EQ(result.n_cells_active, 0);
    EXPECT_EQ(result.eta_final, 0.0);

    // Same weights as newton_kl run directly on the initial weights.
    problem_data direct = c.make();
    calib_params np = starved(ALGO_NEWTON_KL);
    calib_result direct_result;
    ASSERT_EQ(direct.calibrate(&np, &direct_result), CALIB_CONVERGED);
    EXPECT_EQ(d.weights, direct.weights);
    EXPECT_EQ(result.iterations, direct_result.iterations);
    EXPECT_EQ(result.max_error, direct_result.max_error);
}

INSTANTIATE_TEST_SUITE_P(NewtonKlRetry, Retry,
                         ::testing::Values(retry_case{"raking", full_table, ALGO_RAKING},
                                           retry_case{"oris", few_cells, ALGO_ORIS}),
                         [](const ::testing::TestParamInfo<retry_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(NewtonKlRetry, SilentWithoutVerbose) {
    problem_data d = full_table();
    calib_params params = starved(ALGO_AUTO);
    calib_result result;
    testing::internal::CaptureStderr();
    EXPECT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result.algorithm_used, ALGO_NEWTON_KL);
}

class NoRetry : public ::testing::TestWithParam<int> {};

TEST_P(NoRetry, ReturnsTheRakingOutcomeUnchanged) {
    problem_data d = full_table();
    std::vector<std::string> lines;
    calib_params params = starved(GetParam());
    params.verbose = 1;
    params.log_fn = collect;
    params.log_user_data = &lines;
    calib_result result;
    const int status = d.calibrate(&params, &result);
    EXPECT_EQ(status, CALIB_BUDGET_EXHAUSTED);
    EXPECT_EQ(result.algorithm_used, ALGO_RAKING);
    for (const auto& l : lines) EXPECT_EQ(l.find("retrying"), std::string::npos) << l;

    // The direct raking run gives the same weights and status.
    problem_data direct = full_table();
    calib_params rp = starved(ALGO_RAKING);
    calib_result direct_result;
    EXPECT_EQ(direct.calibrate(&rp, &direct_result), status);
    EXPECT_EQ(d.weights, direct.weights);
}

INSTANTIATE_TEST_SUITE_P(NewtonKlRetry, NoRetry, ::testing::Values(2, 7, 99, -1));

TEST(NewtonKlRetry, ConvergedRakingIsKept) {
    problem_data d = full_table();
    calib_params params;
    params.max_weight = INF;
    calib_result result;
    EXPECT_EQ(d.calibrate(&params, &result), CALIB_CONVERGED);
    EXPECT_EQ(result.algorithm_used, ALGO_RAKING);
}

}  // namespace
