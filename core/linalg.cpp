#include "core/linalg.h"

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

int cell_gram(const cell_table& table, const double* X, double* G, const int* offsets, int K,
              int p) {
    if (p > MAX_DENSE_ORDER) return 3;
    std::fill(G, G + static_cast<std::size_t>(p) * p, 0.0);
    std::vector<int> cols(static_cast<std::size_t>(K));
    for (int c = 0; c < table.n_cells; ++c) {
        const double x = X[c];
        if (!(x > 0)) continue;
        int used = 0;
        for (int k = 0; k < K; ++k) {
            const int count = (k + 1 < K ? offsets[k + 1] : p) - offsets[k];
            const int j = table.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
            if (j >= 0 && j < count) cols[static_cast<std::size_t>(used++)] = offsets[k] + j;
        }
        for (int a = 0; a < used; ++a)
            for (int b = 0; b < used; ++b)
                G[static_cast<std::size_t>(cols[static_cast<std::size_t>(a)]) * p +
                  cols[static_cast<std::size_t>(b)]] += x;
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
