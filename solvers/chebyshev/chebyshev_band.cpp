// The row operator of the ratio step's programme, its transpose and the dense
// matrix of its Newton system, streamed over the programme cells' codes.
#include "solvers/chebyshev/chebyshev_band.h"

#include <algorithm>

namespace tlm {
namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Row totals T (R) and valid masses V (K) of v.
void totals(const cheb_model& m, const double* v, double* T, double* V) {
    std::fill(T, T + m.R, 0.0);
    for (int k = 0; k < m.K; ++k) {
        const int C = m.counts[sz(k)];
        double* Tk = T + m.offsets[sz(k)];
        double vk = 0.0;
        with_margin_codes(m.cells, k, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i) {
                const int j = codes[i];
                if (j < C) {
                    Tk[j] += v[i];
                    vk += v[i];
                }
            }
        });
        V[k] = vk;
    }
}

}  // namespace

cheb_model band_model(const cheb_model& m, const std::vector<double>& x, double tau) {
    cheb_model b = m;
    std::vector<double> T(sz(m.R)), V(sz(m.K));
    totals(m, x.data(), T.data(), V.data());
    b.inv_scale.resize(sz(m.K));
    for (int k = 0; k < m.K; ++k) b.inv_scale[sz(k)] = 1.0 / V[sz(k)];
    b.tau = tau;
    return b;
}

void band_rows(const cheb_model& m, const double* x, double* u, double* offset) {
    std::vector<double> V(sz(m.K));
    totals(m, x, u, V.data());
    for (int r = 0; r < m.R; ++r) {
        const int k = m.row_margin[sz(r)];
        u[r] = (u[r] - m.share[sz(r)] * V[sz(k)]) * m.inv_scale[sz(k)];
    }
    for (int k = 0; k < m.K; ++k) offset[k] = m.tau * (V[sz(k)] * m.inv_scale[sz(k)] - 1.0);
}

void apply_band(const cheb_model& m, const double* s, const double* v, double* out) {
    std::vector<double> V(sz(m.K));
    totals(m, v, out, V.data());
    for (int r = 0; r < m.R; ++r) {
        const int k = m.row_margin[sz(r)];
        out[r] = (out[r] - s[r] * V[sz(k)]) * m.inv_scale[sz(k)];
    }
    for (int k = 0; k < m.K; ++k) out[m.R + k] = m.tau * m.inv_scale[sz(k)] * V[sz(k)];
}

void apply_band_transposed(const cheb_model& m, const double* s, const double* y, double* out) {
    // (F^T y)_c = sum over the margins where c is valid of
    // (y_row - sum_j s_kj y_kj + tau y_{R+k}) / c_k.
    std::vector<double> mean(sz(m.K), 0.0);
    for (int r = 0; r < m.R; ++r) mean[sz(m.row_margin[sz(r)])] += s[r] * y[r];
    std::fill(out, out + m.M, 0.0);
    for (int k = 0; k < m.K; ++k) {
        const int C = m.counts[sz(k)];
        const double sc = m.inv_scale[sz(k)];
        const double* yk = y + m.offsets[sz(k)];
        const double base = m.tau * y[m.R + k] - mean[sz(k)];
        with_margin_codes(m.cells, k, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i) {
                const int j = codes[i];
                if (j < C) out[i] += (yk[j] + base) * sc;
            }
        });
    }
}

void assemble_band_matrix(const cheb_model& m, const double* s, const double* D,
                          const double* inv_w, std::vector<double>& P) {
    // With AA the D-mass of the cells in both rows, AB of the cells in row r
    // and valid in margin l, BB of the cells valid in both margins:
    //   (G' D G'^T)_rq = (AA_rq - s_q AB_rl - s_r AB_qk + s_r s_q BB_kl) / (c_k c_l),
    //   (G' D E^T)_rl  = tau (AB_rl - s_r BB_kl) / (c_k c_l),
    //   (E D E^T)_kl   = tau^2 BB_kl / (c_k c_l),
    // k the margin of r and l the margin of q.
    const int R = m.R, K = m.K, N = R + K;
    P.assign(sz(N) * sz(N), 0.0);
    std::vector<double> AA(sz(R) * sz(R), 0.0), AB(sz(R) * sz(K), 0.0), BB(sz(K) * sz(K), 0.0);
    std::vector<int> present, rows(sz(K));
    present.reserve(sz(K));
    for (int i = 0; i < m.M; ++i) {
        const double d = D[i];
        if (!(d > 0)) continue;
        present.clear();
        for (int k = 0; k < K; ++k) {
            const int j = m.cells.cell_codes[sz(k)][sz(i)];
            if (j < m.counts[sz(k)]) {
                rows[sz(k)] = m.offsets[sz(k)] + j;
                present.push_back(k);
            }
        }
        for (int a : present) {
            const std::size_t ra = sz(rows[sz(a)]);
            for (int b : present) {
                AA[ra * sz(R) + sz(rows[sz(b)])] += d;
                AB[ra * sz(K) + sz(b)] += d;
                BB[sz(a) * sz(K) + sz(b)] += d;
            }
        }
    }
    const double tau = m.tau;
    for (int r = 0; r < R; ++r) {
        const int k = m.row_margin[sz(r)];
        const double sr = s[r], ck = m.inv_scale[sz(k)];
        double* row = P.data() + sz(r) * sz(N);
        for (int q = 0; q < R; ++q) {
            const int l = m.row_margin[sz(q)];
            const double sq = s[q];
            row[q] = (AA[sz(r) * sz(R) + sz(q)] - sq * AB[sz(r) * sz(K) + sz(l)] -
                      sr * AB[sz(q) * sz(K) + sz(k)] + sr * sq * BB[sz(k) * sz(K) + sz(l)]) *
                     ck * m.inv_scale[sz(l)];
        }
        for (int l = 0; l < K; ++l) {
            const double v = tau * (AB[sz(r) * sz(K) + sz(l)] - sr * BB[sz(k) * sz(K) + sz(l)]) *
                             ck * m.inv_scale[sz(l)];
            row[R + l] = v;
            P[sz(R + l) * sz(N) + sz(r)] = v;
        }
    }
    for (int k = 0; k < K; ++k)
        for (int l = 0; l < K; ++l)
            P[sz(R + k) * sz(N) + sz(R + l)] =
                tau * tau * BB[sz(k) * sz(K) + sz(l)] * m.inv_scale[sz(k)] * m.inv_scale[sz(l)];
    for (int q = 0; q < N; ++q) P[sz(q) * sz(N) + sz(q)] += inv_w[q];
}

}  // namespace tlm
