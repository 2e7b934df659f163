// greg and logit called directly: the refusals the entry never lets through,
// the constraint rows, cells that cannot move, and the slack of the bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/cell_table.h"
#include "solvers/linear/calibration_rows.h"
#include "solvers/linear/infeasibility_ray.h"
#include "solvers/linear/linear.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// One margin of two categories, observations (0, 0, 1, 1), equal weights.
problem_data two_by_two(std::vector<double> targets = {0.5, 0.5}) {
    problem_data d;
    d.n = 4;
    d.weights = {1, 1, 1, 1};
    d.codes = {{0, 0, 1, 1}};
    d.cat_counts = {2};
    d.targets = {targets};
    return d;
}

TEST(LinearSolvers, RefusalsOfTheSolversThemselves) {
    struct row {
        const char* name;
        bool logit;
        double min_weight, max_weight;
        int n;
        int status;
        const char* message;
    };
    const row rows[] = {
        {"logit min >= max", true, 2.0, 2.0, 4, 3, "logit: min_weight (2) >= max_weight (2)"},
        {"logit min above max", true, 3.5, 2.25, 4, 3,
         "logit: min_weight (3.5) >= max_weight (2.25)"},
        {"logit no cells", true, 0.0, 5.0, 0, 3, "build_cell_table failed"},
        {"greg no cells", false, 0.0, 5.0, 0, 3, "build_cell_table failed"},
    };
    for (const row& r : rows) {
        problem_data d = two_by_two();
        calib_problem p = d.problem();
        p.n = r.n;
        p.min_weight = r.min_weight;
        p.max_weight = r.max_weight;
        const std::vector<double> before = d.weights;
        const solver_outcome out = r.logit ? logit_solve(p) : greg_solve(p);
        EXPECT_EQ(out.status, r.status) << r.name;
        EXPECT_EQ(std::string(out.message), r.message) << r.name;
        EXPECT_TRUE(out.weights.empty()) << r.name;
        EXPECT_EQ(d.weights, before) << r.name;
    }
}

// Both write the caller's weights and keep no copy of them in the outcome,
// whether the initial weights are in that array or kept apart.
TEST(LinearSolvers, LogitWritesTheCallersWeightsWithoutACopy) {
    for (bool apart : {false, true}) {
        problem_data d = two_by_two({0.3, 0.7});
        const std::vector<double> initial = {2, 2, 2, 2};
        calib_problem p = d.problem();
        if (apart) {
            std::fill(d.weights.begin(), d.weights.end(), -1.0);  // written over
            p.initial_weights = initial.data();
        }
        const solver_outcome out = logit_solve(p);
        ASSERT_EQ(out.status, 0) << out.message;
        EXPECT_TRUE(out.weights.empty());
        EXPECT_NEAR(d.weights[0], 0.6, 1e-9) << apart;
        EXPECT_NEAR(d.weights[3], 1.4, 1e-9) << apart;
        // |0.6 - 1| and |1.4 - 1|, twice each, over n = 4.
        EXPECT_NEAR(out.l1_weight_change, 0.4, 1e-9) << apart;
    }
}

TEST(LinearSolvers, GregWritesTheWeightsWithoutACopy) {
    problem_data d = two_by_two({0.3, 0.7});
    calib_problem p = d.problem();
    const solver_outcome out = greg_solve(p);
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.iterations, 1);
    EXPECT_EQ(out.convergence_iter, 1);
    EXPECT_NEAR(d.weights[0], 0.6, 1e-12);
    EXPECT_NEAR(d.weights[2], 1.4, 1e-12);
    EXPECT_TRUE(out.weights.empty());
    EXPECT_EQ(out.best_error, out.chi2);
    EXPECT_EQ(out.convergence_solver_objective, out.chi2);
    EXPECT_EQ(out.convergence_metric, metric::chi2);
}

