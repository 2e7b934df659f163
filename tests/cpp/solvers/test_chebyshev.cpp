// chebyshev: the structured row operator and Gram matrix against a dense
// matrix written from the definition, the starting vector rules and the
// solver's own refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/cell_problem.h"
#include "solvers/chebyshev/chebyshev.h"
#include "solvers/chebyshev/chebyshev_band.h"
#include "solvers/chebyshev/chebyshev_bound.h"
#include "solvers/chebyshev/chebyshev_model.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// Three margins (2, 3, 1 categories) with missing codes in the first two.
problem_data with_missing_codes() {
    // The single category of the third margin has target 1, so its row is 1 - 1 = 0 in every cell:
    // a degenerate row that the operators have to handle too.
    problem_data d = tlm_test::random_problem(300, {2, 3, 1}, 41);
    // The steps 7 and 11 overlap now and then: observation 14 loses its code in both margins,
    // while most observations lose none or one.
    for (int i = 0; i < d.n; i += 7) d.codes[0][static_cast<std::size_t>(i)] = -1;
    for (int i = 3; i < d.n; i += 11) d.codes[1][static_cast<std::size_t>(i)] = -1;
    return d;
}

// The dense G is built straight from the codes and targets, then multiplied out by plain loops, so
// the structured routines are checked without using any of their own shortcuts.
TEST(ChebyshevModel, RowOperatorAndGramMatrixMatchTheDenseRows) {
    problem_data d = with_missing_codes();
    calib_problem p = d.problem();
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    const cheb_model m = build_model(p, cp);
    ASSERT_EQ(m.R, 6);

    // G_rc = [code of c in margin k is j] - t_kj [code of c in margin k is valid].
    const int R = m.R, M = m.M;
    // G is stored by rows, R x M. The counter r runs on across the margins, so row 2 is the first
    // category of the second margin.
    std::vector<double> G(static_cast<std::size_t>(R * M), 0.0);
    int r = 0;
    for (int k = 0; k < p.K; ++k)
        for (int j = 0; j < p.cat_counts[k]; ++j, ++r)
            for (int i = 0; i < M; ++i) {
                // The codes are stored by table cell, so model cell i has to go through table_cell
                // before its code can be read.
                const int code = cp.table.cell_codes[static_cast<std::size_t>(
                    k)][static_cast<std::size_t>(m.table_cell[static_cast<std::size_t>(i)])];
                // In the cell table a missing code is a number not below the category count, no
                // longer the -1 of the input, so this one comparison finds it.
                const bool valid = code < p.cat_counts[k];
                // With targets 0.435 and 0.565, a cell of code 0 gets 0.565 and -0.565 in the two
                // rows, which sum to zero. A missing code gets 0 in both, so the cell has no say
                // in that margin.
                G[static_cast<std::size_t>(r * M + i)] =
                    (code == j ? 1.0 : 0.0) - (valid ? p.targets[k][j] : 0.0);
            }

    std::vector<double> v(static_cast<std::size_t>(M)), D(static_cast<std::size_t>(M)),
        inv_omega(static_cast<std::size_t>(R));
    for (int i = 0; i < M; ++i) {
        v[static_cast<std::size_t>(i)] = std::sin(1.0 + i);
        // Every fifth cell has weight zero and must drop out of the matrix; the others lie between
        // 0.5 and 1.5.
        D[static_cast<std::size_t>(i)] =
            i % 5 == 0 ? 0.0 : 0.5 + std::cos(0.3 * i) * std::cos(0.3 * i);
    }
    std::vector<double> y(static_cast<std::size_t>(R));
    for (int q = 0; q < R; ++q) {
        y[static_cast<std::size_t>(q)] = 0.1 * q - 0.2;
        inv_omega[static_cast<std::size_t>(q)] = 0.01 * (q + 1);
    }

    // P goes in empty and is read as R x R below, so assemble_row_matrix has to size it.
    std::vector<double> u(static_cast<std::size_t>(R)), gt(static_cast<std::size_t>(M)), P;
    apply_rows(m, v.data(), u.data());
    apply_rows_transposed(m, y.data(), gt.data());
    assemble_row_matrix(m, D.data(), inv_omega.data(), P);
    for (int a = 0; a < R; ++a) {
        double ua = 0.0;
        for (int i = 0; i < M; ++i)
            ua += G[static_cast<std::size_t>(a * M + i)] * v[static_cast<std::size_t>(i)];
        EXPECT_NEAR(u[static_cast<std::size_t>(a)], ua, 1e-12);
        // The expected matrix is diag(inv_omega) + G D G^T. Running b over all the rows checks
        // both triangles, so filling only one of them would fail here.
        for (int b = 0; b < R; ++b) {
            double pab = a == b ? inv_omega[static_cast<std::size_t>(a)] : 0.0;
            for (int i = 0; i < M; ++i)
                pab += G[static_cast<std::size_t>(a * M + i)] * D[static_cast<std::size_t>(i)] *
                       G[static_cast<std::size_t>(b * M + i)];
            EXPECT_NEAR(P[static_cast<std::size_t>(a * R + b)], pab, 1e-10) << a << "," << b;
        }
    }
    for (int i = 0; i < M; ++i) {
        double gi = 0.0;
        for (int a = 0; a < R; ++a)
            gi += G[static_cast<std::size_t>(a * M + i)] * y[static_cast<std::size_t>(a)];
        EXPECT_NEAR(gt[static_cast<std::size_t>(i)], gi, 1e-12);
    }
}

