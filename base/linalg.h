// Dense symmetric kernels shared by the solvers: shifted Cholesky
// factorisation, its solve, the symmetric eigen-decomposition and the
// cell-weighted category Gram matrix.
#pragma once

#include <vector>

#include "base/cell_table.h"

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

// Weighted cross-tabulation of the codes of every two margins, in slots: margin
// k has counts[k] + 1 slots, one per valid category and a last one for every
// other code (missing, or a category beyond counts[k]).
//   total(k, j)      = sum of w over the cells in slot j of margin k
//   pair(k, l, j, i) = sum of w over the cells in slot j of k and slot i of l,
//                      for l < k
// Every sum runs over the cells in increasing order, as a loop over the cells
// adding w[c] to each of its entries would; the cells are visited in blocks,
// margin pair after margin pair within a block, so that each pair's table
// stays in cache while the codes stream.
struct code_pair_sums {
    int K = 0;                         // margins
    std::vector<int> slots;            // K: counts[k] + 1
    std::vector<int> first_slot;       // K: first slot of margin k in totals
    std::vector<double> totals;        // sum of slots: the one-margin sums
    std::vector<std::size_t> first;    // K x K: start of block (k, l), l < k, in pairs
    std::vector<double> pairs;         // blocks slots[k] x slots[l], row-major
    double total(int k, int j) const {
        return totals[static_cast<std::size_t>(first_slot[static_cast<std::size_t>(k)] + j)];
    }
    double pair(int k, int l, int j, int i) const {
        return pairs[first[static_cast<std::size_t>(k) * K + l] +
                     static_cast<std::size_t>(j) * slots[static_cast<std::size_t>(l)] + i];
    }
};

// The sums of w (M values) over the table's cells for margins 0 .. K-1 with
// counts[k] valid categories each.
code_pair_sums sum_code_pairs(const cell_table& table, const double* w, int K, const int* counts);

// G (p x p) = X-weighted Gram matrix of the category indicators, category j of
// margin k at column offsets[k] + j. Returns 0, or 3 when p > 2048.
// The category count of margin k is the gap to the next offset (p for the
// last margin), so the missing code of every margin is skipped.
int cell_gram(const cell_table& table, const double* X, double* G, const int* offsets, int K,
              int p);

}  // namespace tlm
