// Numeric auxiliaries of a calibration: J numeric columns, each with the
// weighted mean over all respondents the returned weights must give it.
#pragma once

namespace tlm {

// J columns of n finite values each (columns[j][i] for respondent i) and
// their target means: the returned weights w meet
//     sum_i w_i x_ij = means[j] * sum_i w_i
// besides the categorical margins. The error of column j, in max_error and
// the final check, is |sum_i w_i x_ij - means[j] sum_i w_i| / sum_i w_i |x_ij|.
struct numeric_totals {
    int J = 0;
    const double* const* columns = nullptr;
    const double* means = nullptr;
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
