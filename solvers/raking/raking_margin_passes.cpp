// The passes over one margin's codes that are not active-set scaling: the
// category totals (r of the masses, O of the unclamped masses) and the
// application of the plain factors t_j / O_j, each of which can also sum what
// the next step reads first (the next margin's totals, or the total mass).
// Every variant of a pass is one template, chosen per margin; the order in
// which a pass adds its masses fixes its sums to the last bit, so each
// variant says which order it keeps (cell order, as over the category lists,
// or split partial sums where nothing compares masses with bounds).
#include <algorithm>
#include <vector>

#include "base/cell_kernels.h"
#include "solvers/raking/raking_passes.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Category totals of one margin in one pass over the cells' codes: r_j = sum
// of x and O_j = sum of y over the cells of category j, each in increasing
// cell order (the order of the category lists, so the same sums); the
// missing code C has a slot of its own. With ONE, y is x and O is left to the
// caller; with TOTAL the pass also sums all of x, in cell order; with SCALE it
// first brings every mass to the previous sweep's normalisation (x times
// scale, y scaled as the normalisation scales it).
template <bool ONE, bool TOTAL, bool SCALE, class code_t>
void stream_category_sums(const code_t* codes, double* x, double* y, int M, double* r, double* O,
                          double* total, double scale) {
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        if constexpr (SCALE) {
            x[c] *= scale;
            if constexpr (!ONE) y[c] = scaled_mass(y[c], scale);
        }
        const int j = codes[c];
        r[j] += x[c];
        if constexpr (!ONE) O[j] += y[c];
        if constexpr (TOTAL) tot += x[c];
    }
    if constexpr (TOTAL) *total = tot;
}

// stream_category_sums without lists: r, O (not with ONE) and the total
// (with TOTAL, as the sum of the slots of r) in split partial sums.
template <bool ONE, bool TOTAL, bool SCALE, class code_t>
void stream_category_sums_split(const code_t* codes, double* x, double* y, int M, int slots,
                                double* r, double* O, double* total, double scale) {
    split_totals sr, so;
    sr.clear(slots);
    if constexpr (!ONE) so.clear(slots);
    auto step = [&](int c, int w) {
        if constexpr (SCALE) {
            x[c] *= scale;
            if constexpr (!ONE) y[c] = scaled_mass(y[c], scale);
        }
        const int j = codes[c];
        sr.acc[SPLIT_WAYS * j + w] += x[c];
        if constexpr (!ONE) so.acc[SPLIT_WAYS * j + w] += y[c];
    };
    for_each_split_way(M, step);
    sr.add_to(r, slots);
    if constexpr (!ONE) so.add_to(O, slots);
    if constexpr (TOTAL) {
        double tot = 0.0;
        for (int j = 0; j < slots; ++j) tot += r[j];
        *total = tot;
    }
}

// Marks every category j with a plan (factor a_j > 0) in which some cell
// would leave its box at the first active-set pass: a_j y_c above U_c or
// below L_c.
template <class code_t>
void stream_mark_binding(const raking_state& s, const code_t* codes, const double* y, int M,
                         const double* a, char* binds) {
    const cell_boxes& box = s.box;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        if (!(a[j] > 0) || binds[j]) continue;
        const double w = a[j] * y[c];
        if (w > box.U(c) || w < box.L(c)) binds[j] = 1;
    }
}

// The categories whose plan stands: every cell's unclamped mass takes the
// category factor, its mass the clamp; r_j becomes the new category mass
// (not with ONE, where y is x and no box binds, and nothing reads r after
// the update). Then, per AFTER, the next margin's totals into nr and nO or
// the total of x into *total.
template <bool ONE, after_update AFTER, class code_t, class next_t>
void stream_apply_factors(const raking_state& s, const code_t* codes, const next_t* next,
                          const double* a, int M, double* x, double* y, double* r, double* nr,
                          double* nO, double* total) {
    const cell_boxes& box = s.box;
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        if (a[j] > 0) {
            if constexpr (ONE) {
                x[c] = scaled_mass(x[c], a[j]);
            } else {
                y[c] = scaled_mass(y[c], a[j]);
                x[c] = std::min(std::max(y[c], box.L(c)), box.U(c));
                r[j] += x[c];
            }
        }
        if constexpr (AFTER == after_update::next_totals) {
            const int q = next[c];
            nr[q] += x[c];
            if constexpr (!ONE) nO[q] += y[c];
        }
        if constexpr (AFTER == after_update::total) tot += x[c];
    }
    if constexpr (AFTER == after_update::total) *total = tot;
}

