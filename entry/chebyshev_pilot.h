// chebyshev's registry run: an empty budget refused, else a warm start from a
// short ORIS pilot.
#pragma once

#include "entry/entry_steps.h"
#include "base/problem.h"

namespace tlm {

// Pilot budget of the chebyshev warm start for a budget of inner_max_iter.
int chebyshev_pilot_budget(int inner_max_iter);

// Refuses inner_max_iter <= 0, else runs the pilot on a scratch copy of the
// weights and chebyshev from its best snapshot.
solver_outcome run_chebyshev(calib_problem& p, distinct_cells_cache& D);

}  // namespace tlm
