// chebyshev's run in the registry: the interior point starts from the best
// snapshot of a short ORIS pilot. The pilot is another family's solver, so it
// is run here, in the entry, which may call every family; the chebyshev
// family itself calls none.
#include "entry/chebyshev_pilot.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "base/cell_table.h"
#include "base/logging.h"
#include "solvers/solvers.h"

namespace tlm {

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
    // Pilot: a short ORIS run that writes the weights of its best snapshot,
    // the starting vector, in place of its own final weights: into the
    // caller's array when the initial weights are kept apart (chebyshev reads
    // the starting vector before it writes that array again, and the initial
    // weights from where they are kept), else into a scratch copy.
    std::vector<double> scratch;
    calib_problem pilot = p;
    pilot.sums_written = nullptr;  // the snapshot's weights are not the ones returned
    if (!p.initial_weights) {
        scratch.assign(p.weights, p.weights + row_count(p));
        pilot.weights = scratch.data();
    }
    bool snapshot_written = false;  // only chebyshev's own weights count as written
    pilot.weights_written = &snapshot_written;
    pilot.inner_max_iter = chebyshev_pilot_budget(p.inner_max_iter);
    pilot.verbose = 0;  // an internal step: its lines would read as the run's own
    pilot.best_snapshot_weights = true;
    const solver_outcome pilot_out = oris_solve(pilot);
    const double* warm =
        snapshot_written && std::isfinite(pilot_out.max_error) ? pilot.weights : nullptr;
    return chebyshev_solve(p, warm);
}

}  // namespace tlm
