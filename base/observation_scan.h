// One pass over the observations that checks the weights and codes and
// builds the cell table with the initial cell masses at the same time.
#pragma once

#include <vector>

#include "base/cell_table.h"
#include "base/code_view.h"

namespace tlm {

// What the pass saw of the weights and codes: the aggregates the ordered
// input checks need when no single value is at fault.
struct observation_scan {
    bool clean =
        false;  // every code in -1 .. cat_counts[k]-1, every weight finite and not subnormal
    double total = 0.0;          // sum of the weights in observation order
    double largest = 0.0;        // infinity when some |weight| exceeds 1e300, else 0
    std::vector<double> masses;  // M: sum of the weights of each cell, in observation order;
                                 // empty where the codes took the radix grouping
};

// Builds into *table the cells build_cell_table gives (same numbering, same
// fields; the cell numbers in two bytes, obs_cell16, where the dense key
// range is at most 65,536 and two_byte_cells is set) and into scan the aggregates and the initial cell masses, reading
// every code and weight once where the combinations of codes span a range
// it can number densely (else the codes twice, a test of their range and
// then build_cell_table, and no masses). Needs valid pointers, n >= 1, 1 <= K <= 64 and
// cat_counts[k] >= 1. Returns false, leaving table and scan unusable, when
// some code or weight is at fault (scan.clean false): the caller then takes
// the ordered checks, which report the first fault.
// A cancel hook, when given, is asked (at most every CANCEL_POLL_MS) between
// blocks, on the calling thread. The blocks run on up to `threads` threads
// (0: the cores the process may use); the table and the aggregates are the
// same bits at every count. Codes of one or two bytes are read as they are
// on the dense path; the other paths read them widened (code_view).
bool scan_observations(int n, int K, const code_view& group_ids, const int* cat_counts,
                       const double* weights, cell_table* table, observation_scan* scan,
                       cancel_hook cancel_fn = nullptr, void* cancel_user_data = nullptr,
                       int threads = 1, bool two_byte_cells = true);

}  // namespace tlm
