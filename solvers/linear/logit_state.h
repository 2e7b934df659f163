// Internal records of logit: the bounded logistic family centred on the
// initial masses, and the Newton iteration's state.
//
// Cell c moves along w_c = L_c + (U_c - L_c) sigma(eta0_c + z_c' mu), where
// eta0_c = logit(p_c) and p_c is the cell's initial position inside its box,
// (X_init - L_c) / (U_c - L_c); a cell that starts on or beyond a bound starts
// 1e-6 of its width inside it. At mu = 0 every cell sits at its initial mass,
// or just inside its box, so that weights the method returned come back as
// they are when calibrated again; the calibrated
// point minimises
// sum_c (U_c - L_c) [u ln(u / p_c) + (1 - u) ln((1 - u) / (1 - p_c))], u the
// cell's position in its box, under the constraints of calibration_rows.h.
// A cell whose initial mass is at most 1e-10 carries no weight to scale and
// keeps its initial mass; a cell in a category whose target is 0 holds mass 0
// (its box then starts at 0, or the targets are unattainable).
#pragma once

#include <vector>

#include "base/cell_problem.h"
#include "solvers/linear/calibration_rows.h"

namespace tlm {

constexpr double LOGIT_TINY_MASS = 1e-10;  // cells at or below it keep their mass
constexpr double LOGIT_EDGE = 1e-6;        // start of a cell on a bound, as a fraction of the box

struct logit_state {
    const calib_problem& p;      // the problem (weights written at the end)
    cell_problem cp;             // cells, X_init scaled to total n, boxes L and U
    calibration_rows rows;       // constraint rows over the cells
    std::vector<double> eta0;    // M: offset logit(p_c), 0 for cells without a box
    std::vector<double> p0;      // M: clamped initial position p_c inside the box
    std::vector<char> moves;     // M: 1 when the cell's mass can change
    std::vector<double> fixed;   // M: mass of the cells that do not move
    std::vector<double> mu;      // S: coefficients, start at 0
    std::vector<double> w;       // M: cell weights at mu
    std::vector<double> d;       // M: derivative weights at mu
    std::vector<double> r;       // S: residual b - Z w at mu
    double res_inf = 0.0;        // max |r|
    double res_sq = 0.0;         // sum r^2
    double error = 1.0;          // share error of w among the valid observations, or |W - n| / n
    std::vector<double> best_mu;  // S: coefficients of the smallest residual
    double best_res = 0.0;        // smallest max |r| seen (+infinity at start)
    bool have_best = false;       // best_mu holds a recorded iterate
    solver_outcome out;          // the outcome being filled

    explicit logit_state(const calib_problem& problem) : p(problem) {}
};

// Offsets, positions and the movable cells; mu = 0.
void logit_start(logit_state& s);

// Cell weights (and derivative weights when d is given) at coefficients mu.
void logit_weights(const logit_state& s, const double* mu, double* w, double* d);

// Moves the total row's coefficient of mu, which shifts every cell's
// predictor alike, until the cell weights sum to n (a few Newton steps on the
// monotone total): the weights handed back then need no rescale that could
// push a cell near its bound out of its box.
void logit_hold_total(const logit_state& s, double* mu);

// Residual of cell weights w into r; returns max |r|, fills sum r^2 and the
// share error.
double logit_residual(const logit_state& s, const double* w, double* r, double* sum_sq,
                      double* error);

// First category whose target the boxes cannot reach: status 2 with its
// message in s.out. Returns false when one is found.
bool logit_targets_attainable(logit_state& s);

// Distance of the cell sums W from the initial positions (the objective the
// iteration minimises).
double logit_objective(const logit_state& s, const double* W);

}  // namespace tlm
