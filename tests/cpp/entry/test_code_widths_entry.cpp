// calibrate_weights_codes: the same weights and result from codes of one,
// two or four bytes as calibrate_weights_numeric gives; another width is
// refused with status 3 and the initial weights handed back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "include/tallowmere/tallowmere.h"
#include "tests/cpp/fixtures.h"

namespace {

// Each algorithm runs once on int codes as the reference, then once per width with the same
// settings and thread count. The status is compared with the reference's, not required to be
// convergence.
TEST(CodeWidthsEntry, EveryWidthGivesTheWeightsOfIntCodes) {
    tlm_test::problem_data d = tlm_test::random_problem(70001, {3, 5, 9}, 4);
    d.bind();
    tlm::calib_params params;
    params.threads = 2;
    for (int algorithm : {tlm::ALGO_AUTO, tlm::ALGO_RAKING, tlm::ALGO_GREG, tlm::ALGO_NEWTON_KL}) {
        SCOPED_TRACE(algorithm);
        params.algorithm = algorithm;
        std::vector<double> want(d.weights.size());
        tlm::calib_result expected;
        const int status = tlm::calibrate_weights_numeric(
            d.n, d.K(), d.weights.data(), want.data(), d.code_ptrs.data(), d.cat_counts.data(),
            d.target_ptrs.data(), nullptr, &params, &expected);
        std::vector<std::vector<std::int8_t>> c8;
        std::vector<std::vector<std::int16_t>> c16;
        for (const auto& c : d.codes) {
            // The range constructor converts each code. With at most 9 categories per margin the
            // codes fit a signed byte, so narrowing loses nothing.
            c8.emplace_back(c.begin(), c.end());
            c16.emplace_back(c.begin(), c.end());
        }
        for (int bytes : {1, 2, 4}) {
            std::vector<const void*> columns;
            // The columns are untyped, so bytes alone tells the callee how to read them and must
            // match the buffer chosen here. Width 4 reuses the int codes directly.
            for (std::size_t k = 0; k < d.codes.size(); ++k)
                columns.push_back(bytes == 1   ? static_cast<const void*>(c8[k].data())
                                  : bytes == 2 ? static_cast<const void*>(c16[k].data())
                                               : static_cast<const void*>(d.codes[k].data()));
            // Filled anew for each width, so results of an earlier width cannot pass for this
            // one's.
            std::vector<double> got(d.weights.size(), -1.0);
            tlm::calib_result r;
            EXPECT_EQ(tlm::calibrate_weights_codes(d.n, d.K(), d.weights.data(), got.data(),
                                                   columns.data(), bytes, d.cat_counts.data(),
                                                   d.target_ptrs.data(), nullptr, &params, &r),
                      status)
                << bytes;
            // Compares bit patterns with no tolerance: a change in summation order that shifts the
            // last digit already fails.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                << bytes;
            // Matters most for ALGO_AUTO, where the choice of solver must not depend on the code
            // width.
            EXPECT_EQ(r.algorithm_used, expected.algorithm_used);
            EXPECT_STREQ(r.message, expected.message);
        }
    }
}

TEST(CodeWidthsEntry, AnotherWidthIsRefused) {
    tlm_test::problem_data d = tlm_test::random_problem(500, {3, 4}, 6);
    d.bind();
    // The buffers are valid int codes, so the width is the only thing wrong with the call.
    std::vector<const void*> columns(d.code_ptrs.begin(), d.code_ptrs.end());
    std::vector<double> out(d.weights.size(), -1.0);
    tlm::calib_result r;
    for (int bytes : {0, 3, 8}) {
        EXPECT_EQ(tlm::calibrate_weights_codes(d.n, d.K(), d.weights.data(), out.data(),
                                               columns.data(), bytes, d.cat_counts.data(),
                                               d.target_ptrs.data(), nullptr, nullptr, &r),
                  tlm::CALIB_INVALID);
        EXPECT_STREQ(r.message, "code_bytes must be 1, 2 or 4");
        // Exact equality: the initial weights come back unscaled, replacing the -1 fill.
        EXPECT_EQ(out, d.weights);
    }
}

}  // namespace
