// The bare pass a calibration cannot beat: reads the K codes and the weight
// of every observation once and writes one weight per observation,
// out[i] = w[i] x prod_k f_k[code_k[i]] (a missing code -1 reads f_k[-1],
// so each factor table is handed in one past its first slot). Built for the
// benchmarks only, beside the module; never part of the installed package.
#include <cstdint>

extern "C" {

// n observations, K margins: codes[k] holds n codes, factors[k] the factor of
// each category (index -1 valid), w the n weights, out n values written.
__attribute__((visibility("default"))) void floor_pass(std::int64_t n, int K,
                                                       const std::int32_t* const* codes,
                                                       const double* const* factors,
                                                       const double* w, double* out) {
    // Blocks small enough for the products to stay in the first-level cache:
    // each code array is streamed once, out is written once.
    constexpr std::int64_t BLOCK = 2048;
    for (std::int64_t start = 0; start < n; start += BLOCK) {
        const std::int64_t end = start + BLOCK < n ? start + BLOCK : n;
        for (std::int64_t i = start; i < end; ++i) out[i] = w[i];
        for (int k = 0; k < K; ++k) {
            const std::int32_t* c = codes[k];
            const double* f = factors[k];
            for (std::int64_t i = start; i < end; ++i) out[i] *= f[c[i]];
        }
    }
}

// The same pass with J numeric columns read as well: out[i] = w[i] x
// prod_k f_k[code_k[i]] x (1 + sum_j b_j x_j[i]), the least a calibration
// with numeric totals must do, since every weight then depends on its x.
__attribute__((visibility("default"))) void floor_pass_numeric(std::int64_t n, int K,
                                                               const std::int32_t* const* codes,
                                                               const double* const* factors, int J,
                                                               const double* const* xs, const double* b,
                                                               const double* w, double* out) {
    constexpr std::int64_t BLOCK = 2048;
    double lin[BLOCK];
    for (std::int64_t start = 0; start < n; start += BLOCK) {
        const std::int64_t end = start + BLOCK < n ? start + BLOCK : n;
        for (std::int64_t i = start; i < end; ++i) lin[i - start] = 1.0;
        for (int j = 0; j < J; ++j) {
            const double* x = xs[j];
            const double bj = b[j];
            for (std::int64_t i = start; i < end; ++i) lin[i - start] += bj * x[i];
        }
        for (std::int64_t i = start; i < end; ++i) out[i] = w[i] * lin[i - start];
        for (int k = 0; k < K; ++k) {
            const std::int32_t* c = codes[k];
            const double* f = factors[k];
            for (std::int64_t i = start; i < end; ++i) out[i] *= f[c[i]];
        }
    }
}
}
