// The solver choice: the id the `algorithm` setting names, or the automatic
// choice from the distinct-cell count and the spread of the targets.
#include <algorithm>
#include <cstdint>

#include "entry/entry_steps.h"
#include "entry/solver_registry.h"

namespace tlm {

int distinct_cells_cache::get() {
    if (!known) {
        value = count_distinct_cells(n, K, group_ids, cat_counts);
        known = true;
    }
    return value;
}

solver_choice choose_solver(int a, int n, int K, const int* cat_counts,
                            const double* const* targets, distinct_cells_cache& D,
                            bool boxes_can_bind) {
    solver_choice choice;
    if (find_solver(a)) {  // an id with a registry row runs as named
        choice.id = a;
        return choice;
    }
    choice.automatic = true;
    const std::int64_t cells = D.get();
    if (10 * cells < 9 * static_cast<std::int64_t>(n)) {
        // Repeated cells: ORIS, or where no weight bound can bind raking,
        // whose set-up is lighter and whose sweeps over the cells cost less
        // than ORIS's iterations (n = 1e6, 8 margins, 2e5-4e5 cells: 0.2 of
        // ORIS's time).
        choice.id = boxes_can_bind ? ALGO_ORIS : ALGO_RAKING;
    } else if (K <= 4) {
        choice.id = ALGO_RAKING;
    } else {
        double t_max = 0.0, t_min = 1.0;
        for (int k = 0; k < K; ++k) {
            for (int j = 0; j < cat_counts[k]; ++j) {
                const double t = targets[k][j];
                t_max = std::max(t_max, t);
                if (t > 1e-12) t_min = std::min(t_min, t);
            }
        }
        const double ratio = t_max / std::max(1e-12, t_min);
        // Skewed targets: accelerated ORIS, whose bound projection copes with
        // boxes that bind; where none can, raking, whose sweeps over the
        // cells cost no more than ORIS's iterations and whose set-up is
        // lighter (measured on 10 to 20 margins, n = 1e4 to 1e6: 0.1 to 0.6
        // of ORIS's time).
        if (ratio > 5.0 && !boxes_can_bind) {
            choice.id = ALGO_RAKING;
        } else if (ratio > 5.0) {
            choice.id = ALGO_ORIS;
            choice.ratio_flag = true;
        } else {
            choice.id = ALGO_NEWTON_KL;
        }
    }
    return choice;
}

}  // namespace tlm
