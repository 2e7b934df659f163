// Brings masses to a wanted total without leaving their boxes: one rescale,
// then the masses pushed past a bound are clamped and their excess is handed
// to the masses strictly inside by a common factor, until nothing moves (at
// most 50 rounds), and a last clamp. The boxes are read through two
// accessors, so cells with box arrays, cells with boxes from their counts and
// weights with one box for all share this one loop.
#pragma once

#include <algorithm>
#include <cmath>

namespace tlm {

// x (m values) from its sum S to `total`; lower(c) and upper(c) give the box
// of entry c. Nothing changes when S is not finite and positive.
template <class Lower, class Upper>
void rescale_into_boxes(double* x, int m, double total, double S, Lower lower, Upper upper) {
    if (!(std::isfinite(S) && S > 0)) return;
    if (S != total) {
        const double f = total / S;
        for (int c = 0; c < m; ++c) x[c] *= f;
    }
    for (int round = 0; round < 50; ++round) {
        double excess = 0.0, free_sum = 0.0;
        int clamped = 0;
        for (int c = 0; c < m; ++c) {
            const double L = lower(c), U = upper(c);
            if (x[c] > U) {
                excess += x[c] - U;
                x[c] = U;
                ++clamped;
            } else if (x[c] < L) {
                excess += x[c] - L;
                x[c] = L;
                ++clamped;
            } else if (x[c] != L && x[c] != U) {
                free_sum += x[c];
            }
        }
        if (clamped == 0 || !(free_sum > 0)) break;
        const double factor = 1.0 + excess / free_sum;
        for (int c = 0; c < m; ++c)
            if (x[c] > lower(c) && x[c] < upper(c)) x[c] *= factor;
    }
    for (int c = 0; c < m; ++c) x[c] = std::max(std::min(x[c], upper(c)), lower(c));
}

}  // namespace tlm
