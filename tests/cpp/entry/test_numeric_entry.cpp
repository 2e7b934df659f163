// The numeric entry: the linear distance against the closed-form linear
// calibration solved here by Gaussian elimination, the refusals, and an
// interrupted call.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "include/tallowmere/tallowmere.h"

using namespace tlm;

namespace {

// Runs the numeric entry on random problems with one margin of three categories and one numeric
// column whose weighted mean is prescribed. A generator draws the data, run packs it into pointer
// arrays and calls the entry, and closed_form_linear computes reference weights without the
// library. One test compares the two, and the others expect a refused or interrupted call to leave
// the initial weights in the output vector. The problem is const throughout run, so its weights
// stay available for comparison.
struct numeric_problem {
    int n = 0;
    std::vector<double> w;
    std::vector<int> codes;
    std::vector<double> targets{0.3, 0.3, 0.4};
    std::vector<double> x;
    double mean = 0.0;
};

// x grows with the category, so the margin and the column are correlated. The wanted mean is 3%
// above the current weighted mean, so the initial weights do not meet it already. n must be
// positive, or the division by ws fails to give a number.
numeric_problem random_problem(unsigned seed, int n = 300) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    numeric_problem p;
    p.n = n;
    double wx = 0.0, ws = 0.0;
    for (int i = 0; i < n; ++i) {
        p.w.push_back(0.5 + 1.5 * u(rng));
        // The remainder keeps the code within 0 to 2 even if rounding lets the product reach 3.
        p.codes.push_back(static_cast<int>(3 * u(rng)) % 3);
        p.x.push_back(10.0 * u(rng) + 2.0 * p.codes.back());
        wx += p.w.back() * p.x.back();
        ws += p.w.back();
    }
    p.mean = 1.03 * wx / ws;
    return p;
}

// params is taken by value, so setting the algorithm does not touch the caller's copy. The pointer
// arrays are locals and live only for this call.
int run(const numeric_problem& p, int algorithm, std::vector<double>& out, calib_result& r,
        calib_params params = {}) {
    params.algorithm = algorithm;
    const int* codes[] = {p.codes.data()};
    const int counts[] = {3};
    const double* targets[] = {p.targets.data()};
    const double* columns[] = {p.x.data()};
    numeric_totals numeric;
    numeric.J = 1;
    numeric.columns = columns;
    numeric.means = &p.mean;
    // The initial weights are all at least 0.5, so finding them in out after a refusal proves that
    // the entry copied them there.
    out.assign(p.w.size(), 0.0);
    return calibrate_weights_numeric(p.n, 1, p.w.data(), out.data(), codes, counts, targets,
                                     &numeric, &params, &r);
}

