// Numeric auxiliaries of a calibration: J numeric columns, each with the
// weighted mean over all respondents the returned weights must give it, and
// optionally a box of its own for each row's ratio to its initial weight.
#pragma once

namespace tlm {

// J columns of n finite values each (columns[j][i] for respondent i) and
// their target means: the returned weights w meet
//     sum_i w_i x_ij = means[j] * sum_i w_i
// besides the categorical margins. The error of column j, in max_error and
// the final check, is |sum_i w_i x_ij - means[j] sum_i w_i| / sum_i w_i |x_ij|.
// With numeric columns the categorical margins may be none (K = 0): the
// columns and the total are then the whole calibration.
//
// row_lo and row_hi (both or neither; n values each) give row i a box of its
// own on its ratio to its initial weight, in place of [min_weight,
// max_weight]: row_lo[i] <= w_i / (d_i sum(w) / sum(d)) <= row_hi[i]. They
// need bounds_on = BOUNDS_ON_INITIAL, and hold for the boxes the distance
// solver keeps (greg and logit always, raking and newton_kl with bounds_mode
// != 0) and for the final check's count of weights outside their bounds.
// A row that stands for a cluster of units whose bounds are on the mean
// weight takes the intersection of its units' boxes this way.
struct numeric_totals {
    int J = 0;
    const double* const* columns = nullptr;
    const double* means = nullptr;
    const double* row_lo = nullptr;
    const double* row_hi = nullptr;
};

// The numeric auxiliaries of a calibration from cells (calibrate_cells_numeric):
// J columns summed over the respondents of each of the M cells, in the units
// of the cells' masses (d the initial weights, x_ij the value of column j):
//     sums[j][c]             sum over cell c of d_i x_ij
//     products[j * J + l][c] sum over cell c of d_i x_ij x_il   (j, l < J)
// products is symmetric: entry (j, l) and (l, j) may be one array. means[j]
// is column j's target mean, as in numeric_totals.
struct cell_numeric_totals {
    int J = 0;
    const double* const* sums = nullptr;
    const double* const* products = nullptr;
    const double* means = nullptr;
};

}  // namespace tlm
