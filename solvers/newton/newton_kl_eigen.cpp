// Symmetric eigen-decomposition through LAPACK dsyevd, with its workspace
// sized by one query per solve.
#include <algorithm>

#include "core/linalg.h"
#include "solvers/newton/newton_kl_seams.h"
#include "solvers/newton/newton_kl_state.h"

extern "C" {
// A workspace is sized once for order p and reused by each decomposition of that order, while two
// reassignable function pointers start out at the default eigen and factor routines.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info);
}

namespace tlm {

kl_eigen_routine newton_kl_eigen = symmetric_eigen;
kl_factor_routine newton_kl_factor = cholesky_factor_shifted;

eigen_workspace make_eigen_workspace(int p) {
    eigen_workspace ws;
    ws.p = p;
    // Minimum sizes dsyevd accepts with eigenvectors, kept if the query fails: p = 10 gives 261
    // and 53.
    long long lwork = 2LL * p * p + 6LL * p + 1;
    long long liwork = 5LL * p + 3;
    if (p > 0) {
        const char jobz = 'V', uplo = 'U';
        // A length of -1 makes dsyevd report sizes only, so the scalars a and w can stand in for
        // arrays.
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

// Overwrites A with the eigenvectors, p consecutive values each, and fills evals in ascending
// order, so the caller reads the largest at p - 1. A nonzero return sends it to the damped
// Cholesky step.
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