// w = d (1 + x' beta) with X'w = T, X = (dummies of the three categories, x):
// the 4 x 4 normal equations by elimination with partial pivoting.
std::vector<double> closed_form_linear(const numeric_problem& p) {
    // There is no constant column: the three dummies already add up to 1 in every row, and a
    // constant would make the matrix singular.
    const int m = 4;
    const double n = p.n;
    double D = 0;
    for (double v : p.w) D += v;
    std::vector<double> A(m * m, 0.0), b(m, 0.0);
    // The totals are on the scale of n: with n = 300, a target of 0.3 becomes 90.
    std::vector<double> T = {n * p.targets[0], n * p.targets[1], n * p.targets[2], n * p.mean};
    for (int i = 0; i < p.n; ++i) {
        // The initial weights are rescaled to sum to n, matching the scale of T. The final loop
        // must use the same factor.
        const double d = p.w[i] * n / D;
        double xi[4] = {0, 0, 0, p.x[i]};
        xi[p.codes[i]] = 1.0;
        for (int a = 0; a < m; ++a) {
            b[a] += d * xi[a];
            for (int c = 0; c < m; ++c) A[a * m + c] += d * xi[a] * xi[c];
        }
    }
    // Since X'w = X'd + A beta, the right-hand side is the gap between the wanted totals and those
    // of the rescaled weights.
    for (int a = 0; a < m; ++a) b[a] = T[a] - b[a];
    for (int col = 0; col < m; ++col) {
        int piv = col;
        for (int r = col + 1; r < m; ++r)
            if (std::fabs(A[r * m + col]) > std::fabs(A[piv * m + col])) piv = r;
        for (int c = 0; c < m; ++c) std::swap(A[col * m + c], A[piv * m + c]);
        std::swap(b[col], b[piv]);
        for (int r = col + 1; r < m; ++r) {
            // The pivot is nonzero only if each category is observed and x is not constant within
            // every category.
            const double f = A[r * m + col] / A[col * m + col];
            for (int c = col; c < m; ++c) A[r * m + c] -= f * A[col * m + c];
            b[r] -= f * b[col];
        }
    }
    std::vector<double> beta(m);
    // Goes from the last row upwards, as each row needs the beta values of the later columns.
    for (int r = m - 1; r >= 0; --r) {
        double s = b[r];
        for (int c = r + 1; c < m; ++c) s -= A[r * m + c] * beta[c];
        beta[r] = s / A[r * m + r];
    }
    std::vector<double> w(p.n);
    for (int i = 0; i < p.n; ++i) {
        double xi[4] = {0, 0, 0, p.x[i]};
        xi[p.codes[i]] = 1.0;
        double u = 0;
        for (int a = 0; a < m; ++a) u += xi[a] * beta[a];
        w[i] = p.w[i] * n / D * (1.0 + u);
    }
    return w;
}

}  // namespace

TEST(NumericEntry, LinearDistanceIsTheClosedFormLinearCalibration) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const numeric_problem p = random_problem(seed);
        std::vector<double> w;
        calib_result r;
        calib_params params;
        // The closed form knows no upper bound, so the bound must be lifted for the two to agree.
        params.max_weight = INF;
        ASSERT_EQ(run(p, ALGO_GREG, w, r, params), 0) << r.message;
        const std::vector<double> ref = closed_form_linear(p);
        // The tolerance is relative, so it requires positive reference weights; a negative one
        // would make it negative.
        for (int i = 0; i < p.n; ++i) EXPECT_NEAR(w[i], ref[i], 1e-10 * ref[i]);
        EXPECT_LE(r.max_error, 1e-10);
    }
}

TEST(NumericEntry, RefusalsLeaveTheInitialWeights) {
    const numeric_problem p = random_problem(4, 50);
    std::vector<double> w;
    calib_result r;
    EXPECT_EQ(run(p, ALGO_SINKHORN, w, r), CALIB_INVALID);
    EXPECT_NE(std::string(r.message).find("greg, raking, newton_kl, logit"), std::string::npos);
    for (int i = 0; i < p.n; ++i) EXPECT_EQ(w[i], p.w[i]);
    numeric_problem zero = p;
    // A column of zeros has mean 0 under any weights, while the wanted mean stays positive.
    zero.x.assign(p.x.size(), 0.0);
    EXPECT_EQ(run(zero, ALGO_GREG, w, r), CALIB_INVALID);
    EXPECT_NE(std::string(r.message).find("zero for every respondent"), std::string::npos);
    numeric_problem nan = p;
    nan.x[3] = NAN;
    EXPECT_EQ(run(nan, ALGO_RAKING, w, r), CALIB_INVALID);
    EXPECT_NE(std::string(r.message).find("not finite"), std::string::npos);
}

TEST(NumericEntry, CancelHookStopsTheNewtonLoop) {
    const numeric_problem p = random_problem(5, 2000);
    std::vector<double> w;
    calib_result r;
    calib_params params;
    params.cancel_fn = [](void*) { return true; };
    // The hook asks to stop whenever it is called. w and r are passed by reference, so what the
    // entry stored in them can still be examined after the exception.
    EXPECT_THROW(run(p, ALGO_RAKING, w, r, params), calib_interrupted);
    for (int i = 0; i < p.n; ++i) EXPECT_EQ(w[i], p.w[i]);
    EXPECT_STREQ(r.message, "interrupted");
}
