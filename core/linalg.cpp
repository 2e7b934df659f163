#include "core/linalg.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda,
             double* b, const int* ldb, int* info);
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
}

namespace tlm {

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
    int info = 0;
    const char uplo = 'L';
    dpotrf_(&uplo, &m, A, &m, &info);
    return info != 0 ? 3 : 0;
}

void cholesky_solve(const double* L, int m, double* b) {
    if (m == 0) return;
    int info = 0;
    const int nrhs = 1;
    const char uplo = 'L';
    dpotrs_(&uplo, &m, &nrhs, L, &m, b, &m, &info);
    if (info != 0) throw std::runtime_error("tallowmere: dpotrs failed");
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
                G[static_cast<std::size_t>(cols[static_cast<std::size_t>(a)]) * p + cols[static_cast<std::size_t>(b)]] += x;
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
    dsyevd_(&jobz, &uplo, &p, A, &p, evals, ws.work.data(), &lwork, ws.iwork.data(), &liwork, &info);
    return info;
}

}  // namespace tlm
