// The threads setting through the entry: newton_kl, greg, logit and the
// numeric totals' solver give the same bits and the same result on one
// thread and on four, on a problem of several blocks of respondents and of
// cells (so that their sums run in blocks on the threads; under the
// sanitizers' lane this is also where those threads are checked).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/parallel_blocks.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;

namespace {

struct threads_case {
    const char* name;
    int algorithm;
    double min_weight, max_weight;
    bool numeric;
};

TEST(Threads, TheSameBitsOnOneThreadAndOnFour) {
    // 3 margins of 60 categories: most respondents in a cell of their own.
    const int n = 2 * static_cast<int>(PARALLEL_BLOCK_ROWS) + 1000;
    tlm_test::problem_data d = tlm_test::random_problem(n, {60, 60, 60}, 29);
    d.bind();
    std::vector<double> x(static_cast<std::size_t>(n));
    double xw = 0.0, w = 0.0;
    for (int i = 0; i < n; ++i) {
        const std::size_t u = static_cast<std::size_t>(i);
        x[u] = 1.0 + 0.01 * (i % 97) + 0.1 * d.codes[0][u] / 60.0;
        xw += x[u] * d.weights[u];
        w += d.weights[u];
    }
    const double* columns[] = {x.data()};
    const double means[] = {1.01 * xw / w};
    numeric_totals numeric;
    numeric.J = 1;
    numeric.columns = columns;
    numeric.means = means;
    const threads_case cases[] = {
        {"newton_kl", ALGO_NEWTON_KL, 0.0, INFINITY, false},
        {"greg", ALGO_GREG, 0.0, INFINITY, false},
        {"logit", ALGO_LOGIT, 0.05, 20.0, false},
        {"greg with a numeric total", ALGO_GREG, 0.0, INFINITY, true},
        {"raking with a numeric total", ALGO_RAKING, 0.0, INFINITY, true},
    };
    for (const threads_case& c : cases) {
        std::vector<std::vector<double>> out;
        std::vector<calib_result> results;
        for (int threads : {1, 4}) {
            calib_params params = calib_default_params();
            params.algorithm = c.algorithm;
            params.min_weight = c.min_weight;
            params.max_weight = c.max_weight;
            params.threads = threads;
            std::vector<double> weights(static_cast<std::size_t>(n));
            calib_result r;
            calibrate_weights_numeric(n, d.K(), d.weights.data(), weights.data(), d.code_ptrs.data(),
                                      d.cat_counts.data(), d.target_ptrs.data(),
                                      c.numeric ? &numeric : nullptr, &params, &r);
            out.push_back(weights);
            results.push_back(r);
        }
        EXPECT_EQ(results[0].status, results[1].status) << c.name;
        EXPECT_EQ(results[0].iterations, results[1].iterations) << c.name;
        EXPECT_EQ(std::string(results[0].message), std::string(results[1].message)) << c.name;
        EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(double)), 0)
            << c.name;
    }
}

}  // namespace
