// The tightest weight bounds the targets allow, as one linear programme on
// the cells (groups of interchangeable rows: the same codes in every margin
// and, with numeric totals, the same values).
//
// Cell c holds the share a_c of what the bounds are ratios to (its share of
// the respondents for bounds on the mean weight, its share of the initial
// weight for bounds on the initial weight; the a_c sum to 1). Weights meeting
// the targets are the cell shares x >= 0 (sum 1) with, in every margin k and
// category j, T_kj(x) = share_kj V_k(x) (V_k the mass with a valid code in k)
// and, for every numeric column v with target mean m, sum_c x_c (v_c - m) = 0.
// The ratio of cell c is xi_c = x_c / a_c, and
//
//   upper   U* = min U over such x with L0 <= xi_c <= U      (L0 given, >= 0)
//   lower   L* = max L over such x with L <= xi_c <= U0      (U0 given or none)
//   both    r* = min U / L over such x with L <= xi_c <= U, L > 0: the
//           narrowest box on a log scale. Its programme drops the total:
//           min r over xi with A xi = 0 and 1 <= xi_c <= r (any such xi
//           scaled to total 1 is a box [L, r L], L = 1 / sum a_c xi_c).
//
// Each is solved directly (never by trying bounds) with a primal-dual
// interior point (Mehrotra predictor-corrector) on the ratios xi, the bound
// being one more variable (a lower bound searched for is kept >= 0): the
// bound rows xi_c <= U and xi_c >= L couple every cell to it, which the
// Newton system takes as one extra row and column bordering the normal
// equations A E A^T of the target rows. The margin part of A E A^T comes
// from the weighted cross-tabulation of every two margins; the bordered
// matrix is factored with complete pivoting, which leaves out the rows made
// dependent by the targets (nested margins, copies, empty categories). The
// run stops when the duality gap and the residuals are below 1e-11 of the
// bound, so the bound is exact to about that. A lower bound found at 0 (to
// that tolerance) is reported as 0: the targets empty some cell.
#pragma once

#include <string>

namespace tlm {

enum tightest_side : int { TIGHTEST_UPPER = 1, TIGHTEST_LOWER = 2, TIGHTEST_BOTH = 3 };

enum tightest_status : int {
    TIGHTEST_FOUND = 0,
    TIGHTEST_INFEASIBLE = 1,     // no weights within the fixed bound meet the targets
    TIGHTEST_NOT_CONVERGED = 2,  // the interior point stopped short of the tolerance
    TIGHTEST_INVALID = 3,        // arguments out of range
};

struct tightest_cells {
    int M = 0;                               // cells
    int K = 0;                               // margins
    const int* const* codes = nullptr;       // K arrays of M codes, -1 for missing
    const int* cat_counts = nullptr;         // K
    const double* const* shares = nullptr;   // K arrays of cat_counts[k] target shares
    const double* scale = nullptr;           // M: a_c > 0, summing to 1
    int J = 0;                               // numeric columns
    const double* const* values = nullptr;   // J arrays of M values (each cell's common value)
    const double* means = nullptr;           // J target means
};

struct tightest_outcome {
    int status = TIGHTEST_INVALID;
    double lower = 0.0;   // the box found, as ratios xi (both: the box of total 1)
    double upper = 0.0;   // +inf when no upper bound applies (lower side without U0)
    double ratio = 0.0;   // upper / lower (both)
    double gap = 0.0;     // final duality gap over the bound
    double residual = 0.0;  // largest final residual of the target rows
    int iterations = 0;
    std::string message;
};

// side: one of tightest_side. fixed_lower is L0 for the upper side (0: none);
// fixed_upper is U0 for the lower side (+inf: none). Both are ignored by the
// other sides.
tightest_outcome tightest_bound(const tightest_cells& cells, int side, double fixed_lower,
                                double fixed_upper);

}  // namespace tlm