TEST(ChebyshevBand, RatioStepOperatorAndMatrixMatchTheDenseRows) {
    problem_data d = with_missing_codes();
    calib_problem p = d.problem();
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    const cheb_model base = build_model(p, cp);
    // The band operator has the R category rows first and then one level row per margin, here 6 +
    // 3 = 9 rows.
    const int R = base.R, K = base.K, M = base.M, N = R + K;
    std::vector<double> x(static_cast<std::size_t>(M));
    double total = 0.0;
    // The masses lie between 0.5 and 1.5 before scaling, so none is zero and the valid mass V_k, a
    // divisor below, stays positive.
    for (int i = 0; i < M; ++i) total += x[static_cast<std::size_t>(i)] = 1.0 + 0.5 * std::sin(0.7 * i);
    for (double& v : x) v /= total;
    const cheb_model m = band_model(base, x, 0.03);
    ASSERT_TRUE(m.band());

    // F = [G'; E]: G'_rc = ([c in r] - s_r [c valid in k]) / c_k, E_kc = tau [c valid in k] / c_k,
    // c_k = V_k(x).
    std::vector<double> valid(static_cast<std::size_t>(K) * M, 0.0), in_row(static_cast<std::size_t>(R) * M, 0.0),
        V(static_cast<std::size_t>(K), 0.0);
    for (int k = 0; k < K; ++k)
        for (int i = 0; i < M; ++i) {
            // The band model carries its own codes, indexed directly by model cell, so no
            // table_cell step is needed here.
            const int code = m.cells.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
            // A cell without a valid code keeps its zeros in valid and in_row and adds nothing to
            // V_k, so the shares are taken among the valid mass only.
            if (code >= p.cat_counts[k]) continue;
            valid[static_cast<std::size_t>(k * M + i)] = 1.0;
            in_row[static_cast<std::size_t>((m.offsets[static_cast<std::size_t>(k)] + code) * M + i)] = 1.0;
            V[static_cast<std::size_t>(k)] += x[static_cast<std::size_t>(i)];
        }
    std::vector<double> s(static_cast<std::size_t>(R)), F(static_cast<std::size_t>(N) * M);
    // The shares are moved by up to 0.01 so that s differs from m.share: an operator that read the
    // model's shares in place of its argument would fail.
    for (int r = 0; r < R; ++r) s[static_cast<std::size_t>(r)] = m.share[static_cast<std::size_t>(r)] + 0.01 * std::cos(r);
    for (int r = 0; r < N; ++r)
        for (int i = 0; i < M; ++i) {
            // Rows from R on are the level rows, so row R + k belongs to margin k; the category
            // rows look their margin up.
            const int k = r < R ? m.row_margin[static_cast<std::size_t>(r)] : r - R;
            const double b = valid[static_cast<std::size_t>(k * M + i)] / V[static_cast<std::size_t>(k)];
            F[static_cast<std::size_t>(r * M + i)] =
                r < R ? in_row[static_cast<std::size_t>(r * M + i)] / V[static_cast<std::size_t>(k)] -
                            s[static_cast<std::size_t>(r)] * b
                      : 0.03 * b;
        }
    std::vector<double> v(static_cast<std::size_t>(M)), D(static_cast<std::size_t>(M)), y(static_cast<std::size_t>(N)),
        inv_w(static_cast<std::size_t>(N));
    for (int i = 0; i < M; ++i) {
        v[static_cast<std::size_t>(i)] = std::sin(1.0 + i);
        D[static_cast<std::size_t>(i)] = i % 5 == 0 ? 0.0 : 0.5 + std::cos(0.3 * i) * std::cos(0.3 * i);
    }
    for (int q = 0; q < N; ++q) {
        y[static_cast<std::size_t>(q)] = 0.1 * q - 0.2;
        inv_w[static_cast<std::size_t>(q)] = 0.01 * (q + 1);
    }
    std::vector<double> Fv(static_cast<std::size_t>(N)), Fty(static_cast<std::size_t>(M)), P;
    apply_band(m, s.data(), v.data(), Fv.data());
    apply_band_transposed(m, s.data(), y.data(), Fty.data());
    assemble_band_matrix(m, s.data(), D.data(), inv_w.data(), P);
    // The loop covers the level rows as well, so the blocks of P that couple categories with
    // levels are compared, not just the category block.
    for (int a = 0; a < N; ++a) {
        double fa = 0.0;
        for (int i = 0; i < M; ++i) fa += F[static_cast<std::size_t>(a * M + i)] * v[static_cast<std::size_t>(i)];
        EXPECT_NEAR(Fv[static_cast<std::size_t>(a)], fa, 1e-11) << a;
        for (int b = 0; b < N; ++b) {
            double pab = a == b ? inv_w[static_cast<std::size_t>(a)] : 0.0;
            for (int i = 0; i < M; ++i)
                pab += F[static_cast<std::size_t>(a * M + i)] * D[static_cast<std::size_t>(i)] *
                       F[static_cast<std::size_t>(b * M + i)];
            EXPECT_NEAR(P[static_cast<std::size_t>(a * N + b)], pab, 1e-9) << a << "," << b;
        }
    }
    for (int i = 0; i < M; ++i) {
        double ft = 0.0;
        for (int a = 0; a < N; ++a) ft += F[static_cast<std::size_t>(a * M + i)] * y[static_cast<std::size_t>(a)];
        EXPECT_NEAR(Fty[static_cast<std::size_t>(i)], ft, 1e-11) << i;
    }
    // At x itself every margin's level offset is 0 and the row values are the
    // share errors T_r / V_k - share_r.
    std::vector<double> u(static_cast<std::size_t>(R)), offset(static_cast<std::size_t>(K));
    // The offsets vanish because the model was built around this same x, whose valid masses are
    // the divisors c_k. Another x would generally give nonzero offsets.
    band_rows(m, x.data(), u.data(), offset.data());
    for (int k = 0; k < K; ++k) EXPECT_NEAR(offset[static_cast<std::size_t>(k)], 0.0, 1e-15);
    for (int r = 0; r < R; ++r) {
        const int k = m.row_margin[static_cast<std::size_t>(r)];
        double T = 0.0;
        for (int i = 0; i < M; ++i) T += in_row[static_cast<std::size_t>(r * M + i)] * x[static_cast<std::size_t>(i)];
        EXPECT_NEAR(u[static_cast<std::size_t>(r)], T / V[static_cast<std::size_t>(k)] - m.share[static_cast<std::size_t>(r)],
                    1e-14);
    }
}