// The planned categories of a margin in one pass without lists, with a
// factor for every slot: f[j] = a_j for the categories whose plan stands and
// 1 for the others (and the missing code), which leaves their masses as they
// are; plans_stay_finite holds. A planned cell's box does not bind, so its
// mass is its new unclamped mass; the other cells keep theirs. The totals go
// into split partial sums (base/cell_kernels.h): own[j] of the new masses of
// margin f over all its slots, and with NEXT the next margin's nr and nO.
template <bool NEXT, class code_t, class next_t>
void stream_apply_plans(const code_t* codes, const next_t* next, const double* f,
                        const char* planned, int M, int slots, int next_slots, double* x, double* y,
                        double* own, double* nr, double* nO) {
    split_totals ro, sr, so;
    ro.clear(slots);
    if constexpr (NEXT) {
        sr.clear(next_slots);
        so.clear(next_slots);
    }
    auto step = [&](int c, int w) {
        const int j = codes[c];
        const double v = y[c] * f[j];
        y[c] = v;
        const double u = planned[j] ? v : x[c];
        x[c] = u;
        ro.acc[SPLIT_WAYS * j + w] += u;
        if constexpr (NEXT) {
            const int q = next[c];
            sr.acc[SPLIT_WAYS * q + w] += u;
            so.acc[SPLIT_WAYS * q + w] += v;
        }
    };
    for_each_split_way(M, step);
    ro.add_to(own, slots);
    if constexpr (NEXT) {
        sr.add_to(nr, next_slots);
        so.add_to(nO, next_slots);
    }
}

// stream_apply_plans in increasing cell order with one accumulator per slot,
// as stream_apply_factors sums (so the same sums bit for bit): r_j of the
// planned categories, and per AFTER the next margin's nr and nO or *total.
template <after_update AFTER, class code_t, class next_t>
void stream_apply_plans_in_order(const code_t* codes, const next_t* next, const double* f,
                                 const char* planned, int M, double* x, double* y, double* r,
                                 double* nr, double* nO, double* total) {
    double tot = 0.0;
    for (int c = 0; c < M; ++c) {
        const int j = codes[c];
        const double v = y[c] * f[j];
        y[c] = v;
        if (planned[j]) {
            x[c] = v;
            r[j] += v;
        }
        if constexpr (AFTER == after_update::next_totals) {
            const int q = next[c];
            nr[q] += x[c];
            nO[q] += v;
        }
        if constexpr (AFTER == after_update::total) tot += x[c];
    }
    if constexpr (AFTER == after_update::total) *total = tot;
}

// The categories whose plan a_j > 0 stands take their factor; r_j becomes the
// new category mass (not with ONE), and per next and want_total the next
// margin's totals go into nr and nO or the total of x into *total. Without
// lists, and where no factor can overflow, in one guard-free pass with split
// totals; else stream_apply_factors with its guards, in cell order.
template <bool ONE>
void apply_factors_of(raking_state& s, int f, int next, bool want_total, const double* a,
                      const double* O, double* x, double* y, double* r, double* nr, double* nO,
                      double* total) {
    const int M = s.table.n_cells;
    const int C = s.p.cat_counts[f];
    const int slots = C + 1;
    const int next_slots = next >= 0 ? s.p.cat_counts[next] + 1 : 0;
    if (!s.lists.empty() || !plans_stay_finite(a, O, C)) {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            if (next >= 0) {
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    stream_apply_factors<ONE, after_update::next_totals>(s, codes, nc, a, M, x, y,
                                                                         r, nr, nO, total);
                });
            } else if (want_total) {
                stream_apply_factors<ONE, after_update::total>(s, codes, codes, a, M, x, y, r, nr,
                                                               nO, total);
            } else {
                stream_apply_factors<ONE, after_update::nothing>(s, codes, codes, a, M, x, y, r, nr,
                                                                 nO, total);
            }
        });
        return;
    }
    std::vector<double>& factor = s.factor_table;
    std::vector<double>& own = s.own_totals;
    factor.assign(static_cast<std::size_t>(slots), 1.0);
    for (int j = 0; j < C; ++j)
        if (a[j] > 0) factor[static_cast<std::size_t>(j)] = a[j];
    own.assign(static_cast<std::size_t>(slots), 0.0);
    s.planned.assign(static_cast<std::size_t>(slots), 0);
    for (int j = 0; j < C; ++j) s.planned[static_cast<std::size_t>(j)] = a[j] > 0;
    const double* fa = factor.data();
    const char* planned = s.planned.data();
    const bool split =
        ONE || (split_totals_allowed(s) && slots <= SPLIT_SLOTS && next_slots <= SPLIT_SLOTS);
    with_margin_codes(s.table, f, [&](const auto* codes) {
        if (ONE) {
            // One array: x is y, and the pass is the kit's multiply with the
            // totals of the next margin, or of this one for the total.
            if (next >= 0)
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    split_multiply_and_add(codes, fa, x, nc, M, next_slots, nr);
                });
            else
                split_multiply_and_add(codes, fa, x, codes, M, slots, own.data());
        } else if (split) {
            if (next >= 0)
                with_margin_codes(s.table, next, [&](const auto* nc) {
                    stream_apply_plans<true>(codes, nc, fa, planned, M, slots, next_slots, x, y,
                                             own.data(), nr, nO);
                });
            else
                stream_apply_plans<false>(codes, codes, fa, planned, M, slots, 0, x, y, own.data(),
                                          nr, nO);
            for (int j = 0; j < C; ++j)
                if (a[j] > 0) r[j] += own[static_cast<std::size_t>(j)];
        } else if (next >= 0) {
            with_margin_codes(s.table, next, [&](const auto* nc) {
                stream_apply_plans_in_order<after_update::next_totals>(codes, nc, fa, planned, M, x,
                                                                       y, r, nr, nO, total);
            });
        } else if (want_total) {
            stream_apply_plans_in_order<after_update::total>(codes, codes, fa, planned, M, x, y, r,
                                                             nr, nO, total);
        } else {
            stream_apply_plans_in_order<after_update::nothing>(codes, codes, fa, planned, M, x, y,
                                                               r, nr, nO, total);
        }
    });
    if (split && next < 0 && want_total) {
        double tot = 0.0;
        for (int j = 0; j < slots; ++j) tot += own[static_cast<std::size_t>(j)];
        *total = tot;
    }
}

}  // namespace

