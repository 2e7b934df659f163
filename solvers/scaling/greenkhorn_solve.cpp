// greenkhorn: greedy single-margin scaling on the cell table. Every step
// projects the margin with the largest share error (ties to the lowest
// margin); with `accelerate` the unit of work is a sweep of K greedy steps and
// SRAA-m extrapolates over whole sweeps.
//
// The extrapolation works on log unclamped masses. A greedy step multiplies
// cell masses by category factors (and the common factor that keeps the total
// at n), so log masses stay in log X_init + span(category indicators, 1), and
// an affine combination of sweep results stays there too. Extrapolating the
// masses themselves leaves that set, and the run settles on a calibrated
// point other than the one plain scaling reaches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "base/cancel.h"
#include "base/error_tie.h"
#include "base/logging.h"
#include "base/sraa.h"
#include "solvers/scaling/scaling.h"
#include "solvers/scaling/scaling_model.h"

namespace tlm {
namespace {

// Masses of one iterate: unclamped Z, clamped X, their category totals,
// per-margin errors and total mass.
struct greedy_iterate {
    std::vector<double> Z;       // unclamped cell masses
    std::vector<double> X;       // clamped cell masses
    std::vector<double> totals;  // category totals of X
    double W = 0.0;              // sum of X
};

struct snapshot {
    double value = INF;        // error or metric value when taken
    double least = INF;        // smallest value seen by the snapshot
    int iteration = -1;        // `iterations` when taken (-1: never set)
    std::vector<double> Z, X;  // the masses then
};

void refresh(const scaling_model& m, greedy_iterate& g, double* e) {
    margin_totals(m.p, m.cp.table, g.X.data(), m.offsets, g.totals);
    g.W = sum_of(g.X.data(), m.M);
    margin_errors(m, g.totals, e);
}

double max_of(const double* e, int K) {
    double E = 0.0;
    for (int k = 0; k < K; ++k)
        if (!(e[k] <= E)) E = e[k];
    return E;
}

// Margin with the largest error, ties (base/error_tie.h) to the lowest index.
int pick_margin(const double* e, int K) {
    int u = 0;
    for (int k = 1; k < K; ++k)
        if (error_exceeds(e[k], e[u])) u = k;
    return u;
}

// One greedy step; a total mass <= 0 changes nothing (the step still counts).
void greedy_step(scaling_model& m, greedy_iterate& g, double* e) {
    const int u = pick_margin(e, m.p.K);
    if (!(g.W > 0)) return;
    project_margin(m, u, g.Z.data(), g.X.data());
    refresh(m, g, e);
}

// K greedy steps on the candidate c in place, the first pick taken from the
// error vector e as the previous work left it; e ends with the errors after
// the sweep. Returns the largest of them, or +infinity when the total mass is
// <= 0 at the end.
double greenkhorn_sweep(scaling_model& m, greedy_iterate& c, double* e) {
    clamp_masses(m, c.Z.data(), c.X.data());
    c.W = sum_of(c.X.data(), m.M);
    margin_totals(m.p, m.cp.table, c.X.data(), m.offsets, c.totals);
    for (int step = 0; step < m.p.K; ++step) {
        if (!(c.W > 0)) break;
        greedy_step(m, c, e);
    }
    if (!(c.W > 0)) return INF;
    return max_of(e, m.p.K);
}

// Log of an unclamped mass; empty cells sit far below any real mass.
inline double log_mass(double v) { return v > 1e-300 ? std::log(v) : -690.7755278982137; }

struct accelerator {
    explicit accelerator(int M)
        : h(M), lx(static_cast<std::size_t>(M)), f(static_cast<std::size_t>(M)) {}
    sraa_history h;          // SRAA-m memory over sweeps (log masses)
    std::vector<double> lx;  // log Z of the current iterate
    std::vector<double> f;   // residual log G(Z) - log Z
    greedy_iterate plain;    // G(Z)
    greedy_iterate extra;    // the extrapolated point, then its sweep
};

// One accelerated iteration; returns the sweep evaluations it used.
int accelerated_step(scaling_model& m, greedy_iterate& live, accelerator& acc, double* e) {
    const int M = m.M;
    acc.plain.Z = live.Z;
    acc.plain.X.resize(live.X.size());
    const double E_plain = greenkhorn_sweep(m, acc.plain, e);
    for (int c = 0; c < M; ++c) {
        const std::size_t ci = static_cast<std::size_t>(c);
        acc.lx[ci] = log_mass(live.Z[ci]);
        acc.f[ci] = log_mass(acc.plain.Z[ci]) - acc.lx[ci];
    }
    const double rho = sraa_dot(acc.f.data(), acc.f.data(), M);
    double gamma[sraa_history::MEMORY];
    int evals = 1;
    bool keep_extra = false;
    if (sraa_record(acc.h, acc.lx.data(), acc.f.data(), rho) && acc.h.count >= 2 &&
        sraa_coefficients(acc.h, acc.f.data(), gamma)) {
        acc.extra.Z.resize(live.Z.size());
        acc.extra.X.resize(live.X.size());
        for (int c = 0; c < M; ++c) {
            const std::size_t ci = static_cast<std::size_t>(c);
            const double lv = sraa_extrapolate(acc.h, gamma, acc.lx[ci], acc.f[ci], c);
            acc.extra.Z[ci] = acc.plain.Z[ci] > 0 ? std::exp(lv) : 0.0;
        }
        const double E_acc = greenkhorn_sweep(m, acc.extra, e);
        evals = 2;
        if (std::isfinite(E_acc) && std::isfinite(E_plain) && E_acc <= E_plain)
            keep_extra = true;
        else
            acc.h.clear();
    }
    greedy_iterate& next = keep_extra ? acc.extra : acc.plain;
    live.Z.swap(next.Z);
    live.X.swap(next.X);
    refresh(m, live, e);
    return evals;
}

void write_metrics(const metric_record& rec, solver_outcome& out) {
    out.max_error = rec[metric::max_err];
    out.mean_error = rec[metric::mean_err];
    out.kl = rec[metric::kl];
    out.chi2 = rec[metric::chi2];
    out.l1_weight_change = 0.0;
    out.grake_norm = rec[metric::grake_norm];
}

double largest_target(const calib_problem& p) {
    double t = 0.0;
    for (int k = 0; k < p.K; ++k)
        for (int j = 0; j < p.cat_counts[k]; ++j) t = std::max(t, p.targets[k][j]);
    return t;
}

// Whether a state of the given value takes the snapshot's place: it is no
// worse than the best seen, ties within rounding going to the later state.
// Contradictory targets make many states equally good (each copy of a
// margin met in turn); which of them rounding calls smallest would depend
// on the order of the rows and on the weights' scale.
bool improves(const snapshot& s, double value) {
    return std::isfinite(value) && !error_exceeds(value, s.least);
}

void take(snapshot& s, double value, int iteration, const greedy_iterate& g) {
    s.value = value;
    s.least = std::min(s.least, value);
    s.iteration = iteration;
    s.Z = g.Z;
    s.X = g.X;
}

}  // namespace

solver_outcome greenkhorn_solve(const calib_problem& p) {
    solver_outcome out;
    scaling_model m(p);
    if (scaling_setup(m, out) != 0) return out;

    const int K = p.K;
    const int metric = p.metric == metric::l1_weight ? metric::max_err : p.metric;
    const int budget = p.inner_max_iter;
    const stopping_settings rules = stopping_settings_of(p);

    greedy_iterate live;
    live.Z = m.cp.X_init;
    live.X.resize(live.Z.size());
    clamp_masses(m, live.Z.data(), live.X.data());
    std::vector<double> e(static_cast<std::size_t>(K), 0.0);
    refresh(m, live, e.data());
    const double E0 = max_of(e.data(), K);

    snapshot best_err, best_obj;  // smallest max error; smallest minimised metric
    if (std::isfinite(E0)) {
        take(best_err, E0, 0, live);
        if (metric == metric::max_err) best_obj = best_err;
    }
    double first_check = -1.0;
    double prev = INF;
    const double value_only =
        metric == metric::max_err || metric == metric::mean_err ? value_only_threshold(rules) : 0.0;
    const bool accelerate = p.accelerate && K > 0;

    if (budget >= 1) {
        std::optional<accelerator> acc;
        if (accelerate) acc.emplace(m.M);
        int evals = 0;
        int strikes = 0;
        bool massless = !(live.W > 0);
        for (int s = 0; !massless; ++s) {
            check_cancel(p);
            if (acc) {
                evals += accelerated_step(m, live, *acc, e.data());
                out.iterations = evals;
            } else {
                greedy_step(m, live, e.data());
                out.iterations = s + 1;
            }
            const double E = max_of(e.data(), K);
            if (improves(best_err, E)) {
                take(best_err, E, out.iterations, live);
                if (metric == metric::max_err) best_obj = best_err;
                strikes = 0;
            } else if (acc) {
                if (E > 1.1 * best_err.value) {
                    if (++strikes > 4) {
                        live.Z = best_err.Z;
                        live.X = best_err.X;
                        acc->h.clear();
                        refresh(m, live, e.data());
                        strikes = 0;
                    }
                } else {
                    strikes = 0;
                }
            }
            // Between checks the errors of every step are known: a step whose
            // largest error meets the tolerance measures itself and the run
            // may stop there on the watched value alone.
            const bool scheduled = (s + 1) % 10 == 0 || s + 1 == budget;
            const bool measured = scheduled || (value_only > 0 && E < value_only);
            if (measured) {
                live.W = sum_of(live.X.data(), m.M);
                metric_record rec{};
                if (live.W > 0) rec = scaling_metrics(m, live.X.data(), live.W);
                const double v = rec[static_cast<std::size_t>(metric)];
                double no_prev = INF;
                const bool skip = !scheduled && !stopping_rule_met(v, &no_prev, rules);
                if (first_check < 0 && !skip) first_check = max_of(e.data(), K);
                if (!skip && metric != metric::max_err && improves(best_obj, v))
                    take(best_obj, v, out.iterations, live);
                if (!skip && stopping_rule_met(v, &prev, rules)) {
                    out.status = CALIB_CONVERGED;
                    out.convergence_iter = out.iterations;
                    out.convergence_metric = metric;
                    out.convergence_rule = p.rule;
                    out.convergence_tol = reported_tolerance(rules);
                    break;
                }
            }
            if (s + 1 >= budget || (acc && evals >= budget)) break;
            massless = !(live.W > 0);
        }
        if (massless) {
            out.status = CALIB_INFEASIBLE;
            copy_message(out.message, "greenkhorn: total mass W<=0 (all cells at zero bound)");
        }
    }

    // End of run.
    if (best_obj.iteration < 0) best_obj = best_err;
    out.best_error = best_obj.value;
    out.best_iter = best_obj.iteration;
    out.convergence_solver_objective = INF;
    if (out.status == CALIB_NOCONV) {
        const double E = max_of(e.data(), K);
        const bool falling = first_check > 0 && E < 0.999 * first_check;
        out.status = falling ? CALIB_BUDGET_EXHAUSTED : CALIB_STALLED;
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "greenkhorn: %s after %d steps; best err=%.4e",
                      falling ? "budget exhausted" : "stall", out.iterations, out.best_error);
        copy_message(out.message, buf);
    }