TEST(ChebyshevModel, MaxErrorIsTakenAmongTheValidCodes) {
    // One margin, cells (code 0, mass 1), (code 1, mass 3), (missing, mass 4):
    // shares 1/4 and 3/4 among the valid mass 4, targets 0.5 / 0.5.
    problem_data d;
    d.n = 3;
    d.weights = {1.0, 3.0, 4.0};
    d.codes = {{0, 1, -1}};
    d.cat_counts = {2};
    d.targets = {{0.5, 0.5}};
    calib_problem p = d.problem();
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    const cheb_model m = build_model(p, cp);
    // Both categories miss by 0.25, so the mean equals the maximum. Dividing by the whole mass 8
    // would give shares 0.125 and 0.375 and a maximum error of 0.375, which the first check would
    // catch.
    const metric_record rec = share_metrics(p, m, m.X_init.data());
    EXPECT_NEAR(rec[metric::max_err], 0.25, 1e-15);
    EXPECT_NEAR(rec[metric::mean_err], 0.25, 1e-15);
}

// Every point inside the boxes with total 1 lies above the bounds: the
// level and the largest valid share error at random such points (masses
// spread between the boxes, for each of a few multiplier vectors) are never
// below them, and the knapsack minimum is never above c^T x.
TEST(ChebyshevBound, BoundsLieBelowEveryPointInsideTheBoxes) {
    problem_data d = with_missing_codes();
    calib_problem p = d.problem();
    // The bounds have to be set before build_model, since the boxes L and U are read from the
    // model it returns.
    p.min_weight = 0.4;
    p.max_weight = 2.5;
    cell_problem cp;
    ASSERT_EQ(build_cell_problem(p, &cp), 0);
    const cheb_model m = build_model(p, cp);
    ASSERT_TRUE(m.any_missing);
    const std::size_t M = static_cast<std::size_t>(m.M), R = static_cast<std::size_t>(m.R);
    double sumL = 0.0, sumU = 0.0;
    for (std::size_t i = 0; i < M; ++i) {
        sumL += m.L[i];
        sumU += m.U[i];
    }
    // Total 1 must lie strictly between the sums of the boxes, otherwise the blend a below would
    // leave (0, 1) and the points would not be feasible.
    ASSERT_LT(sumL, 1.0);
    ASSERT_GT(sumU, 1.0);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<double> lambda(R), c(M);
        for (std::size_t r = 0; r < R; ++r) lambda[r] = std::sin(1.7 * static_cast<double>(r) + trial);
        if (trial == 0) apply_rows(m, m.X_init.data(), lambda.data());  // the initial row values
        for (std::size_t i = 0; i < M; ++i) c[i] = std::cos(0.9 * static_cast<double>(i) * (trial + 1));
        const double level = level_bound(m, lambda);
        const double share = share_bound(m, lambda, 1.0);
        const double knap = box_minimum(m, c);
        // A row value is V_k times the share error, and V_k is at most 1, so a bound on the share
        // error should be no weaker than the one on the level.
        EXPECT_GE(share, level - 1e-15);
        for (int point = 0; point < 20; ++point) {
            // x = L + a (U - L), a the same for every cell, then cells moved
            // between their boxes in pairs: inside the boxes, total 1.
            std::vector<double> x(M);
            // The total of L + a (U - L) is sumL + a (sumU - sumL) = 1. For example, sums 0.4 and
            // 2.5 give a = 0.6 / 2.1 = 0.286.
            const double a = (1.0 - sumL) / (sumU - sumL);
            for (std::size_t i = 0; i < M; ++i) x[i] = m.L[i] + a * (m.U[i] - m.L[i]);
            // Each cell belongs to at most one pair, so a move never disturbs an earlier one; with
            // an odd M the last cell stays put.
            for (std::size_t i = 0; i + 1 < M; i += 2) {
                const double f = std::sin(3.1 * static_cast<double>(i + 7 * point));
                // A positive f takes mass from cell i + 1 to cell i, a negative one the other way.
                // Room is the smaller of what the receiver can take and the giver can spare: with
                // 0.02 and 0.01 and f = 0.5, 0.005 moves. As |f| is at most 1, neither box is
                // left.
                const double room = f > 0 ? std::min(m.U[i] - x[i], x[i + 1] - m.L[i + 1])
                                          : std::min(x[i] - m.L[i], m.U[i + 1] - x[i + 1]);
                x[i] += f * room;
                x[i + 1] -= f * room;
            }
            std::vector<double> u(R);
            apply_rows(m, x.data(), u.data());
            double worst = 0.0, cx = 0.0;
            for (double v : u) worst = std::max(worst, std::fabs(v));
            for (std::size_t i = 0; i < M; ++i) cx += c[i] * x[i];
            // The three checks allow 1e-14 for rounding only. One feasible point below a bound
            // would disprove it, while a bound that is merely loose passes.
            EXPECT_LE(level, worst + 1e-14);
            EXPECT_LE(share, share_metrics(p, m, x.data())[metric::max_err] + 1e-14);
            EXPECT_LE(knap, cx + 1e-14);
        }
    }
}

