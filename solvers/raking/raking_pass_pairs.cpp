// Two margins in one pass, and the end of one sweep in the same pass as the
// start of the next, where the table has one array of masses (no box can
// bind) and no lists. A margin whose categories all take their plain factor
// defers them to the next margin's pass, which multiplies every mass by both
// factors. The pass before sums the totals of the two margins' slot pairs,
// from which come the first margin's totals and, given its factors, the
// second's after its update; such a pass sums the next pair's totals in turn.
// Both margins have no missing codes and codes of one byte, and their slot
// pairs fit the split partial sums. A sweep without check leaves its
// normalisation to the next one and sums that sweep's first totals in its
// last pass. On a large table each pass saved is a read and a write of every
// mass; the state this needs (raking_state: joint, deferred, carry_*) lives
// here and in the sweep's named steps only.
#include <cstdint>
#include <vector>

#include "base/cell_kernels.h"
#include "solvers/raking/raking_passes.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Whether margin k's codes are bytes whose slots fit the split partial sums.
bool byte_margin(const raking_state& s, int k) {
    return s.table.cell_codes[static_cast<std::size_t>(k)].width == 1 &&
           s.p.cat_counts[k] + 1 <= SPLIT_SLOTS;
}

// One pass with one array over byte codes: x[c] *= fa[ca[c]] (times
// fb[cb[c]] with PAIR, the product of the factors first), then the new mass
// into split partial sums of slot h1[c] (with JOINT slot h1[c] S + h2[c]),
// added to out (`slots` entries).
template <bool PAIR, bool JOINT>
void stream_scale_and_sum(const std::uint8_t* ca, const double* fa, const std::uint8_t* cb,
                          const double* fb, const std::uint8_t* h1, const std::uint8_t* h2, int S,
                          int M, int slots, double* x, double* out) {
    split_totals acc;
    acc.clear(slots);
    auto step = [&](int c, int w) {
        double a = fa[ca[c]];
        if constexpr (PAIR) a *= fb[cb[c]];
        const double v = x[c] * a;
        x[c] = v;
        int q = h1[c];
        if constexpr (JOINT) q = q * S + h2[c];
        acc.acc[SPLIT_WAYS * q + w] += v;
    };
    for_each_split_way(M, step);
    acc.add_to(out, slots);
}

const std::uint8_t* byte_codes(const raking_state& s, int k) {
    return s.table.cell_codes[static_cast<std::size_t>(k)].u8.data();
}

// From the joint totals of margins f and g (slot pairs j S + q, S = slots of
// g): r_j, the totals of f's slots, summed over q.
void joint_first_totals(const std::vector<double>& joint, int Cf, int S, double* r) {
    for (int j = 0; j <= Cf; ++j) {
        double v = 0.0;
        for (int q = 0; q < S; ++q) v += joint[static_cast<std::size_t>(j * S + q)];
        r[j] = v;
    }
}

// Whether the deferred factors and the factors a of margin f (1 where no
// plan stands) can go onto the masses in one product without guards: every
// mass is at most the joint total of its slot pair (of the masses before the
// deferred update), and no product of two factors, nor its product with that
// total, comes near the largest double.
bool pair_stays_finite(const raking_state& s, const double* a, int Cf) {
    const int Sd = s.p.cat_counts[s.deferred_margin] + 1;
    const int Sf = Cf + 1;
    for (int i = 0; i < Sd; ++i)
        for (int j = 0; j < Sf; ++j) {
            const double b = j < Cf && a[j] > 0 ? a[j] : 1.0;
            const double f = s.deferred[static_cast<std::size_t>(i)] * b;
            if (!(f <= 1e300 && f * s.joint[static_cast<std::size_t>(i * Sf + j)] <= 1e300))
                return false;
        }
    return true;
}

// How the one-array pass of a margin went.
}  // namespace

// The margin after order[idx] with which it can share one pass, or -1.
int pair_partner(const raking_state& s, bool one, std::size_t idx) {
    if (!one || !split_totals_allowed(s) || s.damping || idx + 1 >= s.order.size()) return -1;
    const int f = s.order[idx];
    const int g = s.order[idx + 1];
    if (!s.missing_cells[static_cast<std::size_t>(f)].empty() ||
        !s.missing_cells[static_cast<std::size_t>(g)].empty() || !byte_margin(s, f) ||
        !byte_margin(s, g) || (s.p.cat_counts[f] + 1) * (s.p.cat_counts[g] + 1) > SPLIT_SLOTS)
        return -1;
    return g;
}

