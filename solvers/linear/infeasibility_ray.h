// A proof that no cell masses inside their boxes meet the calibration rows
// (calibration_rows.h): a direction d of the coefficients along which the
// dual of the truncated problem rises without end.
//
// Along tau d every cell's candidate moves with e_c = z_c' d and, for tau
// large, rests on U_c when e_c > 0 and on L_c when e_c < 0 (a cell too small
// to move keeps its mass). Every x inside the boxes has
//     d' Z x = sum_c x_c e_c <= sum_c x_c(inf) e_c,
// so when d' b = n d_total exceeds that sum, Z x = b has no solution there:
// the Farkas alternative of the rows. The dual's iterates on such problems
// run off along a direction like that, which they then prove.
#pragma once

#include <vector>

namespace tlm {

struct box_cells {
    int M = 0;                  // cells
    const double* X = nullptr;  // M: initial masses (at or below `still` they never move)
    const double* L = nullptr;  // M: lower boxes
    const double* U = nullptr;  // M: upper boxes (+infinity allowed)
    double still = 0.0;         // masses at or below it stay where they are
};

// Whether e (M values z_c' d) with d's total-row coefficient d_total proves
// that no masses fit, with a margin of 1e-9 of the sum of the magnitudes of
// the terms compared. A cell with |e_c| at most 1e-11 of the largest counts
// as not moved, its possible share of the sum (|e_c| times its larger bound)
// added against the proof; a cell pushed towards an infinite bound, or a
// term that is not finite, refuses it.
bool ray_proves_no_fit(const double* e, double d_total, const box_cells& cells, int n);

}  // namespace tlm
