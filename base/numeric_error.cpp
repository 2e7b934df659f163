// The numeric totals' error of a set of weights: the largest relative gap
// between a column's weighted total and its target mean times the total.
#include "base/numeric_error.h"

#include <cmath>

#include "base/metrics.h"

namespace tlm {

double numeric_max_error(const calib_problem& p, const double* w) {
    if (!p.numeric || p.numeric->J <= 0) return 0.0;
    double W = 0.0;
    for (int i = 0; i < p.n; ++i) W += w[i];
    double worst = 0.0;
    for (int j = 0; j < p.numeric->J; ++j) {
        const double* x = p.numeric->columns[j];
        double sx = 0.0, sa = 0.0;
        for (int i = 0; i < p.n; ++i) {
            sx += w[i] * x[i];
            sa += std::fabs(w[i] * x[i]);
        }
        raise_max(worst, std::fabs(sx - p.numeric->means[j] * W) / sa);
    }
    return worst;
}

}  // namespace tlm
