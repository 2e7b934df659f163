// SRAA-m: the history and least-squares step of an Anderson-type
// extrapolation with a memory of 5 past steps, shared by the solvers that
// accelerate a fixed-point map with it.
#pragma once

#include <vector>

namespace tlm {

struct sraa_history {
    static constexpr int MEMORY = 5;

    int dim = 0;
    int head = 0;                // slot receiving the next column
    int count = 0;               // filled columns
    bool has_previous = false;   // x_prev and f_prev hold a step
    std::vector<double> dX, dF;  // MEMORY columns of dim values
    std::vector<double> x_prev, f_prev;
    double gram[MEMORY][MEMORY] = {};  // dF_i . dF_j
    double rho_prev = 0.0;             // squared norm of the previous residual

    // Allocates zeroed buffers; throws std::runtime_error("SRAA: out of
    // memory") when that fails.
    explicit sraa_history(int dimension);

    double* dX_col(int j) {
        return dX.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim);
    }
    double* dF_col(int j) {
        return dF.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim);
    }
    const double* dX_col(int j) const {
        return dX.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim);
    }
    const double* dF_col(int j) const {
        return dF.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(dim);
    }
    void clear();
};

double sraa_dot(const double* a, const double* b, int n);

// Records the step (iterate x, residual f = G(x) - x, rho = |f|^2): a residual
// more than 4x the previous one empties the history and returns false (the
// step is then plain); otherwise the differences to the previous step become
// a new column, the Gram matrix gains its row, and x, f become the previous
// step.
bool sraa_record(sraa_history& h, const double* x, const double* f, double rho);

// Mixing coefficients gamma (h.count values) for residual f from the
// regularised normal equations. Returns false, emptying the history, when the
// factorisation fails; the caller then takes the plain step.
bool sraa_coefficients(sraa_history& h, const double* f, double* gamma);

// z = x + f - sum_j gamma_j (dX_j + dF_j), for index c.
inline double sraa_extrapolate(const sraa_history& h, const double* gamma, double x, double f,
                               int c) {
    double v = x + f;
    for (int j = 0; j < h.count; ++j) v -= gamma[j] * (h.dX_col(j)[c] + h.dF_col(j)[c]);
    return v;
}

}  // namespace tlm
