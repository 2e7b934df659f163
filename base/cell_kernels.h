// Streaming kernels over one margin's typed codes whose category totals are
// kept in split partial sums: category j's total over the cells c with the
// same c mod SPLIT_WAYS is summed apart, in increasing cell order, and the
// SPLIT_WAYS partial sums are added at the end. Consecutive cells of one
// category then add to different accumulators, so that an addition does not
// wait for the one before it (with a few categories most consecutive cells
// share one). The totals equal the in-order sums up to rounding, not bit for
// bit; for a given table they are the same on every run.
//
// With more than SPLIT_SLOTS slots (codes wider than one byte) the sums run
// in increasing cell order in one accumulator per slot, as add_category_totals
// does. The table-level forms are declared in base/cell_table.h.
#pragma once

#include <algorithm>

namespace tlm {

// Partial sums per category.
constexpr int SPLIT_WAYS = 4;
// Most slots (categories and the missing code) kept in split partial sums.
constexpr int SPLIT_SLOTS = 256;

// The partial sums of one histogram of up to SPLIT_SLOTS slots: the
// accumulator of slot j and way w is acc[SPLIT_WAYS * j + w].
struct split_totals {
    double acc[SPLIT_WAYS * SPLIT_SLOTS];  // partial sums, slot by slot

    // Clears the first `slots` slots.
    void clear(int slots) { std::fill(acc, acc + SPLIT_WAYS * slots, 0.0); }
    // Adds cell c's value v to slot j.
    void add(int c, int j, double v) { acc[SPLIT_WAYS * j + (c & (SPLIT_WAYS - 1))] += v; }
    // Total of slot j: the partial sums added pairwise.
    double total(int j) const {
        const double* a = acc + SPLIT_WAYS * j;
        return (a[0] + a[1]) + (a[2] + a[3]);
    }
    // r[j] += total of slot j for the first `slots` slots.
    void add_to(double* r, int slots) const {
        for (int j = 0; j < slots; ++j) r[j] += total(j);
    }
};
static_assert(SPLIT_WAYS == 4, "split_totals::total adds four partial sums");

// Calls step(c, w) for the cells c = 0 .. M-1 in increasing order, with w =
// c mod SPLIT_WAYS the way cell c adds to; unrolled so that w is a constant
// in each call of the body.
template <class F>
inline void for_each_split_way(int M, F&& step) {
    int c = 0;
    for (; c + SPLIT_WAYS <= M; c += SPLIT_WAYS) {
        step(c, 0);
        step(c + 1, 1);
        step(c + 2, 2);
        step(c + 3, 3);
    }
    for (; c < M; ++c) step(c, c & (SPLIT_WAYS - 1));
}

// r[codes[c]] += x[c] over the M cells; r has `slots` entries.
template <class code_t>
void split_category_totals(const code_t* codes, const double* x, int M, int slots, double* r) {
    if (slots > SPLIT_SLOTS) {
        for (int c = 0; c < M; ++c) r[codes[c]] += x[c];
        return;
    }
    split_totals s;
    s.clear(slots);
    for_each_split_way(M, [&](int c, int w) { s.acc[SPLIT_WAYS * codes[c] + w] += x[c]; });
    s.add_to(r, slots);
}

// x[c] *= a[codes[c]], then r[next[c]] += x[c], over the M cells; r has
// `slots` entries (the slots of the next margin).
template <class code_t, class next_t>
void split_multiply_and_add(const code_t* codes, const double* a, double* x, const next_t* next,
                            int M, int slots, double* r) {
    if (slots > SPLIT_SLOTS) {
        for (int c = 0; c < M; ++c) {
            x[c] *= a[codes[c]];
            r[next[c]] += x[c];
        }
        return;
    }
    split_totals s;
    s.clear(slots);
    int c = 0;
    for (; c + SPLIT_WAYS <= M; c += SPLIT_WAYS) {
        const double v0 = x[c] * a[codes[c]];
        const double v1 = x[c + 1] * a[codes[c + 1]];
        const double v2 = x[c + 2] * a[codes[c + 2]];
        const double v3 = x[c + 3] * a[codes[c + 3]];
        x[c] = v0;
        x[c + 1] = v1;
        x[c + 2] = v2;
        x[c + 3] = v3;
        s.acc[SPLIT_WAYS * next[c] + 0] += v0;
        s.acc[SPLIT_WAYS * next[c + 1] + 1] += v1;
        s.acc[SPLIT_WAYS * next[c + 2] + 2] += v2;
        s.acc[SPLIT_WAYS * next[c + 3] + 3] += v3;
    }
    for (; c < M; ++c) {
        x[c] *= a[codes[c]];
        s.add(c, next[c], x[c]);
    }
    s.add_to(r, slots);
}

}  // namespace tlm
