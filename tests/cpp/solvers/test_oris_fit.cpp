// The masses an ORIS run hands back (oris_fit_masses) and the exact step of a
// margin with missing codes (oris_missing_step), on three-cell states: one
// margin of two categories and a cell missing in it.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "solvers/oris/oris_state.h"

using namespace tlm;

namespace {

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Six observations of equal weight: cells of 2, 3 and 1 observations, the
// last missing in the margin; weight bounds [0.5, 1.22] give the boxes
// [1, 2.44], [1.5, 3.66] and [0.5, 1.22]. At the bounded point category 0
// holds 2.44, category 1 as much, and the missing cell 1.12.
struct three_cells {
    std::vector<int> cats{2};
    std::vector<double> t{0.5, 0.5};
    const double* tp[1] = {t.data()};
    calib_problem p;
    oris_state s{p};

    three_cells() {
        p.n = 6;
        p.K = 1;
        p.cat_counts = cats.data();
        p.targets = tp;
        p.min_weight = 0.5;
        p.max_weight = 1.22;
        p.bounds_mode = 1;
        s.M = 3;
        s.K = 1;
        s.W = 6.0;
        s.table.n_cells = 3;
        s.table.n_per_cell = {2, 3, 1};
        s.table.cell_codes = make_cell_codes({{0, 1, 2}});
        s.X_init = {2.0, 3.0, 1.0};
        s.logX_init = {std::log(2.0), std::log(3.0), 0.0};
        s.L = {1.0, 1.5, 0.5};
        s.U = {2.44, 3.66, 1.22};
        s.off = {0, 3};
        s.S = 3;
        s.lambda.assign(3, 0.0);
        s.F.assign(3, 1.0);
        s.starve.assign(3, 0);
        s.slot_count = {1, 1, 1};
        s.slot_cells = {{}, {}, {2}};
        s.Lambda.assign(3, 0.0);
        s.rho.assign(3, 1.0);
        s.X_lin = s.X_init;
        s.F_cap = 1e15;
        oris_soft_setup(s);
    }
};

TEST(OrisFitMasses, MassesThatTheRescalingKeepsInsideTheirBoxesAreLeftAsTheyAre) {
    three_cells f;
    std::vector<double> X = {2.0, 2.5, 1.0 + 1e-9};  // total 6 + 1e-9, nothing at a bound
    EXPECT_FALSE(oris_fit_masses(f.s, X.data()));
    EXPECT_EQ(X, (std::vector<double>{2.0, 2.5, 1.0 + 1e-9}));
}

TEST(OrisFitMasses, ACellAtItsBoxStaysOnItAndTheTotalIsN) {
    // Category 0 on its upper box with the total 1e-10 (relative) below 6,
    // and the missing cell on its lower box with the total above 6: the
    // rescaling would carry either past its box; the fit keeps it on it and
    // hands the rest to the free cells, in every bounds mode.
    const std::vector<std::vector<double>> cases = {{2.44, 2.44 - 6e-10, 1.12}, {2.3, 3.2 + 6e-10, 0.5}};
    for (int mode : {0, 1, 2}) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            three_cells f;
            f.p.bounds_mode = mode;
            std::vector<double> X = cases[i];
            EXPECT_TRUE(oris_fit_masses(f.s, X.data())) << mode << " " << i;
            EXPECT_NEAR(sum(X), 6.0, 4e-15) << mode << " " << i;
            EXPECT_EQ(i == 0 ? X[0] : X[2], cases[i][i == 0 ? 0 : 2]) << mode << " " << i;
            const int a = i == 0 ? 1 : 0, b = i == 0 ? 2 : 1;
            EXPECT_NEAR(X[a] / X[b], cases[i][a] / cases[i][b], 1e-15) << mode << " " << i;
        }
    }
}

TEST(OrisFitMasses, AHardProjectionFarFromTheTotalIsLeftToTheWeights) {
    three_cells f;
    std::vector<double> X = {2.44, 2.0, 1.0};  // total 5.44: a run short of the targets
    EXPECT_FALSE(oris_fit_masses(f.s, X.data()));
    EXPECT_EQ(X, (std::vector<double>{2.44, 2.0, 1.0}));
}

TEST(OrisFitMasses, SoftCapacitiesAreClampedIntoTheBoxesWhateverTheTotal) {
    three_cells f;
    f.p.soft_capacity = true;
    f.p.capacity_penalty = 0.2;
    oris_soft_setup(f.s);
    std::vector<double> X = {3.0, 2.0, 1.0};  // category 0 past its box 2.44
    EXPECT_TRUE(oris_fit_masses(f.s, X.data()));
    EXPECT_EQ(X[0], 2.44);
    EXPECT_NEAR(sum(X), 6.0, 4e-15);
    EXPECT_NEAR(X[1] / X[2], 2.0, 1e-15);  // the free cells share the rest by their masses
}

TEST(OrisMissingStep, NoBoxBindsTheClosedFormApplies) {
    three_cells f;
    EXPECT_EQ(oris_missing_step(f.s, 0), 0);
    EXPECT_EQ(f.s.lambda, (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(OrisMissingStep, ASaturatedCategoryFixesTheValidMass) {
    for (bool log_path : {false, true}) {
        three_cells f;
        f.s.log_path = log_path;
        if (log_path) oris_log_arrays(f.s);
        f.s.rho = {0.9, 1.0, 1.0};  // category 0 was clamped
        f.s.n_cap_active = 1;
        f.s.X_lin = {1.8, 3.0, 1.0};
        ASSERT_EQ(oris_missing_step(f.s, 0), 1) << log_path;
        // Category 0 at its box 2.44, category 1 the same mass, the missing
        // cell the rest 6 - 4.88 = 1.12 (the bounded point).
        std::vector<double> x(3);
        for (int c = 0; c < 3; ++c)
            x[c] = std::min(std::max(f.s.X_init[c] * std::exp(f.s.Lambda[c]), f.s.L[c]), f.s.U[c]);
        EXPECT_NEAR(x[0], 2.44, 1e-14) << log_path;
        EXPECT_NEAR(x[1], 2.44, 1e-14) << log_path;
        EXPECT_NEAR(x[2], 1.12, 1e-14) << log_path;
        if (!log_path) {
            EXPECT_NEAR(f.s.X_lin[2], 1.12, 1e-14);
        }
        // The missing cells' log factor is the t-weighted mean of the categories'.
        EXPECT_NEAR(f.s.lambda[2], 0.5 * (f.s.lambda[0] + f.s.lambda[1]), 1e-14) << log_path;
        // Cap factors: the projected over the unprojected mass.
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(f.s.rho[c] * f.s.X_init[c] * std::exp(f.s.Lambda[c]), x[c], 1e-14) << log_path;
    }
}

TEST(OrisMissingStep, ZeroTargetsAndSoftCapacitiesKeepTheClosedForm) {
    three_cells f;
    f.s.rho = {0.9, 1.0, 1.0};
    f.s.n_cap_active = 1;
    f.t = {1.0, 0.0};
    EXPECT_EQ(oris_missing_step(f.s, 0), 0);
    three_cells g;
    g.s.rho = {0.9, 1.0, 1.0};
    g.s.n_cap_active = 1;
    g.p.soft_capacity = true;
    g.p.capacity_penalty = 0.2;
    oris_soft_setup(g.s);
    EXPECT_EQ(oris_missing_step(g.s, 0), 0);
}

}  // namespace