    // The caller's weights from the best snapshot, expanded from the initial
    // weights in place; the metric fields describe that snapshot.
    std::vector<double>& Xs = best_obj.X.empty() ? live.X : best_obj.X;
    // Brought to total n inside the boxes (a run that did not converge may
    // miss it): rescaling every cell would push those at a bound past it.
    total_inside_boxes(m, Xs.data());
    const double Ws = sum_of(Xs.data(), m.M);
    if (Ws > 0) {
        write_metrics(scaling_metrics(m, Xs.data(), Ws), out);
    } else {
        out.max_error = largest_target(p);
    }
    const std::vector<double> ratio = cell_ratios(m.cp, Xs.data());
    expand_by_ratios(p, m.cp, ratio.data(), initial_weights_of(p), p.weights, &out);
    if (p.bounds_mode == 1) {
        // Clipping inside the cells may move cell totals: measure them again.
        const std::vector<double> clipped = cell_masses(m.cp.table, p.weights);
        const double Wc = sum_of(clipped.data(), m.M);
        if (Wc > 0) out.max_error = scaling_metrics(m, clipped.data(), Wc)[metric::max_err];
        if (out.status == CALIB_CONVERGED && std::isfinite(out.max_error) &&
            out.max_error > p.tol_abs) {
            out.status = CALIB_STALLED;
            out.convergence_iter = -1;
            char buf[MESSAGE_SIZE];
            std::snprintf(buf, sizeof buf,
                          "greenkhorn: returned weights miss the targets by max_error=%.2e "
                          "after clipping inside the cells (tol_abs %.2e)",
                          out.max_error, p.tol_abs);
            copy_message(out.message, buf);
        }
    }
    return out;
}

}  // namespace tlm