// Margins (2, 3); the second has a missing code in cell (1, -1).
TEST(CalibrationRows, ResidualAndNormalMatrixFollowTheValidShares) {
    problem_data d;
    d.n = 5;
    d.weights = {1, 1, 1, 1, 1};
    d.codes = {{0, 0, 1, 1, 1}, {0, 1, 2, -1, 2}};
    d.cat_counts = {2, 3};
    d.targets = {{0.4, 0.6}, {0.2, 0.3, 0.5}};
    calib_problem p = d.problem();
    cell_table table;
    ASSERT_EQ(build_cell_table(p.n, p.K, p.group_ids, p.cat_counts, p.weights, &table), 0);
    const calibration_rows rows = make_calibration_rows(p, table);
    ASSERT_EQ(rows.S, 5);
    EXPECT_EQ(rows.total_row, 1);
    EXPECT_TRUE(rows.any_missing);

    // Random cell masses and coefficients: compare with sums over the rows
    // z_c written out cell by cell.
    const int M = table.n_cells;
    std::vector<double> x(static_cast<std::size_t>(M)), mu(5);
    for (int c = 0; c < M; ++c) x[static_cast<std::size_t>(c)] = 0.5 + 0.37 * c;
    for (int s = 0; s < 5; ++s) mu[static_cast<std::size_t>(s)] = 0.1 * (s + 1) * (s % 2 ? -1 : 1);
    std::vector<std::vector<double>> z(static_cast<std::size_t>(M), std::vector<double>(5, 0.0));
    for (int c = 0; c < M; ++c) {
        auto& zc = z[static_cast<std::size_t>(c)];
        for (int k = 0; k < 2; ++k) {
            const int j =
                table.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            if (j >= d.cat_counts[static_cast<std::size_t>(k)]) continue;
            for (int i = 0; i < d.cat_counts[static_cast<std::size_t>(k)]; ++i)
                zc[static_cast<std::size_t>(rows.offsets[static_cast<std::size_t>(k)] + i)] +=
                    (i == j ? 1.0 : 0.0) -
                    d.targets[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
        }
        zc[1] = 1.0;  // the total row
    }
    row_totals tot;
    compute_row_totals(rows, table, x.data(), &tot);
    std::vector<double> r(5), eta(static_cast<std::size_t>(M)), J(25);
    row_residual(rows, tot, p.n, r.data());
    row_predictors(rows, table, mu.data(), eta.data());
    ASSERT_EQ(row_normal_matrix(rows, table, x.data(), J.data()), 0);
    for (int s = 0; s < 5; ++s) {
        double want = s == 1 ? p.n : 0.0;
        for (int c = 0; c < M; ++c)
            want -= x[static_cast<std::size_t>(c)] *
                    z[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)];
        EXPECT_NEAR(r[static_cast<std::size_t>(s)], want, 1e-12) << s;
        for (int q = 0; q < 5; ++q) {
            double g = 0.0;
            for (int c = 0; c < M; ++c)
                g += x[static_cast<std::size_t>(c)] *
                     z[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] *
                     z[static_cast<std::size_t>(c)][static_cast<std::size_t>(q)];
            EXPECT_NEAR(J[static_cast<std::size_t>(s * 5 + q)], g, 1e-12) << s << "," << q;
        }
    }
    for (int c = 0; c < M; ++c) {
        double want = 0.0;
        for (int s = 0; s < 5; ++s)
            want += z[static_cast<std::size_t>(c)][static_cast<std::size_t>(s)] *
                    (s == 1 ? mu[1] : mu[static_cast<std::size_t>(s)]);
        EXPECT_NEAR(eta[static_cast<std::size_t>(c)], want, 1e-12) << c;
    }
}

