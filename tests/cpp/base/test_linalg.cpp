// Shifted Cholesky factorisation, its solve, and the cell Gram matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/linalg.h"

using namespace tlm;

namespace {

TEST(Cholesky, IdentityGetsTheScaleAwareShift) {
    double A[] = {1, 0, 0, 1};
    ASSERT_EQ(cholesky_factor_shifted(A, 2, 0.0), 0);
    const double shift = 1.4901161193847656e-08 * 2.0;
    EXPECT_DOUBLE_EQ(A[0], std::sqrt(1.0 + shift));
    EXPECT_DOUBLE_EQ(A[3], std::sqrt(1.0 + shift));
}

TEST(Cholesky, ZeroMatrixFactorsWithTheMinimumShift) {
    double A[9] = {0};
    ASSERT_EQ(cholesky_factor_shifted(A, 3, 1e-10), 0);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(A[i * 3 + i], std::sqrt(1e-10));
}

TEST(Cholesky, RefusesOrdersAbove2048AndIndefiniteMatrices) {
    double dummy = 1.0;
    EXPECT_EQ(cholesky_factor_shifted(&dummy, 2049, 0.0), 3);
    double B[] = {1, 2, 2, 1};  // eigenvalues 3 and -1
    EXPECT_EQ(cholesky_factor_shifted(B, 2, 0.0), 3);
    double C[] = {0};
    EXPECT_EQ(cholesky_factor_shifted(C, 0, 0.0), 0);
}

TEST(Cholesky, SolveRecoversASolution) {
    // A = [[4, 2, 0], [2, 5, 1], [0, 1, 3]], x = (1, -2, 3).
    const double A0[] = {4, 2, 0, 2, 5, 1, 0, 1, 3};
    double A[9];
    std::copy(A0, A0 + 9, A);
    ASSERT_EQ(cholesky_factor_shifted(A, 3, 0.0), 0);
    const double x[] = {1, -2, 3};
    double b[3];
    for (int i = 0; i < 3; ++i)
        b[i] = A0[i * 3] * x[0] + A0[i * 3 + 1] * x[1] + A0[i * 3 + 2] * x[2];
    cholesky_solve(A, 3, b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-6);
}

TEST(Cholesky, SolveFailureRaises) {
    double L[] = {1.0};
    double b[] = {1.0};
    cholesky_solve(L, 0, b);  // nothing to do
    EXPECT_EQ(b[0], 1.0);
    // LAPACK refuses a negative order; the solve turns that into an exception.
    try {
        cholesky_solve(L, -1, b);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "tallowmere: dpotrs failed");
    }
}

TEST(CellGram, CrossTabulatesCategoryIndicators) {
    // Margins of 2 and 3 categories; cell (1, 2) of mass 4, a cell missing in
    // margin 1 and a cell of zero mass.
    cell_table t;
    t.n_cells = 3;
    t.cell_codes = make_cell_codes({{1, 0, 1}, {2, 3, 0}});
    const double X[] = {4.0, 2.5, 0.0};
    const int offsets[] = {0, 2};
    double G[25];
    ASSERT_EQ(cell_gram(t, X, G, offsets, 2, 5), 0);
    double expected[25] = {0};
    expected[1 * 5 + 1] = expected[4 * 5 + 4] = expected[1 * 5 + 4] = expected[4 * 5 + 1] = 4.0;
    expected[0 * 5 + 0] = 2.5;  // the missing cell adds to margin 0 only
    for (int i = 0; i < 25; ++i) EXPECT_EQ(G[i], expected[i]) << i;
    double dummy;
    EXPECT_EQ(cell_gram(t, X, &dummy, offsets, 2, 2049), 3);
}

TEST(CellGram, EqualsTheCellByCellSumsAcrossBlocksAndCodeWidths) {
    // 1300 cells (more than one block of the streaming pass), margins of 3,
    // 300 (two-byte codes) and 5 categories with missing codes, masses with
    // zeros and a negative one that must add nothing. Reference: the sums
    // taken cell by cell in increasing cell order, which the streamed sums
    // must match bit for bit.
    const int M = 1300, K = 3;
    const int counts[] = {3, 300, 5};
    std::mt19937 gen(11);
    std::vector<std::vector<int>> codes(K, std::vector<int>(M));
    std::vector<double> X(M);
    for (int c = 0; c < M; ++c) {
        for (int k = 0; k < K; ++k) {
            const int j = static_cast<int>(gen() % static_cast<unsigned>(counts[k] + 1));
            codes[k][c] = j;  // j == counts[k] is the missing code
        }
        X[c] = c % 17 == 0 ? 0.0 : (c == 5 ? -1.0 : 0.1 + (gen() % 1000) / 97.0);
    }
    cell_table t;
    t.n_cells = M;
    t.cell_codes = make_cell_codes(codes);
    ASSERT_EQ(t.cell_codes[1].width, 2);
    const int offsets[] = {0, 3, 303};
    const int p = 308;
    std::vector<double> G(static_cast<std::size_t>(p) * p);
    ASSERT_EQ(cell_gram(t, X.data(), G.data(), offsets, K, p), 0);
    std::vector<double> ref(static_cast<std::size_t>(p) * p, 0.0);
    for (int c = 0; c < M; ++c) {
        if (!(X[c] > 0)) continue;
        for (int a = 0; a < K; ++a)
            for (int b = 0; b < K; ++b) {
                if (codes[a][c] >= counts[a] || codes[b][c] >= counts[b]) continue;
                ref[static_cast<std::size_t>(offsets[a] + codes[a][c]) * p + offsets[b] +
                    codes[b][c]] += X[c];
            }
    }
    for (std::size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(G[i], ref[i]) << i;
}

}  // namespace
