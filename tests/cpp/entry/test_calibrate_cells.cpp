// calibrate_cells: cells given by the caller against calibrate_weights on the
// observations they come from, the cell-level bound handling, and the refusal
// of bad cell input.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cell_table.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// The cells of d's observations as a caller would pass them: codes with -1
// for missing, counts and masses, and the cell of every observation.
struct cell_input {
    int M = 0;
    std::vector<std::vector<int>> codes;  // K x M
    std::vector<std::int64_t> counts;
    std::vector<double> masses;
    std::vector<int> obs_cell;  // n: row of each observation's cell
    std::vector<const int*> code_ptrs;
    std::vector<const double*> target_ptrs;

    int calibrate(const problem_data& d, const calib_params* params, std::vector<double>* factors,
                  calib_result* result) {
        code_ptrs.clear();
        target_ptrs.clear();
        for (auto& c : codes) code_ptrs.push_back(c.data());
        for (auto& t : d.targets) target_ptrs.push_back(t.data());
        factors->assign(static_cast<std::size_t>(M), -7.0);
        return calibrate_cells(M, static_cast<int>(codes.size()), code_ptrs.data(), counts.data(),
                               masses.data(), d.cat_counts.data(), target_ptrs.data(), params,
                               factors->data(), result);
    }
};

// Cells in reverse table order, the first cell split into two rows (one
// observation and the rest), so that both the order and the merging of the
// caller's rows are exercised.
cell_input cells_of(problem_data& d) {
    d.bind();
    cell_table t;
    EXPECT_EQ(
        build_cell_table(d.n, d.K(), d.code_ptrs.data(), d.cat_counts.data(), d.weights.data(), &t),
        0);
    const std::vector<double> mass = cell_masses(t, d.weights.data());
    cell_input in;
    const int M = t.n_cells;
    std::vector<int> row_of(static_cast<std::size_t>(M));
    in.codes.assign(static_cast<std::size_t>(d.K()), {});
    auto add_row = [&](int c, std::int64_t count, double m) {
        for (int k = 0; k < d.K(); ++k) {
            const int code = t.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            in.codes[static_cast<std::size_t>(k)].push_back(
                code == d.cat_counts[static_cast<std::size_t>(k)] ? -1 : code);
        }
        in.counts.push_back(count);
        in.masses.push_back(m);
    };
    for (int c = M - 1; c >= 0; --c) {
        row_of[static_cast<std::size_t>(c)] = static_cast<int>(in.counts.size());
        const int count = t.n_per_cell[static_cast<std::size_t>(c)];
        if (c == 0 && count >= 2) {
            int first = 0;
            while (t.obs_cell[static_cast<std::size_t>(first)] != 0) ++first;
            const double w = d.weights[static_cast<std::size_t>(first)];
            add_row(c, count - 1, mass[0] - w);
            add_row(c, 1, w);
        } else {
            add_row(c, count, mass[static_cast<std::size_t>(c)]);
        }
    }
    in.M = static_cast<int>(in.counts.size());
    for (int i = 0; i < d.n; ++i)
        in.obs_cell.push_back(
            row_of[static_cast<std::size_t>(t.obs_cell[static_cast<std::size_t>(i)])]);
    return in;
}

// Weights on a grid of 1/8 between 1/8 and 2, with missing codes in margin 1:
// every sum of them is exact, so the caller's cell masses and totals agree
// with the ones calibrate_weights forms, bit for bit.
problem_data dyadic_problem() {
    problem_data d = tlm_test::random_problem(3000, {3, 4, 5}, 11);
    std::mt19937 rng(5);
    for (int i = 0; i < d.n; ++i) d.weights[static_cast<std::size_t>(i)] = (1 + rng() % 16) / 8.0;
    for (int i = 0; i < d.n; i += 7) d.codes[1][static_cast<std::size_t>(i)] = -1;
    return d;
}

// The cell factors applied as the caller applies them: weight times factor,
// brought to total n in observation order. calibrate_weights brings its
// factors to total n before it multiplies (the rescaling rides in the
// factors), so the two agree to rounding, not bit for bit.
std::vector<double> expand(const problem_data& d, const cell_input& in,
                           const std::vector<double>& f) {
    std::vector<double> w(static_cast<std::size_t>(d.n));
    double S = 0.0;
    for (int i = 0; i < d.n; ++i)
        S += (w[static_cast<std::size_t>(i)] =
                  d.weights[static_cast<std::size_t>(i)] *
                  f[static_cast<std::size_t>(in.obs_cell[static_cast<std::size_t>(i)])]);
    const double scale = d.n / S;
    for (double& v : w) v *= scale;
    return w;
}

