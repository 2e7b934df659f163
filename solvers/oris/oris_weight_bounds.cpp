// Clipping of the weights of one cell into [lo, hi] with the clamped mass
// handed back to the cell's free weights, so that the cell keeps its total
// whenever the bounds leave room for it.
#include "oris_state.h"

namespace tlm {

int oris_clip_cell(double* w, const int* idx, int m, double lo, double hi, int max_passes) {
    int clamps = 0;
    for (int pass = 0; pass < max_passes; ++pass) {
        double balance = 0.0, free_sum = 0.0;
        int free_count = 0, clamped = 0;
        for (int l = 0; l < m; ++l) {
            double& v = w[idx[l]];
            if (v > hi) {
                balance += v - hi;
                v = hi;
                ++clamped;
            } else if (v < lo) {
                balance -= lo - v;
                v = lo;
                ++clamped;
            } else if (v != hi && v != lo) {
                free_sum += v;
                ++free_count;
            }
        }
        clamps += clamped;
        if (clamped == 0 || free_count == 0 || free_sum <= 0) break;
        const double f = 1.0 + balance / free_sum;
        for (int l = 0; l < m; ++l) {
            double& v = w[idx[l]];
            if (v > lo && v < hi) v *= f;
        }
    }
    for (int l = 0; l < m; ++l) {
        double& v = w[idx[l]];
        if (v > hi) {
            v = hi;
            ++clamps;
        } else if (v < lo) {
            v = lo;
            ++clamps;
        }
    }
    return clamps;
}

}  // namespace tlm
