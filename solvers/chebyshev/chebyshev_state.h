// State of one chebyshev run: the primal point, slacks, duals and the
// per-iteration quantities of the Newton system. Everything is in units of
// the total n (cell masses sum to 1), so no floor or tolerance depends on n.
#pragma once

#include <vector>

#include "base/cell_problem.h"
#include "base/problem.h"
#include "solvers/chebyshev/chebyshev_model.h"

namespace tlm {

struct cheb_state {
    std::vector<double> x;       // M: cell masses over n
    double t = 0.0;              // level: bound on every |u_r|
    std::vector<double> sL;      // M: x - L, floored at 1e-14
    std::vector<double> sU;      // M: U - x, floored at 1e-14
    std::vector<double> sp;      // R: t - u_r, floored at 1e-14
    std::vector<double> sm;      // R: t + u_r, floored at 1e-14
    std::vector<double> zL;      // M: dual of x >= L
    std::vector<double> zU;      // M: dual of x <= U
    std::vector<double> yp;      // R: dual of u_r <= t
    std::vector<double> ym;      // R: dual of -u_r <= t
    double zt = 0.0;             // dual of t >= 0
    double nu = 0.0;             // multiplier of sum x = 1
    std::vector<double> u;       // R: row values G x
    double mu = 0.0;             // mean complementarity product
    int m_c = 0;                 // number of complementarity pairs, 2R + 2M + 1
    int negative_slack_run = 0;  // consecutive iterations with a negative raw row slack
    double t_min = 0.0;          // smallest level seen
};

// One search direction: primal and dual steps of every variable.
struct cheb_direction {
    std::vector<double> dx;  // M
    double dt = 0.0;
    std::vector<double> dsp;  // R
    std::vector<double> dsm;  // R
    std::vector<double> dzL;  // M
    std::vector<double> dzU;  // M
    std::vector<double> dyp;  // R
    std::vector<double> dym;  // R
    double dzt = 0.0;
    double dnu = 0.0;
};

// Complementarity targets of one direction, one per pair.
struct cheb_targets {
    std::vector<double> cL, cU, cp, cm;  // M, M, R, R
    double ct = 0.0;
};

// The factorised Newton system of one iteration and the vectors every
// direction of that iteration shares.
struct cheb_system {
    std::vector<double> D;          // M: inverse bound curvature 1 / (zL/sL + zU/sU); 0 frozen
    std::vector<double> psi;        // R: yp/sp - ym/sm
    std::vector<double> inv_omega;  // R: 1 / (yp/sp + ym/sm)
    std::vector<double> P;          // R x R: Jacobi-scaled row matrix, unfactorised
    std::vector<double> factor;     // R x R: its shifted Cholesky factor
    std::vector<double> g;          // R: Jacobi scaling
    std::vector<double> GD1;        // R: G D 1
    std::vector<double> pi_nu;      // R: P^-1 G D 1
    std::vector<double> pi_t;       // R: P^-1 (psi / omega)
    double sigma_D = 0.0;           // sum of D
    double H_bar = 0.0;      // level curvature after the rows: zt/t + sum (Omega - psi^2/Omega)
    std::vector<double> rX;  // M: dual residual of x
    double rt = 0.0;         // dual residual of t
    double rnu = 0.0;        // sum x - 1
    double schur_nu = 0.0;   // nu diagonal of the 2 x 2 level / multiplier system
    // Ratio step only (chebyshev_band.h): the rows' shifted shares
    // share + tau phi (R) and the level's column [phi; -1] of the R + K rows.
    std::vector<double> shifted;
    std::vector<double> level_column;
};

// Residuals of the dual equations and the total at the current state.
void dual_residuals(const cheb_model& m, const cheb_state& s, cheb_system& sys);

// Builds and factorises the row system. Returns false when the
// factorisation fails.
bool factor_system(const cheb_model& m, const cheb_state& s, cheb_system& sys);

// The Newton direction for complementarity targets c (each pair s z moves to
// s z + c to first order).
void solve_direction(const cheb_model& m, const cheb_state& s, const cheb_system& sys,
                     const cheb_targets& c, cheb_direction& d);

// Largest primal step (0.99 of the way to the boundary, at most 1).
double primal_step(const cheb_model& m, const cheb_state& s, const cheb_direction& d);
// Largest dual step (0.99 of the way to the boundary, at most 1).
double dual_step(const cheb_state& s, const cheb_direction& d);

// Mean complementarity after a step of lengths ap (primal) and ad (dual).
double mu_after(const cheb_state& s, const cheb_direction& d, double ap, double ad);

// Recomputes slacks, row values and mean complementarity from x and t.
void refresh_slacks(const cheb_model& m, cheb_state& s, bool* raw_negative);
double mean_complementarity(const cheb_state& s);

// Interior starting point at the masses xs (pulled inside their boxes), the
// level above every row, duals centred with the level's dual equation met.
void starting_point(const calib_problem& p, const cell_problem& cp, const cheb_model& m,
                    const std::vector<double>& xs, cheb_state& s);

// One predictor-corrector step. Returns false when the factorisation fails;
// *stopped is set when six repairs of negative row slacks in a row end the
// run (its message in out).
bool take_step(const calib_problem& p, const cheb_model& m, cheb_state& s, cheb_system& sys,
               int iter, solver_outcome& out, bool* stopped);

// One least-squares correction of masses whose rows are nearly met (the
// targets can be met): moves x towards G x = 0 inside the boxes, total 1.
// Returns false when the correction cannot be computed.
bool polish_rows(const cheb_model& m, std::vector<double>& x);

}  // namespace tlm
