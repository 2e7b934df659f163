// Dispatch: runs the registry row of the chosen id and assigns its outcome's
// report to the result, with the ORIS family's report when the row's flags
// name it.
#include <cstdio>
#include <cstring>

#include "base/cell_table.h"
#include "entry/entry_steps.h"
#include "entry/final_check.h"
#include "base/logging.h"
#include "entry/solver_registry.h"

namespace tlm {

bool reads_int_cells(int id) { return id == ALGO_NEWTON_KL || id == ALGO_CHEBYSHEV; }

bool dispatch_solver(int id, calib_problem& problem, distinct_cells_cache& D,
                     calib_result& result) {
    const solver_entry* row = find_solver(id);
    if (!row) return false;  // the choice never yields an id without a row
    // A solver that reads its initial weights from the weights it writes gets
    // them there; one that reads them kept apart gets them back there when it
    // writes none.
    const double* initial = problem.initial_weights;
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(row_count(problem));
    if (initial && !row->has(READS_INITIAL)) {
        std::memcpy(problem.weights, initial, bytes);
        problem.initial_weights = nullptr;
    }
    if (problem.cells && reads_int_cells(id))
        widen_observation_cells(*problem.cells);
    bool written = false;
    written_sums sums;
    problem.weights_written = &written;
    problem.sums_written = &sums;
    solver_outcome outcome = row->run(problem, D);
    problem.weights_written = nullptr;
    // What the expansion measured describes the returned weights only when
    // they are the array it wrote, unchanged since.
    if (sums.weights != problem.weights) sums.weights = nullptr;
    if (problem.initial_weights && !written) {
        std::memcpy(problem.weights, initial, bytes);
        sums.weights = nullptr;
    }
    problem.initial_weights = initial;
    static_cast<calib_report&>(result) = outcome;
    result.algorithm_used = id;
    if (row->has(COPY_EXTENSION)) static_cast<oris_report&>(result) = outcome;
    if (row->has(DEFAULT_EXTENSION)) static_cast<oris_report&>(result) = solver_outcome{};
    // Every method's result is measured on the weights it hands back.
    check_returned_weights(problem, id, result);
    problem.sums_written = nullptr;
    return row->has(FINAL_BLOCK);
}

void finish_result(int id, calib_result& result) {
    result.algorithm_used = id;
    if (result.message[0] == '\0') {
        char buf[MESSAGE_SIZE];
        std::snprintf(buf, sizeof buf, "%s: %d iters, max_error=%.2e", algorithm_name(id),
                      result.iterations, result.max_error);
        copy_message(result.message, buf);
    }
}

}  // namespace tlm
