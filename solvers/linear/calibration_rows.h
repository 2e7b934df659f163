// The calibration constraints of the linear family (greg, logit) on cells.
//
// A margin's targets are shares among the observations with a valid code in
// that margin, so the constraint of category j of margin k reads
//     T_kj - t_kj V_k = 0,
// with T_kj the category total and V_k the total of the cells valid in k. Its
// row holds, for cell c, z_c[kj] = [code_k(c) = j] - t_kj [code_k(c) valid].
// One more row fixes the total mass at n (z_c = 1). The rows of one margin sum
// to zero, so the row of the last category of margin 0 is left out and the
// total row takes its place: S rows and S coefficients, S = sum of cat_counts.
//
// Both methods move cell c along z_c' mu: greg linearly, logit through the
// logistic. This file forms z_c' mu for every cell, the totals and residual
// b - sum_c x_c z_c of cell masses x, and the normal matrix sum_c d_c z_c z_c'.
// The normal matrix is assembled from the category Gram matrix of the core
// (cell_gram) and, when codes are missing, the Gram blocks of the margins'
// validity indicators, so its cost stays M x K^2.
#pragma once

#include <vector>

#include "base/cell_table.h"
#include "base/problem.h"

namespace tlm {

struct calibration_rows {
    int K = 0;                  // margins
    int S = 0;                  // rows and coefficients: sum of cat_counts
    int total_row = 0;          // index of the total row (last category of margin 0)
    std::vector<int> offsets;   // K + 1: first slot of each margin, then S
    std::vector<int> margin;    // S: margin of each slot
    std::vector<double> share;  // S: targets of each margin rescaled to sum 1
    bool any_missing = false;   // some cell has a missing code in some margin
    int threads = 1;            // threads the sums over the cells run on (base/block_groups.h)
};

// The rows of the problem's margins over the cells of the table.
calibration_rows make_calibration_rows(const calib_problem& p, const cell_table& table);

// Category totals T (S slots), valid totals V (K) and total mass W of x,
// summed in blocks of cells: the same bits at every thread count.
struct row_totals {
    std::vector<double> T;  // S: mass of each category
    std::vector<double> V;  // K: mass of the cells valid in each margin
    double W = 0.0;         // total mass
};

void compute_row_totals(const calibration_rows& rows, const cell_table& table, const double* x,
                        row_totals* tot);

// r = b - sum_c x_c z_c from the totals of x: t_kj V_k - T_kj on the category
// rows, n - W on the total row.
void row_residual(const calibration_rows& rows, const row_totals& tot, int n, double* r);

// Largest |T_kj / V_k - t_kj| over all categories: the share error among the
// valid observations (a margin without valid mass counts its targets as
// missed, a NaN share as the largest error).
double share_error(const calibration_rows& rows, const row_totals& tot);

// eta[c] = z_c' mu for every cell.
void row_predictors(const calibration_rows& rows, const cell_table& table, const double* mu,
                    double* eta);

// J (S x S, row-major, symmetric) = sum_c d_c z_c z_c' over cells with d_c > 0.
// Returns 0, or 3 when S exceeds the dense limit.
int row_normal_matrix(const calibration_rows& rows, const cell_table& table, const double* d,
                      double* J);

}  // namespace tlm
