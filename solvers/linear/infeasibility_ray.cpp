// The test of a coefficient direction as a proof that no masses inside the
// cell boxes meet the calibration rows.
#include "solvers/linear/infeasibility_ray.h"

#include <algorithm>
#include <cmath>

namespace tlm {

bool ray_proves_no_fit(const double* e, double d_total, const box_cells& cells, int n) {
    double e_max = 0.0;
    for (int c = 0; c < cells.M; ++c) e_max = std::max(e_max, std::fabs(e[c]));
    // A zero direction proves nothing, and an infinite one cannot be scaled.
    if (!(e_max > 0) || !std::isfinite(e_max)) return false;
    const double lhs = n * d_total;
    double rhs = 0.0, size = std::fabs(lhs), unseen = 0.0;
    for (int c = 0; c < cells.M; ++c) {
        const double ec = e[c];
        double x = 0.0;
        if (!(cells.X[c] > cells.still)) {
            // Such a cell keeps its initial mass, so its box is not consulted.
            x = cells.X[c];
        } else if (std::fabs(ec) <= 1e-11 * e_max) {
            const double reach = std::max(std::fabs(cells.L[c]), std::fabs(cells.U[c]));
            if (std::isfinite(reach)) unseen += reach * std::fabs(ec);
            continue;
        } else {
            // The bound that makes x e largest, so rhs is the most the boxes can reach.
            x = ec > 0 ? cells.U[c] : cells.L[c];
        }
        const double term = x * ec;
        // Also catches an open bound in the direction of e.
        if (!std::isfinite(term)) return false;
        rhs += term;
        size += std::fabs(term);
    }
    // With n = 100, d_total = 1 and a single cell with e = 1 and U = 80, 100 exceeds 80: no fit.
    return lhs - rhs - unseen > 1e-9 * size;
}

}  // namespace tlm
