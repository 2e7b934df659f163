// Dense symmetric kernels shared by the solvers: shifted Cholesky
// factorisation, its solve, the symmetric eigen-decomposition and the
// cell-weighted category Gram matrix.
#pragma once

#include <vector>

#include "core/cell_table.h"

namespace tlm {

constexpr int MAX_DENSE_ORDER = 2048;

// Adds a scale-aware shift (at least min_shift) to the diagonal of the m x m
// matrix A and overwrites its lower triangle with the Cholesky factor.
// Returns 0 on success, 3 when m > 2048 or the factorisation fails.
int cholesky_factor_shifted(double* A, int m, double min_shift);

// Solves L L^T x = b in place. Throws std::runtime_error("tallowmere: dpotrs
// failed") when LAPACK reports an error.
void cholesky_solve(const double* L, int m, double* b);

// Workspace of the symmetric eigen-decomposition, sized once for order p.
struct eigen_workspace {
    int p = 0;                 // order the workspace was sized for
    std::vector<double> work;  // LAPACK's real workspace
    std::vector<int> iwork;    // LAPACK's integer workspace
};

// Sizes the workspace of order p by one LAPACK workspace query (the
// documented minimum when the query fails).
eigen_workspace make_eigen_workspace(int p);

// Overwrites A (p x p, symmetric) with its eigenvectors (column-major) and
// fills evals ascending (LAPACK dsyevd). Returns LAPACK's info (0 on success).
int symmetric_eigen(double* A, int p, double* evals, eigen_workspace& ws);

// G (p x p) = X-weighted Gram matrix of the category indicators, category j of
// margin k at column offsets[k] + j. Returns 0, or 3 when p > 2048.
// The category count of margin k is the gap to the next offset (p for the
// last margin), so the missing code of every margin is skipped.
int cell_gram(const cell_table& table, const double* X, double* G, const int* offsets, int K,
              int p);

}  // namespace tlm
