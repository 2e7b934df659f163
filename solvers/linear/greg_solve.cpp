// greg: linear (chi-square distance) calibration on cells, truncated at the
// cell bounds by an active set.
//
// The point reached is the truncated linear calibration: every free cell at
// X_init (1 + z_c' mu), every fixed cell on the bound its candidate
// X_init (1 + z_c' mu) crossed, and the targets met. Each step solves for the
// whole coefficient vector mu of the current active set, from the masses the
// set implies (initial masses on the free cells, bounds on the fixed ones):
//     A mu = b - Z x_base,   A = sum over free cells of X_init z z'.
// The candidates of that mu then decide the next set: a free cell whose
// candidate leaves its box (beyond a slack of 1e-10 X_init) is fixed at the
// bound it crossed, and a fixed cell whose candidate is back strictly inside
// its box is released. A step that changes no cell's set is the solution.
// This is the semismooth Newton iteration on the concave dual of the
// truncated problem (dual_value): the step to the active set's coefficients
// is halved only when it would not raise the dual, which keeps the set from
// cycling. Without binding bounds it ends after one step at the closed form.
// Where no masses inside the boxes meet the targets (margins that each fit
// the bounds but not together), the dual rises without end and the
// coefficients run off along a direction that proves it (infeasibility_ray.h):
// every step tests them, and such a run ends with status 2 instead of
// wandering through active sets on coefficients that grow without bound.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/block_groups.h"
#include "base/cancel.h"
#include "base/cell_problem.h"
#include "base/linalg.h"
#include "base/logging.h"
#include "solvers/linear/calibration_rows.h"
#include "solvers/linear/infeasibility_ray.h"
#include "solvers/linear/linear.h"
#include "solvers/linear/linear_finish.h"

namespace tlm {
namespace {

constexpr int GREG_MAX_STEPS = 50;
constexpr double GREG_TINY_MASS = 1e-10;

// One bit per cell, packed in 64-bit words.
struct cell_bits {
    std::vector<std::uint64_t> words;  // bit c % 64 of word c / 64 is cell c
    explicit cell_bits(int M) : words((static_cast<std::size_t>(M) + 63) / 64, 0) {}
    bool test(int c) const { return (words[static_cast<std::size_t>(c) >> 6] >> (c & 63)) & 1u; }
    void set(int c) { words[static_cast<std::size_t>(c) >> 6] |= std::uint64_t{1} << (c & 63); }
    void clear(int c) {
        words[static_cast<std::size_t>(c) >> 6] &= ~(std::uint64_t{1} << (c & 63));
    }
};

struct greg_state {
    const calib_problem& p;      // the problem (weights written at the end)
    cell_problem cp;             // cells, X_init scaled to total n, boxes L and U
    calibration_rows rows;       // constraint rows over the cells
    cell_bits at_lower;          // cells fixed at L_c
    cell_bits at_upper;          // cells fixed at U_c
    std::vector<double> x;       // current cell masses
    std::vector<double> d;       // weights of the cells in the normal matrix
    std::vector<double> mu;      // S: current coefficients
    std::vector<double> full;    // S: coefficients solving the current active set
    std::vector<double> grad;    // S: gradient of the dual at mu, b - Z x - ridge mu
    std::vector<double> eta;     // M: z_c' mu
    std::vector<double> A;       // S x S normal matrix (with the ridge), kept for refinement
    std::vector<double> factor;  // S x S Cholesky factor of A
    solver_outcome out;          // the outcome being filled

