// The programme of one ratio step. With missing codes the largest share error
// max_r |u_r(x)| / V_k(x) is a ratio, not a linear function of the masses;
// its minimum is reached by a sequence of linear programmes (a Dinkelbach
// iteration scaled by the valid masses c_k = V_k of the point reached so
// far, and tau its share error):
//
//   minimise t  subject to  |u_r(x)| / c_k <= t + tau (V_k(x) / c_k - 1)
//                           L <= x <= U,  sum x = 1,  t >= 0.
//
// At the point it starts from t = tau is feasible; a smaller optimum t gives a
// point whose share error is below tau, and t = tau only at the minimum.
// The level of margin k depends on x, so the Newton system has K rows more
// than the level programme: with a = yp / sp, b = ym / sm, Omega = a + b,
// psi = a - b and phi = psi / Omega, the barrier terms of the rows of margin
// k are sum_r Omega_r (G'_r dx - phi_r dt)^2 + gamma_k (dt + E_k dx)^2, where
//
//   G'_r = (A_r - (share_r + tau phi_r) B_k) / c_k,   E_k = tau B_k / c_k,
//   gamma_k = sum over the rows of k of 4 a b / (a + b),
//
// A_r the cells of row r and B_k the cells valid in margin k. F = [G'; E]
// (R + K rows) takes the place of the row operator G, diag(Omega, gamma) the
// place of diag(Omega).
#pragma once

#include <vector>

#include "solvers/chebyshev/chebyshev_model.h"

namespace tlm {

// The model of the ratio step from the point x: c_k = V_k(x), tau = its share error.
cheb_model band_model(const cheb_model& m, const std::vector<double>& x, double tau);

// Row values u_r = (T_r - share_r V_k) / c_k (R) and the level offsets
// tau (V_k / c_k - 1) of the margins (K).
void band_rows(const cheb_model& m, const double* x, double* u, double* offset);

// out = F v (R + K values) with the row shares s (R).
void apply_band(const cheb_model& m, const double* s, const double* v, double* out);
// out = F^T y (M values), y of length R + K.
void apply_band_transposed(const cheb_model& m, const double* s, const double* y, double* out);
// P ((R + K) x (R + K), dense) = diag(inv_w) + F diag(D) F^T.
void assemble_band_matrix(const cheb_model& m, const double* s, const double* D,
                          const double* inv_w, std::vector<double>& P);

}  // namespace tlm
