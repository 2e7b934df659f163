// Dense symmetric kernels: Cholesky factorisation (plain and with a scale-aware
// shift) and its solve, the symmetric eigen-decomposition through LAPACK's
// dsyevd, and the cell-weighted Gram matrix of the category indicators.
#include "base/linalg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

extern "C" {
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
}

namespace tlm {
namespace {

// Lower Cholesky factor of the column-major m x m matrix A in place (the
// lower triangle; the strict upper one is left as it was), by columns: column
// j takes the updates of the columns before it as contiguous axpys. Returns 3
// when a pivot is not positive. Done here rather than by dpotrf: the serial
// OpenBLAS shares its work buffers between the threads of concurrent calls,
// which corrupts factors.
int cholesky_in_place(double* A, int m) {
    const std::size_t ld = static_cast<std::size_t>(m);
    for (int j = 0; j < m; ++j) {
        double* cj = A + static_cast<std::size_t>(j) * ld;
        for (int k = 0; k < j; ++k) {
            const double* ck = A + static_cast<std::size_t>(k) * ld;
            const double f = ck[j];
            if (f == 0.0) continue;
            for (int i = j; i < m; ++i) cj[i] -= f * ck[i];
        }
        const double d = cj[j];
        if (!(d > 0) || !std::isfinite(d)) return 3;
        const double r = std::sqrt(d);
        cj[j] = r;
        const double inv = 1.0 / r;
        for (int i = j + 1; i < m; ++i) cj[i] *= inv;
    }
    return 0;
}

}  // namespace

int cholesky_factor_shifted(double* A, int m, double min_shift) {
    if (m > MAX_DENSE_ORDER) return 3;
    if (m <= 0) return 0;
    double d_max = 0.0, o_max = 0.0;
    for (int i = 0; i < m; ++i) {
        d_max = std::max(d_max, std::fabs(A[i * m + i]));
        for (int j = 0; j < i; ++j) o_max = std::max(o_max, std::fabs(A[i * m + j]));
    }
    const double mm = static_cast<double>(m) * m - 1.0;
    const double s = std::max(d_max, o_max / std::sqrt(std::max(mm, 1.0)));
    const double sqrt_eps = 1.4901161193847656e-08;
    const double eps = 2.220446049250313e-16;
    const double shift = std::max(min_shift, sqrt_eps * (std::max(eps, s) + d_max));
    for (int i = 0; i < m; ++i) A[i * m + i] += shift;
    return cholesky_in_place(A, m);
}

// The two triangular solves by substitution, on the factor's lower triangle
// in column-major order. One right-hand side costs what dpotrs costs, and no
// BLAS work buffer is involved: the serial OpenBLAS shares those buffers
// between the threads of concurrent calls, which corrupts solves.
void cholesky_solve(const double* L, int m, double* b) {
    if (m == 0) return;
    if (m < 0) throw std::runtime_error("tallowmere: dpotrs failed");
    const std::size_t ld = static_cast<std::size_t>(m);
    // L y = b: column j of L (rows j..m-1) is contiguous.
    for (int j = 0; j < m; ++j) {
        const double* col = L + static_cast<std::size_t>(j) * ld;
        const double y = b[j] / col[j];
        b[j] = y;
        for (int i = j + 1; i < m; ++i) b[i] -= col[i] * y;
    }
    // L^T x = y: row j of L^T is column j of L.
    for (int j = m - 1; j >= 0; --j) {
        const double* col = L + static_cast<std::size_t>(j) * ld;
        double acc = b[j];
        for (int i = j + 1; i < m; ++i) acc -= col[i] * b[i];
        b[j] = acc / col[j];
    }
}

code_pair_sums sum_code_pairs(const cell_table& table, const double* w, int K,
                              const int* counts) {
    code_pair_sums out;
    out.K = K;
    const std::size_t KK = static_cast<std::size_t>(K);
    out.slots.resize(KK);
    out.first_slot.resize(KK);
    out.first.assign(KK * KK, 0);
    int all_slots = 0;
    std::size_t pair_size = 0;
    for (int k = 0; k < K; ++k) {
        out.slots[static_cast<std::size_t>(k)] = counts[k] + 1;
        out.first_slot[static_cast<std::size_t>(k)] = all_slots;
        all_slots += counts[k] + 1;
        for (int l = 0; l < k; ++l) {
            out.first[static_cast<std::size_t>(k) * KK + l] = pair_size;
            pair_size += static_cast<std::size_t>(counts[k] + 1) * (counts[l] + 1);
        }
    }
    out.totals.assign(static_cast<std::size_t>(all_slots), 0.0);
    out.pairs.assign(pair_size, 0.0);

    constexpr int BLOCK = 512;
    std::vector<int> slot(KK * BLOCK);  // slot of each cell of the block, margin by margin
    const int M = table.n_cells;
    for (int c0 = 0; c0 < M; c0 += BLOCK) {
        const int m = std::min(BLOCK, M - c0);
        const double* wb = w + c0;
        for (int k = 0; k < K; ++k) {
            int* q = slot.data() + static_cast<std::size_t>(k) * BLOCK;
            const int count = counts[k];
            with_margin_codes(table, k, [&](const auto* codes) {
                for (int i = 0; i < m; ++i) {
                    const int j = codes[c0 + i];
                    q[i] = j >= 0 && j < count ? j : count;
                }
            });
            double* T = out.totals.data() + out.first_slot[static_cast<std::size_t>(k)];
            for (int i = 0; i < m; ++i) T[q[i]] += wb[i];
        }
        // Four pairs per pass over the block: their tables are independent,
        // so the additions of one cell do not wait on each other.
        for (int k = 1; k < K; ++k) {
            const int* qk = slot.data() + static_cast<std::size_t>(k) * BLOCK;
            auto table_of = [&](int l) {
                return out.pairs.data() + out.first[static_cast<std::size_t>(k) * KK + l];
            };
            auto slots_of = [&](int l) { return slot.data() + static_cast<std::size_t>(l) * BLOCK; };
            int l = 0;
            for (; l + 4 <= k; l += 4) {
                double* P0 = table_of(l);
                double* P1 = table_of(l + 1);
                double* P2 = table_of(l + 2);
                double* P3 = table_of(l + 3);
                const int* q0 = slots_of(l);
                const int* q1 = slots_of(l + 1);
                const int* q2 = slots_of(l + 2);
                const int* q3 = slots_of(l + 3);
                const int w0 = out.slots[static_cast<std::size_t>(l)];
                const int w1 = out.slots[static_cast<std::size_t>(l) + 1];
                const int w2 = out.slots[static_cast<std::size_t>(l) + 2];
                const int w3 = out.slots[static_cast<std::size_t>(l) + 3];
                for (int i = 0; i < m; ++i) {
                    const double v = wb[i];
                    const int r = qk[i];
                    P0[r * w0 + q0[i]] += v;
                    P1[r * w1 + q1[i]] += v;
                    P2[r * w2 + q2[i]] += v;
                    P3[r * w3 + q3[i]] += v;
                }
            }
            for (; l < k; ++l) {
                double* P = table_of(l);
                const int* ql = slots_of(l);
                const int width = out.slots[static_cast<std::size_t>(l)];
                for (int i = 0; i < m; ++i) P[qk[i] * width + ql[i]] += wb[i];
            }
        }
    }
    return out;
}

int cell_gram(const cell_table& table, const double* X, double* G, const int* offsets, int K,
              int p) {
    if (p > MAX_DENSE_ORDER) return 3;
    std::fill(G, G + static_cast<std::size_t>(p) * p, 0.0);
    std::vector<int> counts(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) counts[static_cast<std::size_t>(k)] = (k + 1 < K ? offsets[k + 1] : p) - offsets[k];
    // Cells without positive mass add nothing: a zero in their place leaves
    // every sum as it was.
    std::vector<double> x(static_cast<std::size_t>(table.n_cells));
    for (int c = 0; c < table.n_cells; ++c) x[static_cast<std::size_t>(c)] = X[c] > 0 ? X[c] : 0.0;
    const code_pair_sums sums = sum_code_pairs(table, x.data(), K, counts.data());
    const std::size_t P = static_cast<std::size_t>(p);
    for (int k = 0; k < K; ++k) {
        const int Ck = counts[static_cast<std::size_t>(k)];
        for (int j = 0; j < Ck; ++j) {
            const std::size_t s = static_cast<std::size_t>(offsets[k] + j);
            G[s * P + s] = sums.total(k, j);
            for (int l = 0; l < k; ++l)
                for (int i = 0; i < counts[static_cast<std::size_t>(l)]; ++i) {
                    const std::size_t t = static_cast<std::size_t>(offsets[l] + i);
                    const double v = sums.pair(k, l, j, i);
                    G[s * P + t] = v;
                    G[t * P + s] = v;
                }
        }
    }
    return 0;
}

eigen_workspace make_eigen_workspace(int p) {
    eigen_workspace ws;
    ws.p = p;
    long long lwork = 2LL * p * p + 6LL * p + 1;
    long long liwork = 5LL * p + 3;
    if (p > 0) {
        const char jobz = 'V', uplo = 'U';
        const int query = -1;
        double work_size = 0.0;
        int iwork_size = 0;
        int info = 0;
        double a = 0.0, w = 0.0;
        dsyevd_(&jobz, &uplo, &p, &a, &p, &w, &work_size, &query, &iwork_size, &query, &info);
        if (info == 0) {
            lwork = static_cast<long long>(work_size);
            liwork = iwork_size;
        }
    }
    ws.work.resize(static_cast<std::size_t>(std::max(1LL, lwork)));
    ws.iwork.resize(static_cast<std::size_t>(std::max(1LL, liwork)));
    return ws;
}

int symmetric_eigen(double* A, int p, double* evals, eigen_workspace& ws) {
    if (p <= 0) return 0;
    const char jobz = 'V', uplo = 'U';
    const int lwork = static_cast<int>(ws.work.size());
    const int liwork = static_cast<int>(ws.iwork.size());
    int info = 0;
    dsyevd_(&jobz, &uplo, &p, A, &p, evals, ws.work.data(), &lwork, ws.iwork.data(), &liwork,
            &info);
    return info;
}

}  // namespace tlm
