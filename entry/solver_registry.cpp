// The registry's rows. A solver taking the problem alone is run by
// call_solver<its function>; a method not built yet keeps a not_built_row
// (flagged NOT_BUILT) until its folder arrives, so every id the vocabulary
// names has a row.
#include "entry/solver_registry.h"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <vector>

#include "base/cell_table.h"
#include "base/logging.h"
#include "entry/chebyshev_pilot.h"
#include "solvers/solvers.h"

namespace tlm {
namespace {

// A solver that needs nothing but the problem.
template <auto solve>
solver_outcome call_solver(calib_problem& p, distinct_cells_cache&) {
    return solve(p);
}

// A method that also takes numeric auxiliaries: its own solver for margins
// alone, the distance solver of its distance when the problem has numeric
// columns.
template <auto solve, auto with_numeric>
solver_outcome call_or_distance(calib_problem& p, distinct_cells_cache&) {
    return p.numeric && p.numeric->J > 0 ? with_numeric(p) : solve(p);
}

// greg: the cells' closed form when given cells carry numeric sums.
solver_outcome call_greg(calib_problem& p, distinct_cells_cache& D) {
    if (p.cell_numeric && p.cell_numeric->J > 0) return distance_cells_linear_solve(p);
    return call_or_distance<greg_solve, distance_linear_solve>(p, D);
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
    return {id, name, not_built<id>, NOT_BUILT};
}

// oris_soft: the ORIS driver with soft capacities; the penalty is the setting
// when positive and finite, else the distinct-cell ratio D / n.
solver_outcome run_oris_soft(calib_problem& p, distinct_cells_cache& D) {
    p.soft_capacity = true;
    if (!(p.capacity_penalty > 0) || !std::isfinite(p.capacity_penalty))
        p.capacity_penalty = static_cast<double>(D.get()) / p.n;
    return oris_solve(p);
}

// Flags follow each method's ending (every message reaches the result; the
// generic line fills only an empty one): the ORIS family and raking go
// through the final block with the retry check; every method but sinkhorn and
// newton_kl reads initial weights kept apart and writes the caller's weights
// from them, so that no method holds a second copy of the weights.
const solver_entry registry[] = {
    {ALGO_ORIS, "oris", call_solver<oris_solve>,
     FINAL_BLOCK | COPY_EXTENSION | READS_INITIAL},
    {ALGO_RAKING, "raking", call_or_distance<raking_solve, distance_kl_raking_solve>, FINAL_BLOCK | READS_INITIAL},
    {ALGO_SINKHORN, "sinkhorn", call_solver<sinkhorn_solve>, NO_FLAGS},
    {ALGO_CHEBYSHEV, "chebyshev", run_chebyshev, READS_INITIAL},
    {ALGO_GREG, "greg", call_greg, READS_INITIAL},
    {ALGO_ORIS_SOFT, "oris_soft", run_oris_soft,
     FINAL_BLOCK | COPY_EXTENSION | READS_INITIAL},
    {ALGO_GREENKHORN, "greenkhorn", call_solver<greenkhorn_solve>, FINAL_BLOCK | READS_INITIAL},
    {ALGO_LOGIT, "logit", call_or_distance<logit_solve, distance_logit_solve>,
     FINAL_BLOCK | READS_INITIAL},
    {ALGO_NEWTON_KL, "newton_kl", call_or_distance<newton_kl_solve, distance_kl_newton_solve>, DEFAULT_EXTENSION},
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