struct method_case {
    const char* name;
    int algorithm;
    bool bitwise;             // false: agreement to rounding
    double max_weight = 3.0;  // bounds in units of the mean weight
    double min_weight = 0.3;
};

class CellsMatchObservations : public ::testing::TestWithParam<method_case> {};

TEST_P(CellsMatchObservations, FactorsGiveTheWeightsOfCalibrateWeights) {
    const method_case& mc = GetParam();
    problem_data d = dyadic_problem();
    cell_input in = cells_of(d);
    calib_params p;
    p.algorithm = mc.algorithm;
    p.min_weight = mc.min_weight;
    p.max_weight = mc.max_weight;
    std::vector<double> f;
    calib_result rc;
    const int sc = in.calibrate(d, &p, &f, &rc);

    problem_data obs = d;
    calib_result ro;
    const int so = obs.calibrate(&p, &ro);
    ASSERT_EQ(so, 0) << ro.message;
    EXPECT_EQ(sc, so) << rc.message;
    EXPECT_EQ(rc.algorithm_used, ro.algorithm_used);
    EXPECT_EQ(rc.iterations, ro.iterations);
    EXPECT_NEAR(rc.max_error, ro.max_error, 1e-13);
    // Both rows of the split cell take one factor.
    EXPECT_EQ(f[0 + static_cast<std::size_t>(in.M - 2)], f[static_cast<std::size_t>(in.M - 1)]);

    const std::vector<double> w = expand(d, in, f);
    int differing = 0;
    double worst = 0.0;
    for (int i = 0; i < d.n; ++i) {
        const double a = w[static_cast<std::size_t>(i)],
                     b = obs.weights[static_cast<std::size_t>(i)];
        differing += a != b ? 1 : 0;
        worst = std::max(worst, std::fabs(a / b - 1.0));
    }
    if (mc.bitwise) {
        EXPECT_EQ(differing, 0) << "largest relative difference " << worst;
    }
    EXPECT_LE(worst, 1e-13);
}

const method_case methods[] = {
    {"raking", ALGO_RAKING, false},
    {"oris", ALGO_ORIS, false},
    {"sinkhorn", ALGO_SINKHORN, false},
    {"greenkhorn", ALGO_GREENKHORN, false},
    {"greg", ALGO_GREG, false},
    {"logit", ALGO_LOGIT, false},
    {"chebyshev", ALGO_CHEBYSHEV, false},
    {"oris_soft", ALGO_ORIS_SOFT, false},
    {"automatic", ALGO_AUTO, false},
    // newton_kl ends with its own expansion (no rescale), which the caller's
    // cells reproduce to rounding.
    {"newton_kl", ALGO_NEWTON_KL, false, 50.0, 0.0},
};

INSTANTIATE_TEST_SUITE_P(Cells, CellsMatchObservations, ::testing::ValuesIn(methods),
                         [](const ::testing::TestParamInfo<method_case>& i) {
                             return std::string(i.param.name);
                         });

// A cell whose mean weight lies outside the bounds: counted with all its
// observations under bounds_mode 0, clamped to its box otherwise.
TEST(CellBounds, MeanWeightOfACellIsCountedOrClamped) {
    cell_table t;
    t.n_cells = 3;
    t.n_per_cell = {2, 2, 4};
    t.obs_cell = {0, 1, 2};
    const int ids0[] = {0, 1, 1};
    const int* ids[] = {ids0};
    const int cats[] = {2};
    calib_problem p;
    p.n = 8;
    p.K = 1;
    p.group_ids = ids;
    p.cat_counts = cats;
    p.min_weight = 0.5;
    p.max_weight = 2.0;
    p.given_cells = &t;
    for (int mode : {0, 1}) {
        p.bounds_mode = mode;
        double mass[] = {5.0, 0.5, 2.5};  // total 8: means 2.5, 0.25, 0.625
        const bound_counts c = apply_weight_bounds(mass, p.n, p, t);
        if (mode == 0) {
            EXPECT_EQ(c.n_bounds_violated, 4);
            EXPECT_EQ(mass[0], 5.0);
        } else {
            EXPECT_EQ(c.n_bounds_clamped, 4);
            EXPECT_EQ(mass[0], 4.0);
            EXPECT_EQ(mass[1], 1.0);
            EXPECT_EQ(mass[2], 2.5);
        }
    }
}