// Applies the deferred factors alone, before something reads the masses.
void flush_deferred(raking_state& s, double* x) {
    if (s.deferred_margin < 0) return;
    multiply_by_category(s.table, s.deferred_margin, s.deferred.data(), x);
    s.deferred_margin = -1;
}

// its categories all take their plain factor (all_plain) and the pass before
// summed the totals of f and the next margin's slot pairs; else one pass that
// applies the factors deferred to it as well. The pass sums the next
// margin's totals into nr (its pair's where it has a partner), or with
// want_total the total mass into *total; with carry (no check ends the
// sweep) that last pass also sums the totals of the next sweep's first
// margin (or pair), which that sweep takes before its normalisation. The
// normalisation left to a sweep is a deferred factor of its first margin,
// which goes into that margin's factors.
pair_step apply_in_pairs(raking_state& s, std::size_t idx, int next, bool want_total,
                         bool all_plain, bool carry, const double* a, const double* O, double* x,
                         double* nr, double* total) {
    const int f = s.order[idx];
    const int C = s.p.cat_counts[f];
    const int M = s.table.n_cells;
    if (!plans_stay_finite(a, O, C)) {
        flush_deferred(s, x);
        s.joint_margin = -1;
        return pair_step::plain;
    }
    std::vector<double>& fa = s.factor_table;
    fa.assign(static_cast<std::size_t>(C) + 1, 1.0);
    for (int j = 0; j < C; ++j)
        if (a[j] > 0) fa[static_cast<std::size_t>(j)] = a[j];
    if (s.deferred_margin == f) {
        // The normalisation: every mass is at most its slot's total before
        // it (carry_rows), and the factor times that total stays finite.
        bool fits = true;
        for (std::size_t j = 0; j <= static_cast<std::size_t>(C); ++j) {
            const double v = fa[j] * s.deferred[j];
            fits = fits && v <= 1e300 && v * s.carry_rows[j] <= 1e300;
        }
        if (fits) {
            for (std::size_t j = 0; j <= static_cast<std::size_t>(C); ++j) fa[j] *= s.deferred[j];
            s.deferred_margin = -1;
        } else {
            flush_deferred(s, x);
        }
    }
    if (s.deferred_margin < 0 && s.joint_margin == f && all_plain && next >= 0) {
        // The next margin's totals after this update, from the pair's.
        const int S = s.p.cat_counts[next] + 1;
        for (int q = 0; q < S; ++q) {
            double v = 0.0;
            for (int j = 0; j <= C; ++j)
                v += fa[static_cast<std::size_t>(j)] * s.joint[static_cast<std::size_t>(j * S + q)];
            nr[q] = v;
        }
        s.deferred = fa;
        s.deferred_margin = f;
        return pair_step::deferred;
    }
    // The margin whose slots the pass sums (the next one, the next sweep's
    // first one, or this one for the total) and its partner.
    int h = f, partner = -1;
    bool carried = false;
    if (next >= 0) {
        h = next;
        partner = pair_partner(s, true, idx + 1);
    } else if (want_total && carry &&
               s.missing_cells[static_cast<std::size_t>(s.order[0])].empty()) {
        h = s.order[0];
        partner = pair_partner(s, true, 0);
        carried = true;
    }
    bool pair = s.deferred_margin >= 0;  // factors deferred from the margin before
    if (pair && (!byte_margin(s, h) || !pair_stays_finite(s, a, C))) {
        flush_deferred(s, x);
        pair = false;
    }
    s.joint_margin = -1;
    const bool joint = partner >= 0 && byte_margin(s, f);
    const int S = joint ? s.p.cat_counts[partner] + 1 : 1;
    const int Ch = s.p.cat_counts[h];
    const int slots = (Ch + 1) * S;
    std::vector<double>& out = s.joint_next;
    out.assign(static_cast<std::size_t>(slots), 0.0);
    if (pair || joint) {
        const std::uint8_t* cf = byte_codes(s, f);
        const std::uint8_t* ch = byte_codes(s, h);
        const std::uint8_t* cp = joint ? byte_codes(s, partner) : ch;
        if (pair && joint)
            stream_scale_and_sum<true, true>(byte_codes(s, s.deferred_margin), s.deferred.data(),
                                             cf, fa.data(), ch, cp, S, M, slots, x, out.data());
        else if (pair)
            stream_scale_and_sum<true, false>(byte_codes(s, s.deferred_margin), s.deferred.data(),
                                              cf, fa.data(), ch, cp, S, M, slots, x, out.data());
        else
            stream_scale_and_sum<false, true>(cf, fa.data(), cf, fa.data(), ch, cp, S, M, slots, x,
                                              out.data());
        s.deferred_margin = -1;
    } else {
        with_margin_codes(s.table, f, [&](const auto* codes) {
            with_margin_codes(s.table, h, [&](const auto* hc) {
                split_multiply_and_add(codes, fa.data(), x, hc, M, slots, out.data());
            });
        });
    }
    if (next >= 0) {
        if (joint) {
            s.joint.swap(out);
            s.joint_margin = next;
            s.joint_partner = partner;
            joint_first_totals(s.joint, Ch, S, nr);
        } else {
            for (int q = 0; q <= Ch; ++q) nr[q] = out[static_cast<std::size_t>(q)];
        }
        return pair_step::done;
    }
    if (want_total) {
        double tot = 0.0;
        for (double v : out) tot += v;
        *total = tot;
    }
    if (carried) {
        // Carried to the next sweep: the totals of its first margin.
        s.carry_margin = h;
        if (joint) {
            s.joint.swap(out);
            s.joint_margin = h;
            s.joint_partner = partner;
        } else {
            s.carry_r = out;
        }
    }
    return pair_step::done;
}

