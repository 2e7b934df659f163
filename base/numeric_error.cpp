// The numeric totals' error of a set of weights: the largest relative gap
// between a column's weighted total and its target mean times the total.
#include "base/numeric_error.h"

#include <cmath>

#include "base/metrics.h"

namespace tlm {

// Weights 1 and 3 on values 2 and 4 with mean 3 give W = 4, sx = sa = 14 and an error of |14 - 12|
// / 14, about 0.143.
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
            // Absolute terms keep positive and negative values from cancelling in the denominator.
            sa += std::fabs(w[i] * x[i]);
        }
        raise_max(worst, std::fabs(sx - p.numeric->means[j] * W) / sa);
    }
    return worst;
}

double cell_numeric_max_error(const calib_problem& p) {
    const cell_numeric_totals* num = p.cell_numeric;
    if (!num || num->J <= 0) return 0.0;
    const double* coef = p.cell_coefficients;
    const double* m = p.initial_weights;
    // NaN, unlike 0, cannot pass for a perfect fit.
    if (!coef || !m || !p.given_cells) return NAN;
    const int M = p.given_cells->n_cells, J = num->J;
    // The J column coefficients follow the M cell coefficients in one array.
    const double* beta = coef + M;
    double W = 0.0;
    for (int c = 0; c < M; ++c) {
        double v = coef[c] * m[c];
        for (int j = 0; j < J; ++j) v += beta[j] * num->sums[j][c];
        W += v;
    }
    double worst = 0.0;
    for (int j = 0; j < J; ++j) {
        double sx = 0.0, sa = 0.0;
        for (int c = 0; c < M; ++c) {
            double t = coef[c] * num->sums[j][c];
            // Row j, column l of a flat J by J table: with J = 3, j = 1 and l = 2 read
            // products[5].
            for (int l = 0; l < J; ++l) t += beta[l] * num->products[j * J + l][c];
            sx += t;
            // Taken per cell, so opposite signs within a cell have already cancelled, unlike in
            // numeric_max_error.
            sa += std::fabs(t);
        }
        raise_max(worst, std::fabs(sx - num->means[j] * W) / sa);
    }
    return worst;
}

}  // namespace tlm