// Under bounds_mode 1 the observations of a cell share its factor: the cell's
// mass is that of calibrate_weights, whose clamp inside a cell moves weight
// between its observations only; the mean weight of every cell lies inside
// the bounds. With equal weights inside each cell the weights are the same.
TEST(CellBounds, ClampInsideCellsKeepsTheCellMasses) {
    for (bool equal_inside : {true, false}) {
        problem_data d = tlm_test::random_problem(4000, {3, 4, 2}, 3);
        if (equal_inside)
            for (int i = 0; i < d.n; ++i)
                d.weights[static_cast<std::size_t>(i)] =
                    0.5 + 0.25 * d.codes[0][static_cast<std::size_t>(i)] +
                    0.125 * d.codes[2][static_cast<std::size_t>(i)];
        else
            for (int i = 0; i < d.n; ++i)
                d.weights[static_cast<std::size_t>(i)] = 0.2 + (i % 10) * 0.3;
        cell_input in = cells_of(d);
        calib_params p;
        p.algorithm = ALGO_RAKING;
        p.min_weight = 0.3;
        p.max_weight = 2.5;
        p.bounds_mode = 1;
        p.pct_tol = 0;
        p.tol_abs = 1e-10;
        std::vector<double> f;
        calib_result rc;
        in.calibrate(d, &p, &f, &rc);
        problem_data obs = d;
        calib_result ro;
        obs.calibrate(&p, &ro);
        ASSERT_EQ(rc.status, ro.status) << rc.message << " / " << ro.message;
        EXPECT_EQ(rc.n_bounds_clamped, 0);
        if (!equal_inside) {
            EXPECT_GT(ro.n_bounds_clamped, 0);
        }

        // Cell masses: from the factors against the sums of the observations' weights.
        const std::vector<double> w = expand(d, in, f);
        std::vector<double> from_cells(static_cast<std::size_t>(in.M), 0.0),
            from_obs(static_cast<std::size_t>(in.M), 0.0);
        for (int i = 0; i < d.n; ++i) {
            from_cells[static_cast<std::size_t>(in.obs_cell[static_cast<std::size_t>(i)])] +=
                w[static_cast<std::size_t>(i)];
            from_obs[static_cast<std::size_t>(in.obs_cell[static_cast<std::size_t>(i)])] +=
                obs.weights[static_cast<std::size_t>(i)];
        }
        for (int c = 0; c < in.M; ++c) {
            const double mean = from_cells[static_cast<std::size_t>(c)] /
                                static_cast<double>(in.counts[static_cast<std::size_t>(c)]);
            if (in.counts[static_cast<std::size_t>(c)] == 0) continue;
            EXPECT_NEAR(from_cells[static_cast<std::size_t>(c)],
                        from_obs[static_cast<std::size_t>(c)],
                        1e-10 * from_obs[static_cast<std::size_t>(c)]);
            if (c < in.M - 2) {  // the split rows share one cell: their mean is that cell's
                EXPECT_GE(mean, p.min_weight * (1 - 1e-12));
                EXPECT_LE(mean, p.max_weight * (1 + 1e-12));
            }
        }
        if (equal_inside) {
            for (int i = 0; i < d.n; ++i)
                EXPECT_NEAR(w[static_cast<std::size_t>(i)],
                            obs.weights[static_cast<std::size_t>(i)], 1e-12);
        }
    }
}

struct refusal_case {
    const char* name;
    void (*spoil)(cell_input& in, problem_data& d);
    int status;
    const char* message;
};

class CellRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(CellRefusal, ReportsStatusAndMessageAndWritesNoFactor) {
    const refusal_case& rc = GetParam();
    problem_data d = tlm_test::random_problem(200, {2, 3}, 7);
    cell_input in = cells_of(d);
    rc.spoil(in, d);
    std::vector<double> f;
    calib_result r;
    const int status = in.calibrate(d, nullptr, &f, &r);
    EXPECT_EQ(status, rc.status);
    EXPECT_EQ(r.status, rc.status);
    EXPECT_STREQ(r.message, rc.message);
    for (double v : f) EXPECT_EQ(v, -7.0);
}

