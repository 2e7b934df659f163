#include "core/observation_groups.h"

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

// Replaces each observation's 64-bit key by its rank among the distinct keys
// (ascending) and returns the number of distinct keys. An LSD radix sort of
// (key, observation) pairs by 11-bit digits; digits on which all keys agree
// are skipped, so the passes are those the key range needs.
int rank_wide_keys(const std::vector<std::uint64_t>& key, std::vector<int>& group_of) {
    constexpr int BITS = 11;
    constexpr std::size_t BUCKETS = std::size_t(1) << BITS;
    constexpr int DIGITS = (64 + BITS - 1) / BITS;
    const std::size_t n = key.size();
    std::vector<std::uint32_t> hist(BUCKETS * DIGITS, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t k = key[i];
        for (int d = 0; d < DIGITS; ++d, k >>= BITS) ++hist[d * BUCKETS + (k & (BUCKETS - 1))];
    }
    struct item {
        std::uint64_t key;
        int obs;
    };
    std::vector<item> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = {key[i], static_cast<int>(i)};
    for (int d = 0; d < DIGITS; ++d) {
        std::uint32_t* h = hist.data() + d * BUCKETS;
        const int shift = d * BITS;
        if (h[(a[0].key >> shift) & (BUCKETS - 1)] == n) continue;  // one digit value only
        std::uint32_t sum = 0;
        for (std::size_t v = 0; v < BUCKETS; ++v) {
            const std::uint32_t c = h[v];
            h[v] = sum;
            sum += c;
        }
        for (std::size_t i = 0; i < n; ++i) b[h[(a[i].key >> shift) & (BUCKETS - 1)]++] = a[i];
        a.swap(b);
    }
    int rank = -1;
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
int densify_small(std::vector<int>& group_of, std::int64_t range) {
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
                       const int* cat_counts, std::vector<int>& group_of) {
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
        groups = rank_wide_keys(key, group_of);
        next = end;
    }
    return static_cast<int>(groups);
}

}  // namespace tlm