TEST(ChebyshevSolve, AWarmStartIsReadBeforeTheWeightsAreWritten) {
    problem_data d = tlm_test::random_problem(400, {3, 4}, 43);
    // The solves write into d.weights through p.weights, so the initial weights are kept here for
    // the later runs.
    const std::vector<double> w0 = d.weights;
    calib_problem p = d.problem();
    p.max_weight = 1.3;
    p.min_weight = 0.7;
    p.pct_tol = 0.0;
    const solver_outcome plain = chebyshev_solve(p, nullptr);
    // An empty vector in the outcome means the result went into the caller's array, which the
    // total check below relies on.
    EXPECT_TRUE(plain.weights.empty());
    // Another start, the same optimum, given apart or in the array the
    // weights are written into (the initial weights then kept apart).
    std::vector<double> warm(400);
    for (int i = 0; i < 400; ++i) warm[static_cast<std::size_t>(i)] = 1.0 + 0.5 * std::sin(i);
    for (bool in_output : {false, true}) {
        // The previous solve has overwritten d.weights, so each round refills it: with the initial
        // weights, or with the start when both share the array.
        d.weights = in_output ? warm : w0;
        // The pointer is taken again after the assignment, which is allowed to replace the
        // vector's buffer.
        p.weights = d.weights.data();
        p.initial_weights = in_output ? w0.data() : nullptr;
        // In the second round the start and the output are the same memory, so a solver that wrote
        // any weight before reading the start would lose part of it.
        const solver_outcome o = chebyshev_solve(p, in_output ? d.weights.data() : warm.data());
        EXPECT_EQ(o.status, plain.status) << in_output;
        // The tolerance is relative: an error of 0.02 may differ by 0.00002. Two starts need not
        // give the same bits, only the same optimum to that accuracy.
        EXPECT_NEAR(o.max_error, plain.max_error, 1e-3 * plain.max_error) << in_output;
        EXPECT_TRUE(o.weights.empty());
        double total = 0.0;
        for (double w : d.weights) total += w;
        EXPECT_NEAR(total, 400.0, 1e-9) << in_output;
    }
}