// True when no plain factor a_j can take a mass out of the range of doubles:
// the masses are non-negative, so each unclamped mass is at most its
// category's total O_j as summed, and a_j O_j stays far below the largest
// double. Then a_j y_c is what scaled_mass gives, and the guard can go.
bool plans_stay_finite(const double* a, const double* O, int C) {
    for (int j = 0; j < C; ++j)
        if (a[j] > 0 && !(a[j] * O[j] <= 1e300)) return false;
    return true;
}

void mark_binding(const raking_state& s, int f, const double* y, const double* a, char* binds) {
    with_margin_codes(s.table, f, [&](const auto* codes) {
        stream_mark_binding(s, codes, y, s.table.n_cells, a, binds);
    });
}

void apply_factors(raking_state& s, int f, bool one, int next, bool want_total, const double* a,
                   const double* O, double* x, double* y, double* r, double* nr, double* nO,
                   double* total) {
    if (one)
        apply_factors_of<true>(s, f, next, want_total, a, O, x, y, r, nr, nO, total);
    else
        apply_factors_of<false>(s, f, next, want_total, a, O, x, y, r, nr, nO, total);
}

// Category totals r and O of margin f (O = r with one array); with total
// given, the sum of all masses in the same pass, which then first applies a
// pending normalisation (scale != 1).
void category_sums(const raking_state& s, int f, bool one, double* x, double* y,
                   std::vector<double>& r, std::vector<double>& O, double* total, double scale) {
    const int M = s.table.n_cells;
    const int slots = static_cast<int>(r.size());
    double* R = r.data();
    double* Q = O.data();
    const bool scaled = total && scale != 1.0;
    if (split_totals_allowed(s) && slots <= SPLIT_SLOTS) {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            if (one && scaled)
                stream_category_sums_split<true, true, true>(codes, x, y, M, slots, R, Q, total,
                                                             scale);
            else if (one && total)
                stream_category_sums_split<true, true, false>(codes, x, y, M, slots, R, Q, total,
                                                              scale);
            else if (one)
                stream_category_sums_split<true, false, false>(codes, x, y, M, slots, R, Q, total,
                                                               scale);
            else if (scaled)
                stream_category_sums_split<false, true, true>(codes, x, y, M, slots, R, Q, total,
                                                              scale);
            else if (total)
                stream_category_sums_split<false, true, false>(codes, x, y, M, slots, R, Q, total,
                                                               scale);
            else
                stream_category_sums_split<false, false, false>(codes, x, y, M, slots, R, Q, total,
                                                                scale);
        });
        if (one) O = r;
        return;
    }
    with_margin_codes(s.table, f, [&](const auto* codes) {
        if (one && scaled)
            stream_category_sums<true, true, true>(codes, x, y, M, R, Q, total, scale);
        else if (one && total)
            stream_category_sums<true, true, false>(codes, x, y, M, R, Q, total, scale);
        else if (one)
            stream_category_sums<true, false, false>(codes, x, y, M, R, Q, total, scale);
        else if (scaled)
            stream_category_sums<false, true, true>(codes, x, y, M, R, Q, total, scale);
        else if (total)
            stream_category_sums<false, true, false>(codes, x, y, M, R, Q, total, scale);
        else
            stream_category_sums<false, false, false>(codes, x, y, M, R, Q, total, scale);
    });
    if (one) O = r;
}

}  // namespace tlm
