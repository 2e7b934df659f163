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

}  // namespace tlm