    explicit greg_state(const calib_problem& problem) : p(problem), at_lower(0), at_upper(0) {}
};

// A category whose target its cells' boxes cannot hold (with the mass the
// margin's missing cells leave): no step can meet it, status 2.
bool targets_reachable(greg_state& s) {
    unreachable_category bad;
    if (targets_attainable(s.p, s.cp.table, s.cp.L.data(), s.cp.U.data(), &bad)) return true;
    s.out.status = CALIB_INFEASIBLE;
    s.out.convergence_iter = -1;
    char buf[MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf,
                  "greg: infeasible \xe2\x80\x94 margin %d category %d: target %.6g cannot be met "
                  "inside the cell bounds (relax min_weight/max_weight)",
                  bad.margin, bad.category, bad.target);
    copy_message(s.out.message, buf);
    return false;
}

// Whether the coefficients reached prove that no masses inside the boxes meet
// the targets of all margins together (infeasibility_ray.h): then status 2,
// and the initial masses, brought inside the boxes at total n, are what
// comes back.
bool proves_no_fit(greg_state& s) {
    if (s.p.ridge_lambda > 0) return false;  // the ridge keeps the dual bounded
    const box_cells cells{s.cp.table.n_cells, s.cp.X_init.data(), s.cp.L.data(), s.cp.U.data(),
                          GREG_TINY_MASS};
    if (!ray_proves_no_fit(s.eta.data(), s.mu[static_cast<std::size_t>(s.rows.total_row)], cells,
                           s.p.n))
        return false;
    s.out.status = CALIB_INFEASIBLE;
    s.out.convergence_iter = -1;
    s.x = s.cp.X_init;
    copy_message(s.out.message,
                 "greg: infeasible \xe2\x80\x94 no weights inside the cell bounds meet the targets "
                 "of all margins together (relax min_weight/max_weight)");
    return true;
}

bool set_up(greg_state& s) {
    cell_setup setup;
    setup.column_limit = true;
    if (prepare_cells(s.p, &s.cp, &s.out, setup) != 0) return false;
    const int M = s.cp.table.n_cells;
    s.rows = make_calibration_rows(s.p, s.cp.table);
    s.at_lower = cell_bits(M);
    s.at_upper = cell_bits(M);
    s.x = s.cp.X_init;
    s.d.assign(static_cast<std::size_t>(M), 0.0);
    s.mu.assign(static_cast<std::size_t>(s.rows.S), 0.0);
    s.full = s.mu;
    s.grad = s.mu;
    s.eta.assign(static_cast<std::size_t>(M), 0.0);
    s.out.iterations = 1;
    return true;
}

// Masses implied by the active set, and the weights of the free cells.
void base_masses(greg_state& s) {
    const int M = s.cp.table.n_cells;
    for (int c = 0; c < M; ++c) {
        const std::size_t u = static_cast<std::size_t>(c);
        const double X = s.cp.X_init[u];
        if (s.at_lower.test(c)) {
            s.x[u] = s.cp.L[u];
            s.d[u] = 0.0;
        } else if (s.at_upper.test(c)) {
            s.x[u] = s.cp.U[u];
            s.d[u] = 0.0;
        } else {
            s.x[u] = X;
            s.d[u] = X > GREG_TINY_MASS ? X : 0.0;
        }
    }
}

// A full = r with the shifted factor, then refinement against A itself, so that
// the shift leaves no trace in the solution.
void solve_refined(greg_state& s, const std::vector<double>& r) {
    const int S = s.rows.S;
    const std::size_t SS = static_cast<std::size_t>(S);
    std::vector<double>& mu = s.full;
    mu = r;
    cholesky_solve(s.factor.data(), S, mu.data());
    double r_max = 0.0;
    for (double v : r) r_max = std::fmax(r_max, std::fabs(v));
    std::vector<double> res(SS);
    for (int sweep = 0; sweep < 4; ++sweep) {
        double res_max = 0.0;
        for (std::size_t i = 0; i < SS; ++i) {
            double acc = r[i];
            const double* row = s.A.data() + i * SS;
            for (std::size_t j = 0; j < SS; ++j) acc -= row[j] * mu[j];
            res[i] = acc;
            res_max = std::fmax(res_max, std::fabs(acc));
        }
        if (!(res_max > 1e-15 * r_max)) break;
        cholesky_solve(s.factor.data(), S, res.data());
        for (std::size_t i = 0; i < SS; ++i) mu[i] += res[i];
    }
}

// Normal matrix of the free cells and the coefficients that solve the
// current active set. Returns false when the matrix cannot be built or
// factorised.
bool solve_step(greg_state& s) {
    const int S = s.rows.S;
    const std::size_t SS = static_cast<std::size_t>(S);
    s.A.assign(SS * SS, 0.0);
    if (row_normal_matrix(s.rows, s.cp.table, s.d.data(), s.A.data()) != 0) return false;
    if (s.p.ridge_lambda > 0)
        for (std::size_t i = 0; i < SS; ++i) s.A[i * SS + i] += s.p.ridge_lambda;
    s.factor = s.A;
    if (cholesky_factor_shifted(s.factor.data(), S, 1e-10) != 0) return false;
    row_totals tot;
    compute_row_totals(s.rows, s.cp.table, s.x.data(), &tot);
    std::vector<double> r(SS);
    row_residual(s.rows, tot, s.p.n, r.data());
    solve_refined(s, r);
    return true;
}

// Gradient of the dual at mu from the current masses (the masses mu implies).
void dual_gradient(greg_state& s) {
    row_totals tot;
    compute_row_totals(s.rows, s.cp.table, s.x.data(), &tot);
    row_residual(s.rows, tot, s.p.n, s.grad.data());
    if (s.p.ridge_lambda > 0)
        for (std::size_t i = 0; i < s.grad.size(); ++i) s.grad[i] -= s.p.ridge_lambda * s.mu[i];
}

// The concave dual of the truncated problem,
//     phi(mu) = n mu_total - sum_c psi_c(z_c' mu) - ridge/2 |mu|^2,
//     psi_c(e) = max over x in [L_c, U_c] of x e - (x - X_c)^2 / (2 X_c),
// whose gradient is the residual of the masses clip(X_c (1 + z_c' mu)).
double dual_value(const greg_state& s, const std::vector<double>& mu, std::vector<double>& eta) {
    row_predictors(s.rows, s.cp.table, mu.data(), eta.data());
    double phi = s.p.n * mu[static_cast<std::size_t>(s.rows.total_row)];
    if (s.p.ridge_lambda > 0) {
        double sq = 0.0;
        for (double v : mu) sq += v * v;
        phi -= 0.5 * s.p.ridge_lambda * sq;
    }
    // The first block starts from the terms above; the blocks' sums are added
    // in block order.
    const double start = phi;
    sum_over_blocks(s.cp.table.n_cells, s.rows.threads, 1, &phi,
                    [&](std::int64_t from, std::int64_t to, double* sum) {
                        double part = from == 0 ? start : 0.0;
                        for (std::int64_t c = from; c < to; ++c) {
                            const std::size_t u = static_cast<std::size_t>(c);
                            const double X = s.cp.X_init[u], e = eta[u];
                            if (!(X > GREG_TINY_MASS)) {
                                part -= X * e;
                                continue;
                            }
                            const double v = X * (1.0 + e);
                            const double x =
                                v < s.cp.L[u] ? s.cp.L[u] : (v > s.cp.U[u] ? s.cp.U[u] : v);
                            part -= x * e - (x - X) * (x - X) / (2.0 * X);
                        }
                        *sum = part;
                    });
    return phi;
}

// Step from mu towards the coefficients of the current active set. The full
// step is taken whenever it raises the dual enough (always, unless cells
// change sides along the way); otherwise it is halved, which keeps the active
// set from cycling. Leaves the new mu and its predictors. Returns alpha.
double dual_step(greg_state& s) {
    const std::size_t S = s.mu.size();
    std::vector<double> delta(S), trial(S);
    double slope = 0.0;
    for (std::size_t i = 0; i < S; ++i) {
        delta[i] = s.full[i] - s.mu[i];
        slope += s.grad[i] * delta[i];
    }
    double alpha = 1.0;
    if (slope > 0) {
        std::vector<double> eta_t(s.eta.size());
        const double phi0 = dual_value(s, s.mu, eta_t);
        const double slack = 1e-12 * (std::fabs(phi0) + s.p.n);
        double best_alpha = 1.0, best_phi = -INF;
        bool accepted = false;
        for (int trial_no = 0; trial_no < 60; ++trial_no) {
            for (std::size_t i = 0; i < S; ++i) trial[i] = s.mu[i] + alpha * delta[i];
            const double phi = dual_value(s, trial, eta_t);
            if (phi > best_phi) {
                best_phi = phi;
                best_alpha = alpha;
            }
            if (phi >= phi0 + 1e-4 * alpha * slope - slack) {
                accepted = true;
                break;
            }
            alpha *= 0.5;
        }
        if (!accepted) alpha = best_alpha;
    }
    for (std::size_t i = 0; i < S; ++i) s.mu[i] += alpha * delta[i];
    row_predictors(s.rows, s.cp.table, s.mu.data(), s.eta.data());
    return alpha;
}

// Moves the cells to this step's candidates: fixes free cells that leave
// their box, releases fixed cells whose candidate is back inside. Returns the
// number of cells whose set changed.
int update_cells(greg_state& s) {
    const int M = s.cp.table.n_cells;
    int changes = 0;
    for (int c = 0; c < M; ++c) {
        const std::size_t u = static_cast<std::size_t>(c);
        const double X = s.cp.X_init[u];
        const double L = s.cp.L[u], U = s.cp.U[u];
        if (!(X > GREG_TINY_MASS)) continue;  // never moves
        const double v = X * (1.0 + s.eta[u]);
        const double eps = X > 1 ? 1e-10 * X : 1e-10;
        const bool lower = s.at_lower.test(c), upper = s.at_upper.test(c);
        if (lower) {
            if (!(v > L)) continue;  // still pressed against L_c
            s.at_lower.clear(c);
            ++changes;
        } else if (upper) {
            if (!(v < U)) continue;
            s.at_upper.clear(c);
            ++changes;
        }
        // Free (or just released): fixed when the candidate crosses a bound.
        if (v < L - eps) {
            s.x[u] = L;
            s.at_lower.set(c);
            ++changes;
        } else if (v > U + eps) {
            s.x[u] = U;
            s.at_upper.set(c);
            ++changes;
        } else {
            s.x[u] = v < L ? L : (v > U ? U : v);
        }
    }
    return changes;
}

void finish(greg_state& s) {
    const calib_problem& p = s.p;
    // A run that stopped short of the targets may also have left the total:
    // its masses are brought back to total n inside their boxes, so that the
    // weights sum to n and the clamping inside the cells keeps every cell.
    if (s.out.status != CALIB_CONVERGED)
        rescale_within_boxes(s.x.data(), s.cp.table.n_cells, p.n, s.cp.L.data(), s.cp.U.data());
    expand_to_weights(p, s.cp, s.x.data(), &s.out);
    const double err = final_metrics(p, s.cp, s.rows, p.weights, &s.out);
    s.out.best_error = s.out.chi2;
    s.out.convergence_solver_objective = s.out.chi2;
    s.out.l1_weight_change = 0.0;
    demote_missed_targets("greg", p, err, &s.out);
}

}  // namespace

solver_outcome greg_solve(const calib_problem& problem) {
    greg_state s(problem);
    start_linear_outcome(&s.out);
    if (!set_up(s)) return s.out;
    // Unreachable targets: the initial masses, brought inside the boxes at
    // total n, are what comes back.
    const bool reachable = targets_reachable(s);
    for (int step = 1; reachable; ++step) {
        check_cancel(problem);
        s.out.iterations = step;
        dual_gradient(s);
        base_masses(s);
        if (!solve_step(s)) {
            s.out.status = CALIB_INVALID;
            return s.out;
        }
        const double alpha = dual_step(s);
        if (proves_no_fit(s)) break;
        const int changes = update_cells(s);
        if (changes == 0 && alpha == 1.0) {
            s.out.status = CALIB_CONVERGED;
            s.out.convergence_iter = step;
            break;
        }
        if (step >= GREG_MAX_STEPS) {
            char buf[MESSAGE_SIZE];
            std::snprintf(buf, sizeof buf,
                          "greg: no convergence after %d Newton steps; active set budget exceeded",
                          GREG_MAX_STEPS);
            copy_message(s.out.message, buf);
            break;
        }
    }
    finish(s);
    return std::move(s.out);
}

}  // namespace tlm