TEST(LinearSolvers, CellsWithoutMassNeverMove) {
    // Cell (0, 1) holds only weights of 1e-12 (below 1e-10 after scaling).
    problem_data d;
    d.n = 8;
    d.weights = {1, 1, 1e-12, 1e-12, 1, 1, 1, 1};
    d.codes = {{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 1, 1, 0, 0, 1, 1}};
    d.cat_counts = {2, 2};
    d.targets = {{0.4, 0.6}, {0.5, 0.5}};
    for (bool logit : {false, true}) {
        problem_data e = d;
        calib_problem p = e.problem();
        p.max_weight = 10.0;
        p.tol_abs = 1e-10;
        const solver_outcome out = logit ? logit_solve(p) : greg_solve(p);
        ASSERT_EQ(out.status, 0) << logit << " " << out.message;
        const double scale = 8.0 / (6.0 + 2e-12);
        EXPECT_NEAR(e.weights[2], 1e-12 * scale, 1e-22) << logit;
        EXPECT_NEAR(e.weights[3], 1e-12 * scale, 1e-22) << logit;
        // Category (0, 0) alone holds margin 0's share 0.4.
        EXPECT_NEAR(e.weights[0] + e.weights[1] + e.weights[2] + e.weights[3], 3.2, 1e-9)
            << logit;
    }
}

TEST(LinearSolvers, GregClampsWithinTheSlackWithoutFixing) {
    // The linear solution puts cell 0 at 0.5 x 4 - 2e-11: below L_c = 2 by
    // less than the slack 1e-10, so it is clamped to L_c without a second step.
    problem_data d;
    d.n = 8;
    d.weights = std::vector<double>(8, 1.0);
    d.codes = {{0, 0, 0, 0, 1, 1, 1, 1}};
    d.cat_counts = {2};
    d.targets = {{0.25 - 2.5e-12, 0.75 + 2.5e-12}};
    calib_problem p = d.problem();
    p.min_weight = 0.5;
    const solver_outcome out = greg_solve(p);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.iterations, 1);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(d.weights[static_cast<std::size_t>(i)], 0.5, 1e-11);
}

// A direction proves that no masses fit when n d_total exceeds the sum of
// e_c times the bound e_c pushes cell c to (its own mass for a cell too small
// to move), by more than 1e-9 of the terms' magnitudes.
TEST(InfeasibilityRay, ProvesOnlyWhatTheBoxesRuleOut) {
    const double inf = INFINITY;
    struct row {
        const char* name;
        std::vector<double> e, X, L, U;
        double d_total;
        bool proves;
    };
    // Two cells: along e = (1, -1) they end at U_0 and L_1, sum 1 - 0.5.
    const row rows[] = {
        {"above the boxes' sum", {1, -1}, {1, 1}, {0, 0.5}, {1, 2}, 0.5, true},
        {"at it", {1, -1}, {1, 1}, {0, 0.5}, {1, 2}, 0.25, false},
        {"within a rounding of it", {1, -1}, {1, 1}, {0, 0.5}, {1, 2}, 0.25 * (1 + 1e-12), false},
        {"below it", {1, -1}, {1, 1}, {0, 0.5}, {1, 2}, 0.1, false},
        {"pushed to an infinite bound", {1, -1}, {1, 1}, {0, 0.5}, {inf, 2}, 0.5, false},
        {"nothing moves", {0, 0}, {1, 1}, {0, 0.5}, {1, 2}, 0.5, false},
        // A cell the direction all but leaves alone counts with what it could add.
        {"a cell left alone", {1, 1e-13}, {1, 1}, {0, 0}, {1, 1e3}, 0.75, true},
        {"left alone but able to add it", {1, 1e-13}, {1, 1}, {0, 0}, {1, 1e13}, 0.75, false},
        // A cell too small to move keeps its mass, whatever its box.
        {"a cell too small to move", {1, 1}, {1, 1e-12}, {0, 0.5}, {1, 2}, 0.6, true},
    };
    for (const row& r : rows) {
        const box_cells cells{2, r.X.data(), r.L.data(), r.U.data(), 1e-10};
        EXPECT_EQ(ray_proves_no_fit(r.e.data(), r.d_total, cells, 2), r.proves) << r.name;
    }
}

}  // namespace
