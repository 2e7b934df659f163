// The solver registry: one row per algorithm id with the solver's name, the
// function that runs it and the named flags that tell the dispatcher which of
// its outcome reaches the result. The names, the ids the choice accepts and
// the dispatch rows are all read from here; a new method is one row.
#pragma once

#include "entry/entry_steps.h"
#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace tlm {

// How the dispatcher treats a solver's outcome; rows combine them with |.
enum solver_flag : unsigned {
    NO_FLAGS = 0,
    FINAL_BLOCK = 1u << 2,        // final block with the retry check (else a direct ending)
    COPY_EXTENSION = 1u << 3,     // the result's oris_report is the outcome's
    DEFAULT_EXTENSION = 1u << 4,  // the result's oris_report is a fresh outcome's
    READS_INITIAL = 1u << 5,      // reads initial weights kept apart from the weights it writes
    NOT_BUILT = 1u << 6,          // a placeholder: the method is not part of this build
};

// Runs one solver with its preparations. The distinct-cell count is computed
// on first use only.
using solver_run = solver_outcome (*)(calib_problem& problem, distinct_cells_cache& D);

struct solver_entry {
    int id;            // algorithm id (ALGO_*)
    const char* name;  // name in messages
    solver_run run;    // preparation and call
    unsigned flags;    // solver_flag bits

    bool has(solver_flag f) const { return (flags & f) != 0; }
};

// The row of an algorithm id; null for the automatic ids and unknown values.
const solver_entry* find_solver(int id);

// Every row, in id order.
struct solver_rows {
    const solver_entry* first;
    const solver_entry* last;  // one past the final row
    const solver_entry* begin() const { return first; }
    const solver_entry* end() const { return last; }
};
solver_rows all_solvers();

}  // namespace tlm