TEST(ChebyshevSolve, RefusesAnEmptyBudgetWithoutTouchingTheWeights) {
    problem_data d = tlm_test::random_problem(50, {2, 3}, 47);
    const std::vector<double> w0 = d.weights;
    calib_problem p = d.problem();
    // Zero is the largest refused value, as the smallest budget accepted is 1.
    p.inner_max_iter = 0;
    const solver_outcome o = chebyshev_solve(p, nullptr);
    EXPECT_EQ(o.status, CALIB_INVALID);
    EXPECT_STREQ(o.message, "chebyshev: inner_max_iter (0) must be >= 1");
    // The objective stays at infinity because no step was taken; a zero would read as a perfect
    // fit.
    EXPECT_EQ(o.convergence_solver_objective, INF);
    // The comparison is exact, so even scaling the weights to mean 1 before the refusal would fail
    // it.
    EXPECT_EQ(d.weights, w0);
}

TEST(ChebyshevDispatch, BudgetRefusalKeepsTheObjectiveAtInfinity) {
    problem_data d = tlm_test::random_problem(50, {2, 3}, 53);
    calib_params params;
    params.algorithm = ALGO_CHEBYSHEV;
    params.inner_max_iter = -3;
    calib_result r;
    // This goes through calibrate_weights rather than the solver itself, so it checks that the
    // solver's refusal reaches the returned status and the result record. The pointer tables are
    // bound inside calibrate.
    EXPECT_EQ(d.calibrate(&params, &r), CALIB_INVALID);
    EXPECT_STREQ(r.message, "chebyshev: inner_max_iter (-3) must >= 1");
    EXPECT_EQ(r.convergence_solver_objective, INF);
    EXPECT_EQ(r.iterations, 0);
}

}  // namespace
