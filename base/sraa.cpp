// SRAA-m: the history of past steps and residuals of a fixed-point map and
// the least-squares coefficients of its Anderson-type extrapolation.
#include "base/sraa.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/linalg.h"

namespace tlm {

// Keeps differences between successive points and residuals in a ring of MEMORY columns and solves
// a small regularised least-squares problem over them. The first sraa_record only stores its
// point; later ones add a difference column and refresh its Gram entries, which sraa_coefficients
// then reads. Either call can empty the history and return false.
sraa_history::sraa_history(int dimension) : dim(dimension) {
    try {
        const std::size_t d = static_cast<std::size_t>(dimension);
        dX.assign(MEMORY * d, 0.0);
        dF.assign(MEMORY * d, 0.0);
        x_prev.assign(d, 0.0);
        f_prev.assign(d, 0.0);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("SRAA: out of memory");
    }
}

// Old columns and Gram entries stay in place; restarting at head 0 keeps the valid slots at 0 ..
// count-1.
void sraa_history::clear() {
    head = 0;
    count = 0;
    has_previous = false;
    rho_prev = 0.0;
}

double sraa_dot(const double* a, const double* b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

bool sraa_record(sraa_history& h, const double* x, const double* f, double rho) {
    const int d = h.dim;
    if (h.has_previous) {
        // With rho_prev 0.5, a rho of 2.0 is kept and 2.1 restarts. The rejected point is not
        // stored, so the next call forms no difference.
        if (rho > 4.0 * h.rho_prev) {
            h.clear();
            return false;
        }
        const int slot = h.head;
        double* dx = h.dX_col(slot);
        double* df = h.dF_col(slot);
        for (int c = 0; c < d; ++c) {
            dx[c] = x[c] - h.x_prev[static_cast<std::size_t>(c)];
            df[c] = f[c] - h.f_prev[static_cast<std::size_t>(c)];
        }
        h.head = (h.head + 1) % sraa_history::MEMORY;
        h.count = std::min(h.count + 1, sraa_history::MEMORY);
        // Only this slot's row and column changed; count is raised beforehand so the new diagonal
        // is included.
        for (int j = 0; j < h.count; ++j) {
            const double v = sraa_dot(df, h.dF_col(j), d);
            h.gram[slot][j] = v;
            h.gram[j][slot] = v;
        }
    }
    std::copy(x, x + d, h.x_prev.begin());
    std::copy(f, f + d, h.f_prev.begin());
    h.has_previous = true;
    h.rho_prev = rho;
    return true;
}

bool sraa_coefficients(sraa_history& h, const double* f, double* gamma) {
    constexpr int MEM = sraa_history::MEMORY;
    const int q = h.count;
    double diag_max = h.gram[0][0];
    for (int j = 1; j < q; ++j) diag_max = std::max(diag_max, h.gram[j][j]);
    // Relative to the largest diagonal: 4 gives 4e-10. The fallback keeps the shift positive when
    // all differences are zero.
    const double delta = diag_max > 0 ? 1e-10 * diag_max : 1e-10;
    double A[MEM * MEM];
    for (int i = 0; i < q; ++i) {
        for (int j = 0; j < q; ++j) A[i * q + j] = h.gram[i][j] + (i == j ? delta : 0.0);
        // gamma carries the right-hand side until the solve overwrites it, in slot order, not by
        // age.
        gamma[i] = sraa_dot(h.dF_col(i), f, h.dim);
    }
    // Only the factorisation's own scale-aware shift is added on top of delta.
    if (cholesky_factor_shifted(A, q, 0.0) != 0) {
        // On this path gamma still holds the right-hand side, not coefficients.
        h.clear();
        return false;
    }
    cholesky_solve(A, q, gamma);
    return true;
}

}  // namespace tlm
