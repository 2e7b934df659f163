// The fused pass over the observations: code and weight checks, the cell of
// every observation by a dense mixed-radix key, cell counts and initial cell
// masses, all in one read of the codes and the weights; for codes too many
// for a dense key, the checks in one pass before the table is built.
#include "base/observation_scan.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <type_traits>

#include "base/block_groups.h"
#include "base/cancel.h"
#include "base/packed_key.h"
#include "base/parallel_blocks.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tlm {
namespace {

// Observations per sub-block: the sub-block's keys stay in the first-level
// cache while every margin's codes stream past once.
constexpr int BLOCK = 2048;

// Widest key range numbered densely: a count and a mass per key, at most a
// few bytes per observation.
std::int64_t key_limit(int n) { return std::max<std::int64_t>(65536, n / 4); }

// How the codes of one block fold into keys: shifted bit fields when those
// fit the dense range (no multiplication), else mixed radix. Neither tests
// a code for the missing value: the shifted fold masks the code to its
// field, which turns -1 into the field's largest digit (at least
// cat_counts[k], so it still sorts after every category); the radix fold
// caps the code read as unsigned at cat_counts[k].
struct shift_fold {
    static unsigned digit(int c, unsigned mask) { return static_cast<unsigned>(c) & mask; }
    static unsigned step(unsigned key, unsigned digit, unsigned bits) {
        return (key << bits) | digit;
    }
};
struct radix_fold {
    static unsigned digit(int c, unsigned cap) {
        const unsigned u = static_cast<unsigned>(c);
        return u < cap ? u : cap;
    }
    static unsigned step(unsigned key, unsigned digit, unsigned radix) {
        return key * radix + digit;
    }
};

// Keys of observations start .. start+len-1 into kb; returns nonzero when
// some code lies outside -1 .. cat_counts[k]-1. The codes are not tested
// one by one: each margin's codes outside the range are or-ed into one flag
// tested once per block (a code at fault still gives a digit of its field,
// so every key stays in range). step[k] is the bit width or the radix,
// digit_arg[k] the field mask or cat_counts[k].
// Codes of one or two bytes are read as they are, each widened to an int in
// the register that folds it.
template <class T>
const T* codes_of(const code_view& codes, int k) {
    if constexpr (std::is_same_v<T, int>)
        return codes.int_codes[k];
    else
        return static_cast<const T*>(codes.narrow_codes[k]);
}

template <class Fold, class T>
unsigned fold_block(const std::vector<int>& order, const code_view& group_ids,
                    const int* cat_counts, const std::vector<unsigned>& step,
                    const std::vector<unsigned>& digit_arg, int start, int len, unsigned* kb) {
    int outside = 0;
    for (int i = 0; i < len; ++i) kb[i] = 0;
    for (int k : order) {
        const T* ids = codes_of<T>(group_ids, k) + start;
        const int last = cat_counts[k] - 1;
        const unsigned d = step[static_cast<std::size_t>(k)];
        const unsigned a = digit_arg[static_cast<std::size_t>(k)];
        int flag = 0;
        for (int i = 0; i < len; ++i) {
            const int c = ids[i];
            flag |= (c < -1) | (c > last);
            kb[i] = Fold::step(kb[i], Fold::digit(c, a), d);
        }
        outside |= flag;
    }
    return outside ? 1u : 0u;
}

// fold_block for the codes' width.
template <class Fold>
unsigned fold_codes(const std::vector<int>& order, const code_view& group_ids,
                    const int* cat_counts, const std::vector<unsigned>& step,
                    const std::vector<unsigned>& digit_arg, int start, int len, unsigned* kb) {
    if (group_ids.int_codes)
        return fold_block<Fold, int>(order, group_ids, cat_counts, step, digit_arg, start, len, kb);
    if (group_ids.bytes == 1)
        return fold_block<Fold, std::int8_t>(order, group_ids, cat_counts, step, digit_arg, start,
                                             len, kb);
    return fold_block<Fold, std::int16_t>(order, group_ids, cat_counts, step, digit_arg, start,
                                          len, kb);
}

// Sizes the n cell numbers (no fill) and asks the kernel to back them with
// huge pages where it does so on request only (as NumPy does for its large arrays): the first
// touch of tens of megabytes then costs a few faults instead of thousands.
// Only a hint; nothing changes when it is refused.
template <class Numbers>
void advise_huge_pages(Numbers& v, std::size_t count) {
    v.resize(count);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t(1) << 21;
    const std::size_t bytes = count * sizeof(v[0]);
    if (bytes < 2 * HUGE_PAGE) return;
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

// The weight tests of the pass, one weight at a time in observation order:
// the total (as the checks and the table sum it) and the magnitude bits (not
// finite, subnormal, beyond 1e300).
struct weight_tests {
    // Magnitudes as bit patterns: ordered as the values they encode.
    static constexpr std::uint64_t SIGN_BIT = std::uint64_t(1) << 63;
    static constexpr std::uint64_t EXPONENT_ALL_ONES = std::uint64_t(0x7ff) << 52;  // inf, NaN
    static constexpr std::uint64_t SMALLEST_NORMAL = std::uint64_t(1) << 52;        // DBL_MIN
    std::uint64_t bits_1e300;     // 1e300 as a bit pattern
    std::uint64_t above_1e300 = 0;  // nonzero once some magnitude exceeds 1e300
    double total = 0.0;           // sum of the weights so far, in observation order

    weight_tests() {
        const double limit_1e300 = 1e300;
        std::memcpy(&bits_1e300, &limit_1e300, sizeof bits_1e300);
    }
    // Adds v to the total; nonzero when v is not finite or subnormal.
    std::uint64_t add(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        const std::uint64_t magnitude = bits & ~SIGN_BIT;
        above_1e300 |= magnitude > bits_1e300;
        total += v;
        return (magnitude >= EXPONENT_ALL_ONES) | (magnitude - 1 < SMALLEST_NORMAL - 1);
    }
    // The tests of add for w[0 .. len-1], with the weights added into four
    // running sums, weight i into lanes[i % 4] (len a multiple of 4 but for
    // the last rows): no chain of additions one weight long.
    std::uint64_t add_block(const double* w, int len, double* lanes) {
        std::uint64_t bad = 0, large = 0;
        auto test = [&](double v) {
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const std::uint64_t magnitude = bits & ~SIGN_BIT;
            large |= magnitude > bits_1e300;
            bad |= (magnitude >= EXPONENT_ALL_ONES) | (magnitude - 1 < SMALLEST_NORMAL - 1);
        };
        double a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3];
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            a0 += w[i];
            a1 += w[i + 1];
            a2 += w[i + 2];
            a3 += w[i + 3];
            test(w[i]);
            test(w[i + 1]);
            test(w[i + 2]);
            test(w[i + 3]);
        }
        double* tail[3] = {&a0, &a1, &a2};
        for (int j = 0; i < len; ++i, ++j) {
            *tail[j] += w[i];
            test(w[i]);
        }
        lanes[0] = a0;
        lanes[1] = a1;
        lanes[2] = a2;
        lanes[3] = a3;
        above_1e300 |= large;
        return bad;
    }
    void report(observation_scan* scan, std::vector<double> masses) const {
        scan->clean = true;
        scan->total = total;
        // The checks compare the largest magnitude with 1e300 only.
        scan->largest = above_1e300 ? INFINITY : 0.0;
        scan->masses = std::move(masses);
    }
};

