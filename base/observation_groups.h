// Dense numbering of the distinct code combinations of the observations.
#pragma once

#include <vector>

namespace tlm {

// Gives every observation the rank of its code combination among the distinct
// combinations, ordered lexicographically with margins[0] most significant.
// Codes are group_ids with -1 read as cat_counts[k]. Writes n ids into
// group_of and returns the number of distinct combinations.
int group_observations(int n, const std::vector<int>& margins, const int* const* group_ids,
                       const int* cat_counts, std::vector<int>& group_of);

}  // namespace tlm
