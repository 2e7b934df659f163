// The masses an ORIS run hands back: inside the boxes of its level at total n.
//
// The iteration projects every cell into its box, but the projected masses
// sum to n only to the accuracy of the margins, and a soft capacity leaves
// them outside their boxes by what its penalty has not yet removed. Rescaled
// to n as they are, the cells at a bound would leave their boxes: every weight
// at max_weight lifted past it, and under bounds_mode 1 and 2 a cell below its
// lower box whose weights the clamp inside the cell can no longer spread over
// it. The checks measure the masses after this fit, so that a run converges on
// the masses it returns, and the finish returns them.
#include <algorithm>
#include <cmath>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// Relative distance of the masses' total from n up to which the hard
// projection's masses are fitted: the accuracy of margins near convergence,
// not the shortfall of a run cut short or of targets out of reach, whose
// masses are left to the rescaling and the bound handling of the weights.
constexpr double FIT_DRIFT = 1e-6;

}  // namespace

bool oris_fit_masses(oris_state& s, double* X) {
    const int M = s.M;
    if (M == 0 || static_cast<int>(s.U.size()) != M || static_cast<int>(s.L.size()) != M)
        return false;
    const calib_problem& p = s.p;
    // Without bounds no cell can leave its box.
    if (!s.soft.active && !p.given_cells && !(p.min_weight > 0) && !std::isfinite(s.lv.U_w))
        return false;
    const double* L = s.L.data();
    const double* U = s.U.data();
    double S = 0.0;
    bool outside = false;
    for (int c = 0; c < M; ++c) {
        S += X[c];
        outside = outside || X[c] > U[c] || X[c] < L[c];
    }
    if (!(S > 0) || !std::isfinite(S)) return false;
    const double n = p.n;
    // Masses inside their boxes that the plain rescaling keeps inside are
    // left as they are: the rescaling moves no share.
    const double f = n / S;
    bool leaves = outside;
    for (int c = 0; c < M && !leaves; ++c) leaves = f * X[c] > U[c] || f * X[c] < L[c];
    if (!leaves) return false;
    if (!s.soft.active && !(std::fabs(S / n - 1.0) <= FIT_DRIFT)) return false;
    for (int c = 0; c < M; ++c) X[c] = std::min(std::max(X[c], L[c]), U[c]);
    rescale_within_boxes(X, M, n, L, U);
    return true;
}

}  // namespace tlm
