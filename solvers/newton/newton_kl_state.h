// Internal records of newton_kl: the weighted design rows the dual is summed
// over, the moments at a coefficient vector, the Newton step, and the
// iteration state.
#pragma once

#include <vector>

#include "base/cell_table.h"
#include "base/linalg.h"
#include "base/problem.h"

namespace tlm {

// The dual sums over observations with positive initial weight. Observations
// of one cell share their coefficient columns, so they enter as one row whose
// mass is the cell's total positive weight: the sums are the same and cost
// one term per cell instead of one per observation.
//
// The constraint of category j >= 1 of margin k is T_kj - t_kj V_k = 0, V_k
// the mass valid in margin k. With category 0 as reference, a row's entry in
// column (k, j) is 1 when its code in margin k is j, t_kj when its code in
// margin k is missing, and 0 otherwise; the dual is then
// F = log sum mass exp(a'lambda) - t'lambda, and its gradient is the
// constraint residual over the total mass. Without missing codes every entry
// is 1, the plain exponential tilt.
//
// The masses are in units of the mean positive weight (they sum to n), so
// that the dual, its rounding and every test on it are the same whatever the
// units of the caller's weights.
struct kl_rows {
    int count = 0;             // number of rows
    std::vector<double> mass;  // positive initial mass of the row (> 0), in units of the mean
    double mass_scale = 1.0;   // n / (total positive weight): caller's weights to those units
    std::vector<int> start;    // count + 1: entries of row r at start[r] .. start[r + 1] - 1
    std::vector<int> cols;     // column of each entry, increasing within a row
    std::vector<double> vals;  // 1 for the row's categories, t_kj over a missing margin's columns
    std::vector<int> miss_start;   // count + 1: missing margins of row r at miss_start[r] ..
    std::vector<int> miss_margin;  // margins in which the row's code is missing
    bool has_missing = false;      // some row is missing in some margin
    std::vector<int> row_of_cell;  // cell -> row, -1 when the cell has no positive weight
    int threads = 1;               // threads the sums over the rows run on (base/block_groups.h)
};

// Coefficient layout: category 0 of every margin is the reference; category
// j >= 1 of margin k is column offset[k] + j - 1.
struct kl_layout {
    int p = 0;                   // number of coefficients
    std::vector<int> offset;     // K: column of category 1 of each margin
    std::vector<double> t;       // p target shares
    std::vector<int> margin_of;  // p: margin of each column
};

kl_layout build_kl_layout(const calib_problem& problem);

// Tolerance on the share errors: tol_abs (1e-6 when not positive), or
// absolute_tol when it is positive, smaller, and bounds the watched error
// (metric metric::max_err or metric::mean_err).
double kl_tolerance(const calib_problem& problem);

// Rows of the positive-weight cells of the table.
kl_rows build_kl_rows(const calib_problem& problem, const cell_table& table,
                      const kl_layout& layout);

// Shift M = max eta, partition sum Z = sum mass * exp(eta - M) and the dual
// F = M + log Z - t'lambda at one coefficient vector.
struct kl_dual {
    double M = 0.0;  // largest linear predictor
    double Z = 0.0;  // partition sum after the shift by M
    double F = 0.0;  // dual objective
};

// eta (rows.count) receives the linear predictor of every row.
kl_dual evaluate_kl_dual(const kl_rows& rows, const kl_layout& layout, const double* lambda,
                         std::vector<double>& eta);

// Mean g of the row entries under the tilted weights and their covariance H
// (p x p, symmetric, row-major); h_mean = trace(H) / p; valid[k] the tilted
// share of the mass valid in margin k.
struct kl_moments {
    kl_dual dual;               // the dual at the coefficients
    std::vector<double> g;      // p: tilted means of the row entries
    std::vector<double> H;      // p x p: their covariance, row-major
    double h_mean = 0.0;        // trace(H) / p
    std::vector<double> valid;  // K: tilted share of the mass valid in each margin
};

// Largest share error of the tilted weights over every margin and category,
// reference categories included: (g_kj - t_kj) / valid_k for j >= 1 and
// minus their sum for category 0. NaN propagates.
double kl_share_error(const calib_problem& problem, const kl_layout& layout, const kl_moments& m);

void compute_kl_moments(const kl_rows& rows, const kl_layout& layout, const double* lambda,
                        std::vector<double>& eta, kl_moments& out);

// One Newton direction s (the iterate moves to lambda - alpha s).
struct kl_step {
    std::vector<double> s;        // p: the direction
    double curvature = 0.0;       // s' H s (or its eigen-space form)
    double model_decrease = 0.0;  // decrease the damped model predicts (TSVD only)
    bool trust_region = false;    // true for the TSVD step, the only one Delta bounds
};

// Truncated eigen-solve with Levenberg-Marquardt damping mu and the trust
// radius delta. evecs holds the eigenvectors column-major (vector i at
// evecs[i * p]), evals ascending, evals[p - 1] > 0.
void tsvd_step(const double* evecs, const double* evals, int p, const double* r, double ratio,
               double mu, double delta, kl_step& step);

// Steihaug conjugate gradients on diag(d) y = c inside the radius delta,
// for m entries; y receives the solution.
void steihaug_diagonal(const double* d, const double* c, int m, double delta, double* y);

// The numerical kernels the Newton loop calls, passed in so that a caller
// (a test) can replace one without touching any shared state.
struct kl_kernels {
    int (*eigen)(double* A, int p, double* evals, eigen_workspace& ws);  // symmetric_eigen
    int (*factor)(double* A, int m, double min_shift);                   // cholesky_factor_shifted
};

// The library's kernels.
kl_kernels newton_kl_kernels();

// Damped Cholesky solve of H' s = r with the kernels' factorisation, up to
// three attempts with mu growing tenfold after each failure. Returns 0, or 3
// when every attempt failed.
int damped_cholesky_step(const kl_kernels& kernels, const std::vector<double>& Hp, int p,
                         double h_mean, const double* r, double& mu, kl_step& step);

// Coefficients and iteration results of the Newton loop.
struct kl_iteration_result {
    int status = CALIB_NOCONV;          // status of the loop
    int iterations = 0;                 // Newton iterations run
    int converged_at = -1;              // iteration of convergence, counted from 0
    double best_norm = INF;             // smallest gradient max-norm seen
    int best_iter = 0;                  // iteration of best_norm
    std::vector<double> lambda;         // coefficients the weights are built from
    double M = 0.0;                     // shift of the dual at lambda
    double Z = 0.0;                     // partition sum at lambda
    double ldlt_mu = 0.0;               // damping of the failed factorisations (status 3)
    double share_error = INF;           // share error at the final coefficients' last evaluation
    const char* stop_reason = nullptr;  // why a run ended without convergence (null: budget)
};

kl_iteration_result run_kl_newton(const calib_problem& problem, const kl_rows& rows,
                                  const kl_layout& layout, const kl_kernels& kernels);

// newton_kl_solve with the given kernels.
solver_outcome newton_kl_solve_with(const calib_problem& problem, const kl_kernels& kernels);

// Weights n w exp(eta - M) / Z of the final coefficients (0 for non-positive
// initial weights) written into the caller's array unless more than 5 % of
// them fall outside the bounds; bound count and max_error (shares among the
// valid observations of each margin) into out.
void finish_kl_weights(const calib_problem& problem, const cell_table& table, const kl_rows& rows,
                       const kl_iteration_result& it, solver_outcome& out);

}  // namespace tlm
