// Weighted normal equations of the outcome on the margin dummies, gathered in
// one pass over the observations that also checks every category code.
#include <cstdio>

#include "deff_steps.h"

namespace tlm {

int build_normal_equations(const deff_inputs& in, const std::vector<int>& offsets,
                           const weight_sums& sums, normal_equations* ne, char* detail) {
    const int n = in.n;
    const int K = in.K;
    const int* codes = in.data_codes;
    const int* counts = in.cat_counts;
    const std::size_t p = ne != nullptr ? static_cast<std::size_t>(ne->p) : 0;
    if (ne != nullptr) {
        ne->A.assign(p * p, 0.0);
        ne->b.assign(p, 0.0);
        ne->col_mass.assign(p, 0.0);
    }
    double* A = ne != nullptr ? ne->A.data() : nullptr;
    double* b = ne != nullptr ? ne->b.data() : nullptr;
    // The outcome enters relative to its first value, so that a large common
    // level does not swamp the cross-products before they are centred.
    const double y0 = in.outcome[0];
    double wy = 0.0;
    std::vector<int> cols(static_cast<std::size_t>(K));
    for (int i = 0; i < n; ++i) {
        const int* row = codes + static_cast<std::size_t>(i) * static_cast<std::size_t>(K);
        int used = 0;
        for (int k = 0; k < K; ++k) {
            const int c = row[k];
            if (c < 0 || c >= counts[k]) {
                std::snprintf(detail, DEFF_DETAIL_SIZE, "data_codes[%d,%d]=%d out of range [0,%d)",
                              i, k, c, counts[k]);
                return DEFF_INVALID;
            }
            if (c > 0) cols[static_cast<std::size_t>(used++)] = offsets[static_cast<std::size_t>(k)] + c - 1;
        }
        if (A == nullptr) continue;
        const double wi = in.weights[i];
        const double wyi = wi * (in.outcome[i] - y0);
        wy += wyi;
        // Columns of later margins are larger, so (cols[a], cols[c]) with
        // c <= a lies in the lower triangle.
        for (int a = 0; a < used; ++a) {
            const std::size_t r = static_cast<std::size_t>(cols[static_cast<std::size_t>(a)]);
            double* Ar = A + r * p;
            for (int c = 0; c <= a; ++c) Ar[cols[static_cast<std::size_t>(c)]] += wi;
            b[r] += wyi;
        }
    }
    if (ne == nullptr) return DEFF_OK;

    // Centre: subtract the weighted column means, which puts the intercept
    // into the fit without another column.
    const double S = sums.sum;
    const double shift_mean = wy / S;
    ne->y_mean = y0 + shift_mean;
    for (std::size_t j = 0; j < p; ++j) ne->col_mass[j] = A[j * p + j];
    const double* d = ne->col_mass.data();
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t j = 0; j < r; ++j) {
            const double v = A[r * p + j] - d[r] * d[j] / S;
            A[r * p + j] = v;
            A[j * p + r] = v;
        }
        A[r * p + r] = d[r] * (S - d[r]) / S;
        b[r] -= shift_mean * d[r];
    }
    return DEFF_OK;
}

}  // namespace tlm
