// The 64-bit packed cell key layout: margin 0 in the lowest bits.
#pragma once

namespace tlm {

// Number of binary digits of v; 1 for v <= 0.
inline int bit_length(int v) {
    if (v <= 0) return 1;
    int b = 0;
    while (v) {
        ++b;
        v >>= 1;
    }
    return b;
}

// True when K <= 8 and the codes of all margins (missing code included) fit
// one 64-bit key.
inline bool codes_fit_packed_key(int K, const int* cat_counts) {
    if (K > 8) return false;
    int bits = 0;
    for (int k = 0; k < K; ++k) bits += bit_length(cat_counts[k]);
    return bits <= 64;
}

}  // namespace tlm
