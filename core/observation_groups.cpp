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

// Open-addressing map from 64-bit keys to first-seen ids.
class key_index {
public:
    explicit key_index(std::size_t expected) {
        std::size_t cap = 1024;
        while (cap < 2 * expected) cap <<= 1;
        keys_.assign(cap, EMPTY);
        ids_.assign(cap, -1);
    }
    int insert(std::uint64_t key) {
        if (2 * (count_ + 1) > keys_.size()) grow();
        std::size_t pos = slot(key);
        if (keys_[pos] == EMPTY) {
            keys_[pos] = key;
            ids_[pos] = static_cast<int>(count_++);
        }
        return ids_[pos];
    }
    int find(std::uint64_t key) const { return ids_[slot(key)]; }
    std::size_t size() const { return count_; }
    template <class F>
    void for_each(F f) const {
        for (std::size_t p = 0; p < keys_.size(); ++p)
            if (keys_[p] != EMPTY) f(keys_[p], ids_[p]);
    }

private:
    static constexpr std::uint64_t EMPTY = ~std::uint64_t(0);
    std::size_t slot(std::uint64_t key) const {
        std::uint64_t h = key * 0x9E3779B97F4A7C15ull;
        std::size_t mask = keys_.size() - 1;
        std::size_t pos = static_cast<std::size_t>(h >> 20) & mask;
        while (keys_[pos] != EMPTY && keys_[pos] != key) pos = (pos + 1) & mask;
        return pos;
    }
    void grow() {
        std::vector<std::uint64_t> old_keys;
        std::vector<int> old_ids;
        old_keys.swap(keys_);
        old_ids.swap(ids_);
        keys_.assign(old_keys.size() * 2, EMPTY);
        ids_.assign(old_keys.size() * 2, -1);
        for (std::size_t p = 0; p < old_keys.size(); ++p) {
            if (old_keys[p] == EMPTY) continue;
            std::size_t pos = slot(old_keys[p]);
            keys_[pos] = old_keys[p];
            ids_[pos] = old_ids[p];
        }
    }
    std::vector<std::uint64_t> keys_;
    std::vector<int> ids_;
    std::size_t count_ = 0;
};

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
        // Fold as many further margins into one dense mixed-radix key as fit.
        std::size_t end = next;
        std::int64_t range = groups;
        while (end < margins.size()) {
            std::int64_t radix = static_cast<std::int64_t>(cat_counts[margins[end]]) + 1;
            if (range > limit / radix) break;
            range *= radix;
            ++end;
        }
        if (end > next) {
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
        // One margin whose key range is too wide for a dense array: hash it.
        const int k = margins[next];
        const int* ids = group_ids[k];
        const int missing = cat_counts[k];
        const std::uint64_t radix = static_cast<std::uint64_t>(cat_counts[k]) + 1;
        key_index index(std::min<std::size_t>(static_cast<std::size_t>(n), 1u << 20));
        std::vector<int>& g = group_of;
        for (int i = 0; i < n; ++i)
            g[i] = index.insert(static_cast<std::uint64_t>(g[i]) * radix +
                                static_cast<std::uint64_t>(code_at(ids, missing, i)));
        // First-seen ids -> ranks in ascending key order.
        std::vector<std::pair<std::uint64_t, int>> distinct;
        distinct.reserve(index.size());
        index.for_each([&](std::uint64_t key, int id) { distinct.emplace_back(key, id); });
        std::sort(distinct.begin(), distinct.end());
        std::vector<int> rank(distinct.size());
        for (std::size_t r = 0; r < distinct.size(); ++r)
            rank[static_cast<std::size_t>(distinct[r].second)] = static_cast<int>(r);
        for (int i = 0; i < n; ++i) g[i] = rank[static_cast<std::size_t>(g[i])];
        groups = static_cast<std::int64_t>(distinct.size());
        ++next;
    }
    return static_cast<int>(groups);
}

}  // namespace tlm
