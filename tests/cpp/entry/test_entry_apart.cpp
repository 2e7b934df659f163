// calibrate_weights_into: initial weights read apart from the output give the
// same result as calibrate_weights in place, never write the input, and leave
// the initial weights in the output on every exit that calibrates nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;
using tlm_test::same_bits;

namespace {

struct apart_case {
    const char* name;
    int algorithm;
    double min_weight;
    double max_weight;
    int inner_max_iter;
    bool break_targets;    // first margin's targets no longer sum to 1
    bool subnormal_first;  // first weight subnormal
};

std::vector<apart_case> cases() {
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"auto", 0, 0.0, inf, 500, false, false},
        {"auto bounded", 0, 0.3, 2.5, 500, false, false},
        {"auto rerun with newton_kl", 0, 0.0, inf, 1, false, false},
        {"oris", 1, 0.0, 3.0, 500, false, false},
        {"raking", 3, 0.0, 3.0, 500, false, false},
        {"sinkhorn", 4, 0.0, 3.0, 500, false, false},
        {"chebyshev", 5, 0.0, 3.0, 500, false, false},
        {"greg", 6, 0.0, 5.0, 500, false, false},
        {"oris_soft", 8, 0.0, 3.0, 500, false, false},
        {"greenkhorn", 9, 0.0, inf, 500, false, false},
        {"logit", 10, 0.2, 4.0, 500, false, false},
        {"newton_kl", 11, 0.0, 3.0, 500, false, false},
        {"refused input", 0, 0.0, inf, 500, true, false},
        {"infeasible boxes", 3, 2.0, 5.0, 500, false, false},
        {"subnormal weight", 0, 0.0, inf, 500, false, true},
    };
}

}  // namespace

TEST(EntryApart, SameResultAsInPlaceAndInputUntouched) {
    for (const apart_case& c : cases()) {
        SCOPED_TRACE(c.name);
        problem_data d = tlm_test::random_problem(600, {2, 3, 4}, 17);
        if (c.break_targets) d.targets[0][0] += 0.01;
        if (c.subnormal_first) d.weights[0] = 1e-310;
        calib_params params;
        params.algorithm = c.algorithm;
        params.min_weight = c.min_weight;
        params.max_weight = c.max_weight;
        params.inner_max_iter = c.inner_max_iter;

        const std::vector<double> initial = d.weights;
        calib_result in_place;
        const int s1 = d.calibrate(&params, &in_place);
        const std::vector<double> in_place_weights = d.weights;

        d.weights = initial;
        d.bind();
        std::vector<double> out(initial.size(), std::numeric_limits<double>::quiet_NaN());
        calib_result apart;
        const int s2 =
            calibrate_weights_into(d.n, d.K(), d.weights.data(), out.data(), d.code_ptrs.data(),
                                   d.cat_counts.data(), d.target_ptrs.data(), &params, &apart);

        EXPECT_EQ(s1, s2);
        EXPECT_EQ(in_place.status, apart.status);
        EXPECT_EQ(in_place.algorithm_used, apart.algorithm_used);
        EXPECT_EQ(in_place.iterations, apart.iterations);
        EXPECT_EQ(std::string(in_place.message), std::string(apart.message));
        EXPECT_EQ(in_place.n_bounds_violated, apart.n_bounds_violated);
        EXPECT_TRUE(same_bits(in_place_weights, out));
        EXPECT_TRUE(same_bits(initial, d.weights));  // the input is read only
        if (c.break_targets || c.min_weight >= 2.0) {
            EXPECT_NE(s2, CALIB_CONVERGED);
            // nothing calibrated: refused input as given, a refused solution
            // as the initial weights in units of the mean weight
            const std::vector<double> expected =
                c.break_targets ? initial : tlm_test::in_mean_units(initial);
            for (std::size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], expected[i], 1e-12 * expected[i]);
        }
        if (c.inner_max_iter == 1) {
            EXPECT_EQ(apart.algorithm_used, ALGO_NEWTON_KL);
        }
    }
}
