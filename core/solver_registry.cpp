// The registry's rows. A solver taking the problem alone is run by
// call_solver<its function>; a method not built yet keeps a not_built_row
// (flagged NOT_BUILT) until its folder arrives, so every id the vocabulary
// names has a row.
#include "core/solver_registry.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "core/cell_table.h"
#include "core/logging.h"
#include "solvers/solvers.h"

namespace tlm {
namespace {

// A solver that needs nothing but the problem.
template <auto solve>
solver_outcome call_solver(calib_problem& p, distinct_cells_cache&) {
    return solve(p);
}

// The row of a method that is not part of this build.
template <int id>
solver_outcome not_built(calib_problem&, distinct_cells_cache&) {
    solver_outcome out;
    out.status = CALIB_INVALID;
    char buf[MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf, "%s: not available in this build", algorithm_name(id));
    copy_message(out.message, buf);
    return out;
}

// Its row, flagged so that the list of built methods leaves it out.
template <int id>
constexpr solver_entry not_built_row(const char* name) {
    return {id, name, not_built<id>, KEEP_MESSAGE | NOT_BUILT};
}

// oris_soft: the ORIS driver with soft capacities; the penalty is the setting
// when positive and finite, else the distinct-cell ratio D / n.
solver_outcome run_oris_soft(calib_problem& p, distinct_cells_cache& D) {
    p.soft_capacity = true;
    if (!(p.capacity_penalty > 0) || !std::isfinite(p.capacity_penalty))
        p.capacity_penalty = static_cast<double>(D.get()) / p.n;
    return oris_solve(p);
}

// Pilot budget of the chebyshev warm start.
int chebyshev_pilot_budget(int inner_max_iter) {
    if (inner_max_iter <= 59) return 5;
    if (inner_max_iter <= 999) return inner_max_iter / 10;
    return 100;
}

// chebyshev: refuses an empty budget, else warm-starts from a short ORIS pilot.
solver_outcome run_chebyshev(calib_problem& p, distinct_cells_cache&) {
    if (p.inner_max_iter <= 0) {
        solver_outcome out;
        out.status = CALIB_INVALID;
        out.iterations = 0;
        out.max_error = 1.0;
        out.convergence_solver_objective = INF;
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "chebyshev: inner_max_iter (%d) must >= 1",
                      p.inner_max_iter);
        copy_message(out.message, buf);
        return out;
    }
    // Pilot: a short ORIS run on a scratch copy of the weights; the weights of
    // its best snapshot are the starting vector.
    std::vector<double> warm;
    {
        std::vector<double> scratch(p.weights, p.weights + row_count(p));
        calib_problem pilot = p;
        pilot.weights = scratch.data();
        pilot.inner_max_iter = chebyshev_pilot_budget(p.inner_max_iter);
        pilot.verbose = 0;  // an internal step: its lines would read as the run's own
        pilot.best_snapshot_weights = true;
        solver_outcome pilot_out = oris_solve(pilot);
        if (pilot_out.weights.size() == static_cast<std::size_t>(row_count(p)) &&
            std::isfinite(pilot_out.max_error))
            warm = std::move(pilot_out.weights);
    }
    return chebyshev_solve(p, warm);
}

// Flags follow each method's ending: every method keeps its message (the
// generic line fills only an empty one); the ORIS family and raking go
// through the final block with the retry check and read initial weights kept
// apart; logit and greenkhorn return their weights in the outcome.
const solver_entry registry[] = {
    {ALGO_ORIS, "oris", call_solver<oris_solve>,
     KEEP_MESSAGE | FINAL_BLOCK | COPY_EXTENSION | READS_INITIAL},
    {ALGO_RAKING, "raking", call_solver<raking_solve>, KEEP_MESSAGE | FINAL_BLOCK | READS_INITIAL},
    {ALGO_SINKHORN, "sinkhorn", call_solver<sinkhorn_solve>, KEEP_MESSAGE},
    {ALGO_CHEBYSHEV, "chebyshev", run_chebyshev, KEEP_MESSAGE},
    {ALGO_GREG, "greg", call_solver<greg_solve>, KEEP_MESSAGE},
    // oris_soft keeps its message: it names the miss when the final hard
    // projection undoes the soft iterate's fit (else the generic line).
    {ALGO_ORIS_SOFT, "oris_soft", run_oris_soft,
     KEEP_MESSAGE | FINAL_BLOCK | COPY_EXTENSION | READS_INITIAL},
    {ALGO_GREENKHORN, "greenkhorn", call_solver<greenkhorn_solve>,
     KEEP_MESSAGE | RETURNS_WEIGHTS | FINAL_BLOCK},
    {ALGO_LOGIT, "logit", call_solver<logit_solve>, KEEP_MESSAGE | RETURNS_WEIGHTS | FINAL_BLOCK},
    {ALGO_NEWTON_KL, "newton_kl", call_solver<newton_kl_solve>, KEEP_MESSAGE | DEFAULT_EXTENSION},
};

}  // namespace

const solver_entry* find_solver(int id) {
    for (const solver_entry& row : registry)
        if (row.id == id) return &row;
    return nullptr;
}

solver_rows all_solvers() { return {std::begin(registry), std::end(registry)}; }

const char* algorithm_name(int id) {
    const solver_entry* row = find_solver(id);
    return row ? row->name : "auto";
}

}  // namespace tlm
