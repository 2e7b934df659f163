// Dense numbering of the observations' code combinations: packed keys ranked
// by a radix sort (wide keys) or by counting over their range (small ones).
#include "base/observation_groups.h"

#include <algorithm>
#include <cstdint>

namespace tlm {
namespace {

inline int code_at(const int* ids, int missing, int i) {
    int c = ids[i];
    return c < 0 ? missing : c;
}

// Largest key range that is grouped with a dense array instead of a hash.
std::int64_t dense_limit(int n) {
    std::int64_t lim = 2 * static_cast<std::int64_t>(n);
    return std::min<std::int64_t>(std::max<std::int64_t>(lim, 1 << 16), std::int64_t(1) << 30);
}

// Number of bits needed to write v.
int bit_width(std::uint64_t v) {
    int b = 0;
    while (v) {
        ++b;
        v >>= 1;
    }
    return b;
}

// An LSD radix sort of the items a by the bits [lo, lo + bits) of key(item),
// in digits of equal width of at most MAX_DIGIT bits; b is scratch of the
// same size, a holds the sorted items at the end.
template <class item, class key_of>
void radix_sort(std::vector<item>& a, std::vector<item>& b, int lo, int bits, key_of key) {
    constexpr int MAX_DIGIT = 12;
    if (bits <= 0 || a.empty()) return;
    const int passes = (bits + MAX_DIGIT - 1) / MAX_DIGIT;
    const int width = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t(1) << width;
    const std::uint64_t mask = buckets - 1;
    const std::size_t n = a.size();
    std::vector<std::uint32_t> hist(buckets * static_cast<std::size_t>(passes), 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = key(a[i]) >> lo;
        for (int d = 0; d < passes; ++d, k >>= width) ++hist[d * buckets + (k & mask)];
    }
    for (int d = 0; d < passes; ++d) {
        std::uint32_t* h = hist.data() + d * buckets;
        const int shift = lo + d * width;
        if (h[(key(a[0]) >> shift) & mask] == n) continue;  // one digit value only
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < buckets; ++v) {
            const std::uint32_t c = h[v];
            h[v] = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) b[h[(key(a[i]) >> shift) & mask]++] = a[i];
        a.swap(b);
    }
}

// Replaces each observation's 64-bit key (all <= max_key) by its rank among
// the distinct keys (ascending) and returns the number of distinct keys. The
// keys are radix sorted with their observation: packed into one word below
// the key when both fit, else as pairs; only the digits the key range needs
// are sorted, and digits on which all keys agree are skipped.
int rank_wide_keys(const std::vector<std::uint64_t>& key, std::uint64_t max_key,
                   cell_numbers& group_of) {
    const std::size_t n = key.size();
    const int key_bits = bit_width(max_key);
    const int obs_bits = bit_width(n - 1);
    int rank = -1;
    if (key_bits + obs_bits <= 64) {
        const std::uint64_t obs_mask = (std::uint64_t(1) << obs_bits) - 1;
        std::vector<std::uint64_t> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = key[i] << obs_bits | i;
        radix_sort(a, b, obs_bits, key_bits, [](std::uint64_t v) { return v; });
        std::uint64_t prev = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t k = a[i] >> obs_bits;
            if (rank < 0 || k != prev) {
                ++rank;
                prev = k;
            }
            group_of[static_cast<std::size_t>(a[i] & obs_mask)] = rank;
        }
        return rank + 1;
    }
    struct item {
        std::uint64_t key;
        int obs;
    };
    std::vector<item> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = {key[i], static_cast<int>(i)};
    radix_sort(a, b, 0, key_bits, [](const item& v) { return v.key; });
    std::uint64_t prev = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (rank < 0 || a[i].key != prev) {
            ++rank;
            prev = a[i].key;
        }
        group_of[static_cast<std::size_t>(a[i].obs)] = rank;
    }
    return rank + 1;
}

// Replaces the keys in group_of (all < range) by their rank among the keys
// present; returns the number of distinct keys.
int densify_small(cell_numbers& group_of, std::int64_t range) {
    std::vector<int> rank(static_cast<std::size_t>(range), 0);
    const std::size_t n = group_of.size();
    for (std::size_t i = 0; i < n; ++i) rank[static_cast<std::size_t>(group_of[i])] = 1;
    int next = 0;
    for (auto& r : rank) r = r ? next++ : -1;
    for (std::size_t i = 0; i < n; ++i) group_of[i] = rank[static_cast<std::size_t>(group_of[i])];
    return next;
}

}  // namespace

int group_observations(int n, const std::vector<int>& margins, const int* const* group_ids,
                       const int* cat_counts, cell_numbers& group_of) {
    group_of.assign(static_cast<std::size_t>(n), 0);
    if (n <= 0) return 0;
    if (margins.empty()) return 1;
    const std::int64_t limit = dense_limit(n);
    std::int64_t groups = 1;  // current ids are in 0 .. groups-1
    std::size_t next = 0;
    while (next < margins.size()) {
        // Fold as many further margins into one dense mixed-radix key as fit;
        // and as many as fit a 64-bit key.
        std::size_t end = next;
        std::int64_t range = groups;
        while (end < margins.size()) {
            std::int64_t radix = static_cast<std::int64_t>(cat_counts[margins[end]]) + 1;
            if (range > limit / radix) break;
            range *= radix;
            ++end;
        }
        std::size_t wide_end = next;
        std::uint64_t wide_range = static_cast<std::uint64_t>(groups);
        while (wide_end < margins.size()) {
            const std::uint64_t radix =
                static_cast<std::uint64_t>(cat_counts[margins[wide_end]]) + 1;
            if (wide_range > ~std::uint64_t(0) / radix) break;
            wide_range *= radix;
            ++wide_end;
        }
        // The dense ranking is cheaper per fold, the wide one takes more
        // margins in one go: dense only when it takes all the wide one would.
        if (end > next && end == wide_end) {
            for (std::size_t m = next; m < end; ++m) {
                const int k = margins[m];
                const int* ids = group_ids[k];
                const int missing = cat_counts[k];
                const int radix = cat_counts[k] + 1;
                int* g = group_of.data();
                for (int i = 0; i < n; ++i) g[i] = g[i] * radix + code_at(ids, missing, i);
            }
            groups = densify_small(group_of, range);
            next = end;
            continue;
        }
        // Too wide for a dense array: fold as many margins as fit a 64-bit
        // key (current id most significant) and rank the keys by radix sort.
        end = wide_end;
        std::vector<std::uint64_t> key(group_of.begin(), group_of.end());
        for (std::size_t m = next; m < end; ++m) {
            const int k = margins[m];
            const int* ids = group_ids[k];
            const int missing = cat_counts[k];
            const std::uint64_t radix = static_cast<std::uint64_t>(cat_counts[k]) + 1;
            std::uint64_t* kk = key.data();
            for (int i = 0; i < n; ++i)
                kk[i] = kk[i] * radix + static_cast<std::uint64_t>(code_at(ids, missing, i));
        }
        groups = rank_wide_keys(key, wide_range - 1, group_of);
        next = end;
    }
    return static_cast<int>(groups);
}

}  // namespace tlm
