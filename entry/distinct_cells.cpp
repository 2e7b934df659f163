// count_distinct_cells: the number of distinct code combinations of the
// observations, counted on packed keys in a bitmap or a hash set, or the
// upper estimate n when the codes do not pack into 64 bits.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "base/packed_key.h"
#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace tlm {

int count_distinct_cells(int n, int K, const int* const* group_ids, const int* cat_counts) {
    if (K <= 0 || n <= 0) return 0;
    if (K > 8) {
        std::int64_t product = 1;
        for (int k = 0; k < K; ++k) {
            product *= cat_counts[k];
            if (product >= n) return n;
        }
        return static_cast<int>(product);
    }
    if (!codes_fit_packed_key(K, cat_counts)) return n;

    int shift[8];
    int total_bits = 0;
    for (int k = 0; k < K; ++k) {
        shift[k] = total_bits;
        total_bits += bit_length(cat_counts[k]);
    }
    auto key_of = [&](int i) {
        std::uint64_t key = 0;
        for (int k = 0; k < K; ++k) {
            const int c = group_ids[k][i];
            const std::uint64_t code = static_cast<std::uint64_t>(c < 0 ? cat_counts[k] : c);
            key |= code << shift[k];
        }
        return key;
    };

    // Narrow keys are counted in a bitmap no larger than the codes it is
    // built from; wide ones in a hash set.
    if (total_bits <= 26 &&
        (std::int64_t(1) << total_bits) <= 64 * static_cast<std::int64_t>(n) + 65536) {
        std::vector<std::uint64_t> bits((std::size_t(1) << total_bits) / 64 + 1, 0);
        int distinct = 0;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t key = key_of(i);
            std::uint64_t& word = bits[key >> 6];
            const std::uint64_t mask = std::uint64_t(1) << (key & 63);
            if (!(word & mask)) {
                word |= mask;
                ++distinct;
            }
        }
        return distinct;
    }
    std::unordered_set<std::uint64_t> keys;
    keys.max_load_factor(1.0f);
    keys.reserve(static_cast<std::size_t>(std::min(n, 1048576)));
    for (int i = 0; i < n; ++i) keys.insert(key_of(i));
    return static_cast<int>(keys.size());
}

}  // namespace tlm