// The first pass of a sweep (or after a margin with missing codes) over a
// margin f with a partner g: the totals of their slot pairs into s.joint, f's
// totals r from them and, with total given, the total mass, after the pending
// normalisation (scale).
void joint_sums(raking_state& s, int f, int g, double* x, double* r, double* total, double scale) {
    const int Sf = s.p.cat_counts[f] + 1;
    const int S = s.p.cat_counts[g] + 1;
    s.factor_table.assign(static_cast<std::size_t>(Sf), total ? scale : 1.0);
    s.joint.assign(static_cast<std::size_t>(Sf * S), 0.0);
    const std::uint8_t* cf = byte_codes(s, f);
    stream_scale_and_sum<false, true>(cf, s.factor_table.data(), cf, s.factor_table.data(), cf,
                                      byte_codes(s, g), S, s.table.n_cells, Sf * S, x,
                                      s.joint.data());
    s.joint_margin = f;
    s.joint_partner = g;
    joint_first_totals(s.joint, Sf - 1, S, r);
    if (total) {
        double tot = 0.0;
        for (double v : s.joint) tot += v;
        *total = tot;
    }
}

bool take_carried_totals(raking_state& s, bool one, double pending, double* T) {
    const calib_problem& p = s.p;
    s.deferred_margin = -1;
    const int carried = s.carry_margin;
    s.carry_margin = -1;
    if (!(one && carried >= 0 && carried == s.order[0] && split_totals_allowed(s))) {
        s.joint_margin = -1;
        return false;
    }
    // The previous sweep's last pass summed the first margin's totals
    // before the normalisation, which waits as a deferred factor.
    const std::size_t S0 = static_cast<std::size_t>(p.cat_counts[carried]) + 1;
    std::vector<double>& rows = s.carry_rows;
    rows.assign(S0, 0.0);
    if (s.joint_margin == carried) {
        joint_first_totals(s.joint, static_cast<int>(S0) - 1, p.cat_counts[s.joint_partner] + 1,
                           rows.data());
        if (s.order.size() < 2 || s.joint_partner != s.order[1]) s.joint_margin = -1;
    } else {
        rows = s.carry_r;
    }
    s.next_r.assign(S0, 0.0);
    double sum = 0.0;
    for (std::size_t j = 0; j < S0; ++j) {
        sum += rows[j];
        s.next_r[j] = rows[j] * pending;
    }
    *T = sum * pending;
    s.next_O = s.next_r;
    s.deferred.assign(S0, pending);
    s.deferred_margin = carried;
    return true;
}

}  // namespace tlm