// Codes too many for a dense numbering: the codes are tested a block at a
// time by their smallest and largest value and the weights as in the dense
// pass, then build_cell_table numbers the cells; the masses are left to the
// solvers. The codes are read twice, but the ordered checks need not read
// them again.
bool scan_wide(int n, int K, const int* const* group_ids, const int* cat_counts,
               const double* weights, cell_table* table, observation_scan* scan) {
    // (Narrow codes arrive here widened: this pass is off the dense path.)
    weight_tests wt;
    std::uint64_t bad = 0;
    for (int start = 0; start < n && !bad; start += BLOCK) {
        const int end = std::min(n, start + BLOCK);
        for (int k = 0; k < K; ++k) {
            const int* ids = group_ids[k];
            int lo = ids[start], hi = ids[start];
            for (int i = start; i < end; ++i) {
                lo = std::min(lo, ids[i]);
                hi = std::max(hi, ids[i]);
            }
            bad |= (lo < -1) | (hi >= cat_counts[k]);
        }
        for (int i = start; i < end; ++i) bad |= wt.add(weights[i]);
    }
    if (bad) return false;
    cell_table t;
    if (build_cell_table(n, K, group_ids, cat_counts, weights, &t) != 0) return false;
    // No masses: with about as many cells as observations a copy kept for
    // the call would cost 8 bytes per observation beside each solver's own.
    *table = std::move(t);
    wt.report(scan, {});
    return true;
}

}  // namespace

