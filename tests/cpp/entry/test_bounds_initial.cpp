// Bounds on the initial weight (bounds_on = BOUNDS_ON_INITIAL): every
// returned weight within [min_weight, max_weight] times its initial weight
// brought to the returned total, the count of the rows outside, the clamp
// that keeps the total, and the cell boxes' feasibility check.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "base/cell_table.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Two margins, initial weights that differ inside every cell, targets that
// need cell factors from 0.68 to 1.48 without bounds (a 2 x 2 table of one
// free mass: bounds [0.69, 1.6] hold the first cell on its lower bound).
problem_data uneven_problem() {
    problem_data d;
    d.n = 12;
    d.weights = {1.0, 3.0, 2.0, 0.5, 4.0, 1.5, 2.5, 1.0, 3.5, 0.8, 1.2, 2.2};
    d.codes = {{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}, {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.4, 0.6}, {0.55, 0.45}};
    return d;
}

// Largest and smallest w_i / (d_i sum(w) / sum(d)).
std::pair<double, double> ratio_range(const std::vector<double>& w, const std::vector<double>& d) {
    const double sw = std::accumulate(w.begin(), w.end(), 0.0);
    const double sd = std::accumulate(d.begin(), d.end(), 0.0);
    double lo = INFINITY, hi = -INFINITY;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const double r = w[i] / (d[i] * sw / sd);
        lo = std::fmin(lo, r);
        hi = std::fmax(hi, r);
    }
    return {lo, hi};
}

// Largest share error among the margins, from the weights.
double share_error(const problem_data& d, const std::vector<double>& w) {
    double worst = 0.0;
    const double total = std::accumulate(w.begin(), w.end(), 0.0);
    for (int k = 0; k < d.K(); ++k)
        for (int j = 0; j < d.cat_counts[static_cast<std::size_t>(k)]; ++j) {
            double s = 0.0;
            for (int i = 0; i < d.n; ++i)
                if (d.codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] == j)
                    s += w[static_cast<std::size_t>(i)];
            worst = std::fmax(worst, std::fabs(s / total - d.targets[static_cast<std::size_t>(k)]
                                                                   [static_cast<std::size_t>(j)]));
        }
    return worst;
}

TEST(BoundsOnInitial, EveryMethodThatConvergesKeepsEachRatioInside) {
    const int methods[] = {ALGO_ORIS, ALGO_ORIS_SOFT, ALGO_RAKING, ALGO_LOGIT, ALGO_GREG,
                           ALGO_GREENKHORN, ALGO_SINKHORN, ALGO_CHEBYSHEV, ALGO_NEWTON_KL};
    for (int id : methods) {
        problem_data d = uneven_problem();
        const std::vector<double> initial = d.weights;
        calib_params p;
        p.algorithm = id;
        p.min_weight = 0.69;
        p.max_weight = 1.6;
        p.bounds_mode = 1;
        p.bounds_on = BOUNDS_ON_INITIAL;
        p.tol_abs = 1e-10;
        p.inner_max_iter = 5000;
        calib_result r;
        const int status = d.calibrate(&p, &r);
        const auto range = ratio_range(d.weights, initial);
        // newton_kl does not bound: its point leaves the lower bound, which
        // it must say; every other method reaches the bounded point.
        EXPECT_EQ(status == CALIB_CONVERGED, id != ALGO_NEWTON_KL) << id << ": " << r.message;
        if (status == CALIB_CONVERGED) {
            EXPECT_GE(range.first, 0.69 * (1 - 1e-12)) << id;
            EXPECT_LE(range.second, 1.6 * (1 + 1e-12)) << id;
            EXPECT_LT(share_error(d, d.weights), 1e-8) << id;
            EXPECT_EQ(r.n_bounds_violated, 0) << id;
        } else {
            EXPECT_NE(r.message[0], '\0') << id;
        }
    }
}

TEST(BoundsOnInitial, RatiosAreCommonInsideACellAndBind) {
    problem_data d = uneven_problem();
    const std::vector<double> initial = d.weights;
    calib_params p;
    p.algorithm = ALGO_RAKING;
    p.min_weight = 0.69;
    p.max_weight = 1.6;
    p.bounds_mode = 1;
    p.bounds_on = BOUNDS_ON_INITIAL;
    p.tol_abs = 1e-12;
    calib_result r;
    ASSERT_EQ(d.calibrate(&p, &r), CALIB_CONVERGED) << r.message;
    const double sw = std::accumulate(d.weights.begin(), d.weights.end(), 0.0);
    const double sd = std::accumulate(initial.begin(), initial.end(), 0.0);
    // Cell (0, 0) holds observations 0, 2, 4: one ratio.
    const double r0 = d.weights[0] / (initial[0] * sw / sd);
    EXPECT_NEAR(d.weights[2] / (initial[2] * sw / sd), r0, 1e-12);
    EXPECT_NEAR(d.weights[4] / (initial[4] * sw / sd), r0, 1e-12);
    const auto range = ratio_range(d.weights, initial);
    EXPECT_NEAR(range.first, 0.69, 1e-9);  // unbounded, cell (0, 0) would take 0.6796
}

TEST(BoundsOnInitial, CountAndClampKeepTheTotal) {
    problem_data d;
    d.n = 4;
    d.weights = {1.0, 1.0, 1.0, 1.0};  // calibrated weights, to be bounded
    d.codes = {{0, 0, 1, 1}};
    d.cat_counts = {2};
    d.targets = {{0.5, 0.5}};
    const std::vector<double> initial = {1.0, 2.0, 3.0, 2.0};  // sum 8: units d * 4 / 8
    calib_problem p = d.problem();
    p.bounds_on = BOUNDS_ON_INITIAL;
    p.bound_initial = initial.data();
    p.bound_initial_scale = 4.0 / 8.0;
    p.min_weight = 0.8;
    p.max_weight = 1.25;
    cell_table t;
    d.bind();
    ASSERT_EQ(build_cell_table(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(), initial.data(), &t), 0);
    // Ratios to the units 0.5, 1, 1.5, 1: 2, 1, 0.667, 1 -> two outside.
    std::vector<double> w = d.weights;
    p.bounds_mode = 0;
    EXPECT_EQ(apply_weight_bounds(w.data(), 4, p, t).n_bounds_violated, 2);
    p.bounds_mode = 1;
    const bound_counts c = apply_weight_bounds(w.data(), 4, p, t);
    EXPECT_EQ(c.n_bounds_clamped, 2);
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 4.0, 1e-12);
    const double units[] = {0.5, 1.0, 1.5, 1.0};
    for (int i = 0; i < 4; ++i) {
        EXPECT_GE(w[static_cast<std::size_t>(i)], 0.8 * units[i] * (1 - 1e-12)) << i;
        EXPECT_LE(w[static_cast<std::size_t>(i)], 1.25 * units[i] * (1 + 1e-12)) << i;
    }
}

TEST(BoundsOnInitial, BoundsThatCannotHoldTheTotalAreInfeasible) {
    // The cell boxes are the initial masses times the bounds: they hold the
    // total n only when lo <= 1 <= hi, whatever the counts.
    for (const auto& b : {std::pair<double, double>{1.05, 2.0}, {0.2, 0.95}}) {
        problem_data d = uneven_problem();
        calib_params p;
        p.algorithm = ALGO_RAKING;
        p.min_weight = b.first;
        p.max_weight = b.second;
        p.bounds_mode = 1;
        p.bounds_on = BOUNDS_ON_INITIAL;
        calib_result r;
        EXPECT_EQ(d.calibrate(&p, &r), CALIB_INFEASIBLE) << b.first;
    }
}

}  // namespace
