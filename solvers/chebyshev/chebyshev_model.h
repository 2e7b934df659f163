// The linear programme of the minimax calibration, on the cells of positive
// initial mass, in units of the total n (cell masses sum to 1):
//
//   minimise t  subject to  -t <= u_r(x) <= t   for every category row r = (k, j)
//                           L_c <= x_c <= U_c,  sum_c x_c = 1,  t >= 0
//
// with u_r(x) = T_r(x) - share_r V_k(x): the category total minus its target
// share of V_k, the mass of the cells with a valid code in margin k. Without
// missing codes V_k is the total and t is the largest share error. The row
// operator G (u = G x) is applied through the programme cells' codes, margin
// by margin in streaming passes, never formed; its Gram matrix G D G^T is
// assembled from per-margin-pair sums.
#pragma once

#include <vector>

#include "base/cell_problem.h"
#include "base/metrics.h"
#include "base/problem.h"

namespace tlm {

struct cheb_model {
    int M = 0;                    // cells in the programme (initial mass > 0, not weighted out)
    int K = 0;                    // margins
    int R = 0;                    // category rows, all categories of all margins
    std::vector<int> table_cell;  // M: the cell-table index of each programme cell
    cell_table cells;             // codes of the programme cells per margin (missing = cat_counts[k])
    std::vector<int> counts;      // K: categories of each margin
    bool any_missing = false;     // some programme cell has a missing code
    std::vector<int> row_margin;  // R: margin of each row
    std::vector<int> offsets;     // K + 1: first row of each margin
    std::vector<double> share;    // R: target share of each row
    std::vector<double> L;        // M: lower cell bound over n
    std::vector<double> U;        // M: upper cell bound over n (at most 1e300 / n)
    std::vector<double> X_init;   // M: initial cell mass over n
    std::vector<char> lower;      // M: 1 when L_c can bind (a box within 1e6 times the total mass)
    std::vector<char>
        upper;            // M: 1 when U_c can bind; a cell without one has no slack or dual there
    int n_box_pairs = 0;  // number of binding-capable bounds, the count of bound pairs

    // The ratio step's programme (missing codes; see chebyshev_band.h): the
    // rows of margin k divided by c_k and their level t + tau (V_k / c_k - 1).
    // Empty: the programme above.
    std::vector<double> inv_scale;  // K: 1 / c_k
    double tau = 0.0;               // the share error of the point the step starts from
    bool band() const { return !inv_scale.empty(); }
};

// The programme of the cells of cp (bounds and masses divided by n).
cheb_model build_model(const calib_problem& p, const cell_problem& cp);

// u = G v (length R).
void apply_rows(const cheb_model& m, const double* v, double* u);
// out = G^T y (length M).
void apply_rows_transposed(const cheb_model& m, const double* y, double* out);
// P (R x R, dense) = diag(1 / Omega) + G diag(D) G^T; inv_omega holds 1 / Omega.
void assemble_row_matrix(const cheb_model& m, const double* D, const double* inv_omega,
                         std::vector<double>& P);

// Metric record of the masses x (units of n): shares among the cells with a
// valid code in each margin, expected totals n V_k t_kj. metric::l1_weight is 0.
metric_record share_metrics(const calib_problem& p, const cheb_model& m, const double* x);

}  // namespace tlm
