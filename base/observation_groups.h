// Dense numbering of the distinct code combinations of the observations.
#pragma once

#include <vector>

#include "base/uninitialised_allocator.h"

namespace tlm {

// The cell of every observation: n numbers that whoever sizes them writes in
// full, so sizing them fills nothing.
using cell_numbers = std::vector<int, uninitialised_allocator<int>>;

// Gives every observation the rank of its code combination among the distinct
// combinations, ordered lexicographically with margins[0] most significant.
// Codes are group_ids with -1 read as cat_counts[k]. Writes n ids into
// group_of and returns the number of distinct combinations.
int group_observations(int n, const std::vector<int>& margins, const int* const* group_ids,
                       const int* cat_counts, cell_numbers& group_of);

}  // namespace tlm