const refusal_case refusals[] = {
    {"negative_count", [](cell_input& in, problem_data&) { in.counts[2] = -3; }, CALIB_INVALID,
     "cell 2: count -3 is negative"},
    {"zero_count", [](cell_input& in, problem_data&) { in.counts[1] = 0; }, CALIB_INVALID,
     "cell 1: count 0 is zero: every cell holds at least one observation"},
    {"mass_nan", [](cell_input& in, problem_data&) { in.masses[3] = std::nan(""); }, CALIB_INVALID,
     "cell 3: mass is NaN or Inf"},
    {"mass_inf", [](cell_input& in, problem_data&) { in.masses[0] = INFINITY; }, CALIB_INVALID,
     "cell 0: mass is NaN or Inf"},
    {"mass_negative", [](cell_input& in, problem_data&) { in.masses[4] = -1.5; }, CALIB_INVALID,
     "cell 4: mass -1.5 is negative: initial masses must be >= 0"},
    {"masses_zero",
     [](cell_input& in, problem_data&) {
         for (double& m : in.masses) m = 0;
     },
     CALIB_INVALID, "total mass is zero"},
    {"code_too_large", [](cell_input& in, problem_data&) { in.codes[1][2] = 3; }, CALIB_INVALID,
     "cell 2, margin 1: code 3 outside -1..2 (-1 marks a missing value)"},
    {"code_below_missing", [](cell_input& in, problem_data&) { in.codes[0][0] = -2; },
     CALIB_INVALID, "cell 0, margin 0: code -2 outside -1..1 (-1 marks a missing value)"},
    {"bounded_total_over_int",
     [](cell_input& in, problem_data&) { in.counts[0] = std::int64_t(1) << 31; }, CALIB_INVALID,
     "the cells hold 2147483806 observations, more than 2147483647: bounds on the weights need "
     "counts in 32 "
     "bits; calibrate without bounds (min_weight 0, max_weight infinite)"},
    {"no_cells", [](cell_input& in, problem_data&) { in.M = 0; }, CALIB_INVALID,
     "M must be > 0: no cells"},
    {"targets_off", [](cell_input&, problem_data& d) { d.targets[0][0] += 0.01; }, CALIB_INVALID,
     "targets[k] does not sum to 1 (within 1e-6)"},
    {"category_without_cell",
     [](cell_input& in, problem_data&) {
         for (int& c : in.codes[1])
             if (c == 2) c = 1;
     },
     CALIB_INFEASIBLE,
     "margin 1, category 2: target=0.410256 but no cell holds it; structurally infeasible problem"},
};

INSTANTIATE_TEST_SUITE_P(Cells, CellRefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<refusal_case>& i) {
                             return std::string(i.param.name);
                         });

// Without bounds the counts enter only through their total: counts beyond
// the 32-bit range give the factors of the same cells with counts 2^12 times
// smaller.
TEST(CellCounts, TotalsBeyondTheIntRangeWithoutBounds) {
    problem_data d = tlm_test::random_problem(3000, {3, 4, 5}, 9);
    cell_input in = cells_of(d);
    calib_params p;
    p.algorithm = ALGO_RAKING;
    p.max_weight = INFINITY;
    p.pct_tol = 0;
    p.tol_abs = 1e-12;
    std::vector<double> small, large;
    calib_result r;
    for (auto& c : in.counts) c <<= 20;
    ASSERT_EQ(in.calibrate(d, &p, &small, &r), 0) << r.message;
    for (auto& c : in.counts) c <<= 12;  // about 3e12 observations in all
    ASSERT_EQ(in.calibrate(d, &p, &large, &r), 0) << r.message;
    for (int c = 0; c < in.M; ++c)
        EXPECT_NEAR(large[static_cast<std::size_t>(c)], small[static_cast<std::size_t>(c)],
                    1e-12 * small[static_cast<std::size_t>(c)]);
}

TEST(CellRefusal, AbsentArrays) {
    calib_result r;
    double f = -7.0;
    const int cats[] = {2};
    const double t0[] = {0.5, 0.5};
    const double* targets[] = {t0};
    const int c0[] = {0};
    const int* codes[] = {c0};
    const std::int64_t counts[] = {1};
    const double masses[] = {1.0};
    EXPECT_EQ(calibrate_cells(1, 1, nullptr, counts, masses, cats, targets, nullptr, &f, &r),
              CALIB_INVALID);
    EXPECT_STREQ(r.message, "codes pointer is NULL");
    EXPECT_EQ(calibrate_cells(1, 1, codes, nullptr, masses, cats, targets, nullptr, &f, &r),
              CALIB_INVALID);
    EXPECT_STREQ(r.message, "counts pointer is NULL");
    EXPECT_EQ(calibrate_cells(1, 1, codes, counts, masses, cats, targets, nullptr, nullptr, &r),
              CALIB_INVALID);
    EXPECT_STREQ(r.message, "factors pointer is NULL");
    EXPECT_EQ(f, -7.0);
}

}  // namespace