bool scan_observations(int n, int K, const code_view& group_ids, const int* cat_counts,
                       const double* weights, cell_table* table, observation_scan* scan,
                       cancel_hook cancel_fn, void* cancel_user_data, int threads,
                       bool two_byte_cells) {
    scan->clean = false;
    std::int64_t next_poll_ns = 0;
    // The margin order of build_cell_table: the packed key puts the last
    // margin first, the lexicographic order margin 0; the first margin of
    // the order is the most significant digit of the key.
    std::vector<int> order(static_cast<std::size_t>(K));
    std::iota(order.begin(), order.end(), 0);
    if (codes_fit_packed_key(K, cat_counts)) std::reverse(order.begin(), order.end());
    // Both folds order the keys lexicographically over the margin order, so
    // either numbers the cells as build_cell_table does.
    const std::int64_t limit = key_limit(n);
    std::vector<unsigned> bits(static_cast<std::size_t>(K)), radix(static_cast<std::size_t>(K));
    std::vector<unsigned> mask(static_cast<std::size_t>(K)), cap(static_cast<std::size_t>(K));
    int total_bits = 0;
    std::int64_t radix_range = 1;
    for (int k : order) {
        bits[static_cast<std::size_t>(k)] = static_cast<unsigned>(bit_length(cat_counts[k]));
        radix[static_cast<std::size_t>(k)] = static_cast<unsigned>(cat_counts[k]) + 1;
        mask[static_cast<std::size_t>(k)] = (1u << bits[static_cast<std::size_t>(k)]) - 1;
        cap[static_cast<std::size_t>(k)] = static_cast<unsigned>(cat_counts[k]);
        total_bits += bit_length(cat_counts[k]);
        if (radix_range <= limit) radix_range *= static_cast<std::int64_t>(cat_counts[k]) + 1;
    }
    const bool shift_fits = total_bits < 31 && (std::int64_t(1) << total_bits) <= limit;
    const bool radix_fits = radix_range <= limit;
    if (!shift_fits && !radix_fits)
        return scan_wide(n, K, group_ids, cat_counts, weights, table, scan);
    const bool shifted = shift_fits;
    const std::int64_t range = shifted ? std::int64_t(1) << total_bits : radix_range;

    // Each group of blocks counts and sums into arrays of its own; each block
    // keeps its own total and tests. Combined in order, they are the same
    // bits at every thread count.
    const int workers = threads_for_rows(threads, n);
    const std::int64_t blocks = block_count(n);
    const std::int64_t groups = block_group_count(n, range, sizeof(int) + sizeof(double));
    const std::size_t R = static_cast<std::size_t>(range);
    std::vector<int> group_count(static_cast<std::size_t>(groups) * R, 0);
    std::vector<double> group_mass(static_cast<std::size_t>(groups) * R, 0.0);
    std::vector<double> block_total(static_cast<std::size_t>(blocks), 0.0);
    std::vector<unsigned char> block_large(static_cast<std::size_t>(blocks), 0);
    std::atomic<bool> at_fault{false};

    cell_table t;
    // Keys of at most 16 bits are kept in two bytes, and so are then the
    // cell numbers; wider ones in four. The keys of each sub-block are
    // formed in a buffer of the sub-block's size, then stored.
    const bool narrow = two_byte_cells && range <= 65536;
    if (narrow)
        advise_huge_pages(t.obs_cell16, static_cast<std::size_t>(n));
    else
        advise_huge_pages(t.obs_cell, static_cast<std::size_t>(n));
    std::uint16_t* keys16 = t.obs_cell16.data();
    unsigned* keys32 = reinterpret_cast<unsigned*>(t.obs_cell.data());
    const std::thread::id caller = std::this_thread::get_id();
    for_each_group_block(
        n, groups, workers,
        [&](std::int64_t g, std::int64_t b, std::int64_t begin, std::int64_t end) {
            if (at_fault.load(std::memory_order_relaxed)) return;
            // The hook is the caller's: asked from its own thread only.
            if (std::this_thread::get_id() == caller)
                check_cancel(cancel_fn, cancel_user_data, next_poll_ns);
            int* count = group_count.data() + static_cast<std::size_t>(g) * R;
            double* mass = group_mass.data() + static_cast<std::size_t>(g) * R;
            weight_tests wt;
            unsigned kb[BLOCK];
            double lanes[4] = {0.0, 0.0, 0.0, 0.0};
            std::uint64_t bad = 0;
            for (std::int64_t s = begin; s < end && !bad; s += BLOCK) {
                const int start = static_cast<int>(s);
                const int len = static_cast<int>(std::min<std::int64_t>(BLOCK, end - s));
                bad |= shifted ? fold_codes<shift_fold>(order, group_ids, cat_counts, bits, mask,
                                                        start, len, kb)
                               : fold_codes<radix_fold>(order, group_ids, cat_counts, radix, cap,
                                                        start, len, kb);
                // The tests of the magnitude bits (not finite, subnormal, beyond
                // 1e300) and the block's total in four running sums; then the
                // counts and masses of the keys.
                const double* w = weights + start;
                bad |= wt.add_block(w, len, lanes);
                for (int i = 0; i < len; ++i) {
                    ++count[kb[i]];
                    mass[kb[i]] += w[i];
                }
                if (narrow)
                    std::copy(kb, kb + len, keys16 + start);
                else
                    std::copy(kb, kb + len, keys32 + start);
            }
            block_total[static_cast<std::size_t>(b)] =
                (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            block_large[static_cast<std::size_t>(b)] = wt.above_1e300 ? 1 : 0;
            if (bad) at_fault.store(true, std::memory_order_relaxed);
        });
    if (at_fault.load()) return false;
    weight_tests wt;
    for (std::int64_t b = 0; b < blocks; ++b) {
        wt.total += block_total[static_cast<std::size_t>(b)];
        wt.above_1e300 |= block_large[static_cast<std::size_t>(b)];
    }
    for (std::int64_t g = 1; g < groups; ++g) {
        const int* gc = group_count.data() + static_cast<std::size_t>(g) * R;
        const double* gm = group_mass.data() + static_cast<std::size_t>(g) * R;
        for (std::size_t v = 0; v < R; ++v) {
            group_count[v] += gc[v];
            group_mass[v] += gm[v];
        }
    }
    std::vector<int>& count = group_count;
    const std::vector<double>& mass = group_mass;

    // Cells in key order; count becomes the cell of each key.
    std::vector<double> masses;
    int M = 0;
    for (std::int64_t v = 0; v < range; ++v)
        if (count[static_cast<std::size_t>(v)] > 0) ++M;
    t.n_per_cell.resize(static_cast<std::size_t>(M));
    masses.resize(static_cast<std::size_t>(M));
    t.cell_codes.resize(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k)
        t.cell_codes[static_cast<std::size_t>(k)].reset(code_width(cat_counts[k]),
                                                        static_cast<std::size_t>(M));
    int c = 0;
    for (std::int64_t v = 0; v < range; ++v) {
        int& slot = count[static_cast<std::size_t>(v)];
        if (slot == 0) continue;
        t.n_per_cell[static_cast<std::size_t>(c)] = slot;
        masses[static_cast<std::size_t>(c)] = mass[static_cast<std::size_t>(v)];
        std::int64_t rest = v;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const std::size_t k = static_cast<std::size_t>(*it);
            const std::int64_t r = shifted ? std::int64_t(1) << bits[k] : radix[k];
            // The missing code's digit (the field's largest) reads cat_counts[k].
            const int digit = static_cast<int>(rest % r);
            t.cell_codes[k].set(static_cast<std::size_t>(c), std::min(digit, cat_counts[k]));
            rest /= r;
        }
        slot = c++;
    }
    const int* cell_of_key = count.data();
    for_each_block(n, workers, [&](std::int64_t, std::int64_t begin, std::int64_t end) {
        if (narrow)
            for (std::int64_t i = begin; i < end; ++i)
                keys16[i] = static_cast<std::uint16_t>(cell_of_key[keys16[i]]);
        else
            for (std::int64_t i = begin; i < end; ++i)
                keys32[i] = static_cast<unsigned>(cell_of_key[keys32[i]]);
    });

    t.n_cells = M;
    t.total_weight = wt.total;
    t.cell_ratio = M > 0 ? static_cast<double>(M) / n : 1.0;
    *table = std::move(t);
    wt.report(scan, std::move(masses));
    return true;
}

}  // namespace tlm
