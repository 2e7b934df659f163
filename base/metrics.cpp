// Margin totals, shares among the valid observations, the metric record and
// the stopping-rule predicate.
#include "base/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/cell_kernels.h"

namespace tlm {

// Sums cell masses or observation weights into one flat array of margin totals and derives the
// error measures from it. margin_offsets fixes the layout, then margin_totals, margin_totals_split
// or weight_totals fills the array, and metrics_from_totals or max_share_error reads it, taking
// valid_total as the denominator of the shares. cell_metrics and weight_metrics chain these steps.
// The stopping functions stand apart: they judge one scalar per call, and stopping_rule_met
// carries the preceding value between calls through its prev argument.
std::vector<int> margin_offsets(int K, const int* cat_counts) {
    std::vector<int> off(static_cast<std::size_t>(K) + 1, 0);
    for (int k = 0; k < K; ++k)
        off[static_cast<std::size_t>(k) + 1] = off[static_cast<std::size_t>(k)] + cat_counts[k];
    return off;
}

void margin_totals(const calib_problem& problem, const cell_table& table, const double* X,
                   const std::vector<int>& offsets, std::vector<double>& totals) {
    const std::size_t cats = static_cast<std::size_t>(offsets.back());
    const int K = problem.K;
    // With category counts 3 and 2 the offsets are 0, 3, 5: the categories take entries 0 to 4,
    // and entries 5 and 6 hold the missing mass of margins 0 and 1. valid_total finds a margin's
    // missing mass by this same layout.
    totals.assign(cats + static_cast<std::size_t>(K), 0.0);
    double* T = totals.data();
    // Blocks of cells: first the slot of every cell of the block in every
    // margin (its category's column, or the margin's missing slot after all
    // columns), then four margins at a time over the block, so that the
    // additions of one cell to four independent totals overlap. Each total
    // still sums its cells in increasing order.
    constexpr int BLOCK = 1024;
    std::vector<int> slot(static_cast<std::size_t>(K) * BLOCK);
    for (int c0 = 0; c0 < table.n_cells; c0 += BLOCK) {
        const int m = std::min(BLOCK, table.n_cells - c0);
        const double* x = X + c0;
        for (int k = 0; k < K; ++k) {
            const int C = problem.cat_counts[k];
            const int first = offsets[static_cast<std::size_t>(k)];
            const int miss = static_cast<int>(cats) + k;
            int* q = slot.data() + static_cast<std::size_t>(k) * BLOCK;
            with_margin_codes(table, k, [&](const auto* codes) {
                for (int i = 0; i < m; ++i) {
                    const int j = codes[c0 + i];
                    // A negative code or one at or beyond C goes to the missing slot rather than
                    // being skipped, so a margin's categories and its missing slot together
                    // account for the mass of every cell.
                    q[i] = j >= 0 && j < C ? first + j : miss;
                }
            });
        }
        int k = 0;
        for (; k + 4 <= K; k += 4) {
            const int* q0 = slot.data() + static_cast<std::size_t>(k) * BLOCK;
            const int* q1 = q0 + BLOCK;
            const int* q2 = q1 + BLOCK;
            const int* q3 = q2 + BLOCK;
            for (int i = 0; i < m; ++i) {
                const double v = x[i];
                T[q0[i]] += v;
                T[q1[i]] += v;
                T[q2[i]] += v;
                T[q3[i]] += v;
            }
        }
        // The margins left over after the groups of four, one at a time: with K = 6, margins 0 to
        // 3 go together, then 4 and 5 alone.
        for (; k < K; ++k) {
            const int* q = slot.data() + static_cast<std::size_t>(k) * BLOCK;
            for (int i = 0; i < m; ++i) T[q[i]] += x[i];
        }
    }
}

// Fills the same layout as margin_totals, but through SPLIT_WAYS partial sums per slot, so the
// last bits of a total can differ between the two. Codes index the partial sums directly here,
// without the range test of margin_totals: each stored code must already lie in 0 ..
// cat_counts[k], where cat_counts[k] itself is the missing slot.
void margin_totals_split(const calib_problem& problem, const cell_table& table, const double* X,
                         const std::vector<int>& offsets, std::vector<double>& totals) {
    const int K = problem.K;
    const std::size_t cats = static_cast<std::size_t>(offsets.back());
    totals.assign(cats + static_cast<std::size_t>(K), 0.0);
    // Margins in groups: two margins of one-byte codes whose slot pairs fit
    // the split sums share one histogram of their slot pairs (half the
    // additions; each margin's totals are then that histogram's sums over
    // the other margin's slots), the others have one of their own. Blocks of
    // cells stay in cache while every group's codes pass over them.
    struct group {
        int a = 0, b = -1;        // margins; b = -1 for one alone
        int Sb = 1;               // slots of margin b (1 alone)
        std::size_t first = 0;    // first partial sum in part
    };
    const auto slots_of = [&](int k) { return problem.cat_counts[k] + 1; };
    const auto byte_codes = [&](int k) {
        return table.cell_codes[static_cast<std::size_t>(k)].width == 1 &&
               slots_of(k) <= SPLIT_SLOTS;
    };
    std::vector<group> groups;
    std::size_t parts = 0;
    for (int k = 0; k < K; ++k) {
        group g;
        g.a = k;
        g.first = parts;
        // Only neighbouring margins are paired, and the extra ++k steps over the partner, so each
        // margin belongs to exactly one group. A margin that cannot pair stays alone, and the next
        // one may still open a pair.
        if (k + 1 < K && byte_codes(k) && byte_codes(k + 1) &&
            slots_of(k) * slots_of(k + 1) <= SPLIT_SLOTS) {
            g.b = k + 1;
            g.Sb = slots_of(k + 1);
            ++k;
        }
        // Each slot pair owns SPLIT_WAYS adjacent doubles. Margins of 3 and 4 slots take 4 x 12 =
        // 48 of them, and the pair (2, 1) starts at 4 x (2 x 4 + 1) = 36 within the group.
        parts += SPLIT_WAYS * static_cast<std::size_t>(slots_of(g.a) * g.Sb);
        groups.push_back(g);
    }
    std::vector<double> part(parts, 0.0);
    constexpr int BLOCK = 2048;  // a multiple of SPLIT_WAYS: cell c0 + i is in way i mod 4
    for (int c0 = 0; c0 < table.n_cells; c0 += BLOCK) {
        const int m = std::min(BLOCK, table.n_cells - c0);
        const double* x = X + c0;
        for (const group& g : groups) {
            double* acc = part.data() + g.first;
            if (g.b >= 0) {
                const std::uint8_t* ca =
                    table.cell_codes[static_cast<std::size_t>(g.a)].u8.data() + c0;
                const std::uint8_t* cb =
                    table.cell_codes[static_cast<std::size_t>(g.b)].u8.data() + c0;
                const int S = g.Sb;
                int i = 0;
                // The four cells of a step write to four different ways, so even when they all
                // fall in the same slot pair none of the additions waits for another.
                for (; i + SPLIT_WAYS <= m; i += SPLIT_WAYS) {
                    acc[SPLIT_WAYS * (ca[i] * S + cb[i]) + 0] += x[i];
                    acc[SPLIT_WAYS * (ca[i + 1] * S + cb[i + 1]) + 1] += x[i + 1];
                    acc[SPLIT_WAYS * (ca[i + 2] * S + cb[i + 2]) + 2] += x[i + 2];
                    acc[SPLIT_WAYS * (ca[i + 3] * S + cb[i + 3]) + 3] += x[i + 3];
                }
                // The leftover cells continue in the way their position calls for: with m = 6,
                // cells 4 and 5 go to ways 0 and 1. Only the last block can have leftovers, since
                // a full block is a multiple of SPLIT_WAYS.
                for (; i < m; ++i)
                    acc[SPLIT_WAYS * (ca[i] * S + cb[i]) + (i & (SPLIT_WAYS - 1))] += x[i];
                continue;
            }
            with_margin_codes(table, g.a, [&](const auto* all_codes) {
                const auto* codes = all_codes + c0;
                int i = 0;
                for (; i + SPLIT_WAYS <= m; i += SPLIT_WAYS) {
                    acc[SPLIT_WAYS * codes[i] + 0] += x[i];
                    acc[SPLIT_WAYS * codes[i + 1] + 1] += x[i + 1];
                    acc[SPLIT_WAYS * codes[i + 2] + 2] += x[i + 2];
                    acc[SPLIT_WAYS * codes[i + 3] + 3] += x[i + 3];
                }
                for (; i < m; ++i) acc[SPLIT_WAYS * codes[i] + (i & (SPLIT_WAYS - 1))] += x[i];
            });
        }
    }
    // The entry of slot j of margin k: its category's column, or the
    // margin's missing slot after all columns.
    const auto entry = [&](int k, int j) {
        return j < problem.cat_counts[k]
                   ? static_cast<std::size_t>(offsets[static_cast<std::size_t>(k)] + j)
                   : cats + static_cast<std::size_t>(k);
    };
    for (const group& g : groups) {
        const double* acc = part.data() + g.first;
        const int Sa = slots_of(g.a);
        for (int j = 0; j < Sa; ++j)
            for (int q = 0; q < g.Sb; ++q) {
                const double* w = acc + SPLIT_WAYS * (j * g.Sb + q);
                const double v = (w[0] + w[1]) + (w[2] + w[3]);
                // Summed over q this gives margin a's total of slot j, and summed over j margin
                // b's total of slot q. For a margin alone q is only 0, and v is already its whole
                // total.
                totals[entry(g.a, j)] += v;
                if (g.b >= 0) totals[entry(g.b, q)] += v;
            }
    }
}

// Sums in two interleaved halves: five weights give (w0 + w2 + w4) + (w1 + w3). weight_totals
// splits and joins in the same way, and the two must change together, or a category holding every
// observation would no longer equal the total to the last bit. No weights give 0.
double weight_total(const double* w, int n) {
    double even = 0.0, odd = 0.0;
    int i = 0;
    for (; i + 2 <= n; i += 2) {
        even += w[i];
        odd += w[i + 1];
    }
    if (i < n) even += w[i];
    return even + odd;
}

void weight_totals(const calib_problem& problem, const double* w, const std::vector<int>& offsets,
                   std::vector<double>& totals) {
    const std::size_t cats = static_cast<std::size_t>(offsets.back());
    totals.assign(cats + static_cast<std::size_t>(problem.K), 0.0);
    std::vector<double> even, odd;
    for (int k = 0; k < problem.K; ++k) {
        // Categories, then one slot for the missing code. Even and odd
        // observations go to separate partial sums, so that successive
        // observations of one category do not wait on each other's additions,
        // in the order weight_total sums: a category holding every
        // observation has exactly the total.
        const unsigned C = static_cast<unsigned>(problem.cat_counts[k]);
        const int* codes = problem.group_ids[k];
        even.assign(static_cast<std::size_t>(C) + 1, 0.0);
        odd.assign(static_cast<std::size_t>(C) + 1, 0.0);
        const int rows = row_count(problem);
        int i = 0;
        for (; i + 2 <= rows; i += 2) {
            // Cast to unsigned, a negative code becomes a very large number, so the single
            // comparison with C sends both negative and too large codes to the last slot.
            const unsigned j0 = static_cast<unsigned>(codes[i]),
                           j1 = static_cast<unsigned>(codes[i + 1]);
            even[j0 < C ? j0 : C] += w[i];
            odd[j1 < C ? j1 : C] += w[i + 1];
        }
        if (i < rows) {
            const unsigned j0 = static_cast<unsigned>(codes[i]);
            even[j0 < C ? j0 : C] += w[i];
        }
        double* T = totals.data() + offsets[static_cast<std::size_t>(k)];
        for (unsigned j = 0; j < C; ++j) T[j] = even[j] + odd[j];
        totals[cats + static_cast<std::size_t>(k)] = even[C] + odd[C];
    }
}

double valid_total(const calib_problem& problem, const std::vector<int>& offsets,
                   const std::vector<double>& totals, int k, double W) {
    const std::size_t slot = static_cast<std::size_t>(offsets.back()) + static_cast<std::size_t>(k);
    // Without missing mass the valid mass is W itself, which spares a second summation and its
    // roundings; totals that carry no missing slots are treated alike. W must therefore be the
    // total of the same masses. With categories 30 and 50, 20 missing and W = 100, the sum below
    // gives V = 80.
    if (totals.size() <= slot || totals[slot] == 0.0) return W;
    const double* T = totals.data() + offsets[static_cast<std::size_t>(k)];
    double V = 0.0;
    for (int j = 0; j < problem.cat_counts[k]; ++j) V += T[j];
    return V;
}

namespace {

// Share of a category total among the margin's valid mass V. A margin whose
// valid observations carry no mass has share 0 in every category.
double share_of(double T, double V) { return V == 0.0 ? 0.0 : T / V; }

}  // namespace

metric_record metrics_from_totals(const calib_problem& problem, const std::vector<int>& offsets,
                                  const std::vector<double>& totals, double W) {
    metric_record m{};
    const int K = problem.K;
    double err_sum = 0.0;
    for (int k = 0; k < K; ++k) {
        const int C = problem.cat_counts[k];
        const double* t = problem.targets[k];
        const double* T = totals.data() + offsets[static_cast<std::size_t>(k)];
        const double V = valid_total(problem, offsets, totals, k, W);
        double margin_max = 0.0;
        double kl_k = 0.0;
        for (int j = 0; j < C; ++j) {
            const double share = share_of(T[j], V);
            const double e = std::fabs(share - t[j]);
            raise_max(m[metric::max_err], e);
            raise_max(margin_max, e);
            // A category with target 0 adds nothing. The small constant keeps the logarithm finite
            // for an empty category: target 0.5 with share 0 contributes about 11.2 instead of
            // infinity.
            if (t[j] > 0) kl_k += t[j] * std::log((t[j] + 1e-10) / (share + 1e-10));
            const double E = V * t[j];
            // A tiny expected total is left out so that it is not divided by. E != E holds only
            // for NaN, which is let through on purpose of the test, so that a NaN total shows up
            // in chi2 instead of vanishing.
            if (E > 1e-10 || E != E) m[metric::chi2] += (T[j] - E) * (T[j] - E) / E;
            raise_max(m[metric::grake_norm], std::fabs(T[j] - E) / (std::fabs(E) + 1.0));
        }
        err_sum += margin_max;
        raise_max(m[metric::kl], kl_k);
        m[metric::marginal_kl] += kl_k;
    }
    if (K > 0) m[metric::mean_err] = err_sum / K;
    return m;
}

// Takes the same share differences as metrics_from_totals does for max_err, through the same
// valid_total and share_of, but skips the logarithms and the other measures.
double max_share_error(const calib_problem& problem, const std::vector<int>& offsets,
                       const std::vector<double>& totals, double W) {
    double err = 0.0;
    for (int k = 0; k < problem.K; ++k) {
        const double* t = problem.targets[k];
        const double* T = totals.data() + offsets[static_cast<std::size_t>(k)];
        const double V = valid_total(problem, offsets, totals, k, W);
        for (int j = 0; j < problem.cat_counts[k]; ++j)
            raise_max(err, std::fabs(share_of(T[j], V) - t[j]));
    }
    return err;
}

// split only chooses which summation fills the totals. Since the two can round differently,
// records that are to match bit for bit need the same choice.
metric_record cell_metrics(const calib_problem& problem, const cell_table& table, const double* X,
                           double W, bool split) {
    const std::vector<int> offsets = margin_offsets(problem.K, problem.cat_counts);
    std::vector<double> totals;
    if (split)
        margin_totals_split(problem, table, X, offsets, totals);
    else
        margin_totals(problem, table, X, offsets, totals);
    return metrics_from_totals(problem, offsets, totals, W);
}

metric_record weight_metrics(const calib_problem& problem, const double* w, double W) {
    const std::vector<int> offsets = margin_offsets(problem.K, problem.cat_counts);
    std::vector<double> totals;
    weight_totals(problem, w, offsets, totals);
    return metrics_from_totals(problem, offsets, totals, W);
}

// Takes W from weight_total, whose order of summation matches that of weight_totals.
metric_record weight_metrics(const calib_problem& problem, const double* w) {
    return weight_metrics(problem, w, weight_total(w, row_count(problem)));
}

stopping_settings stopping_settings_of(const calib_problem& problem) {
    stopping_settings s;
    s.tol_abs = problem.tol_abs;
    s.pct_tol = problem.pct_tol;
    s.absolute_tol = problem.absolute_tol;
    s.rule = problem.rule;
    s.stop_when = problem.stop_when;
    return s;
}

// The level of v below which stopping_rule_met passes whatever the previous value was. With
// absolute_tol 1e-6, pct_tol 0.01 and the threshold rule, requiring all tests gives 1e-6 and
// requiring any one gives 0.01. The improvement rule contributes only its 1e-15 cutoff, and the
// plateau rule, which always needs a previous value, contributes 0.
double value_only_threshold(const stopping_settings& s) {
    const double A = s.absolute_tol;
    const double P = s.pct_tol;
    const double rule_value = s.rule == rule::threshold     ? P
                              : s.rule == rule::improvement ? 1e-15
                                                            : 0.0;
    if (A <= 0 && P <= 0) return s.tol_abs;
    if (P <= 0) return A;
    if (A <= 0) return rule_value;
    return s.stop_when == stop_when::all ? std::min(A, rule_value) : std::max(A, rule_value);
}

bool rule_test_passes(double v, double prev, int rule, double pct_tol) {
    switch (rule) {
        case rule::threshold: return v < pct_tol;
        case rule::improvement:
            if (v <= 1e-15) return true;
            // The change counts in either direction: from 0.100 to 0.099 or to 0.101 is 1 percent,
            // and both pass at pct_tol 0.02. An infinite or NaN prev fails, so a first call seeded
            // with infinity cannot pass on history, and the 1e-15 bound keeps the division away
            // from zero.
            return std::isfinite(prev) && prev > 1e-15 && std::fabs(v - prev) / prev < pct_tol;
        case rule::plateau:
            // Passes when v has not dropped by more than the fraction pct_tol: with prev 0.100 and
            // pct_tol 0.02 the bound is 0.098, so 0.099 passes, 0.097 does not, and any increase
            // passes. The middle condition stops a positive v from passing against a prev of 0,
            // where the bound would be 0.
            return std::isfinite(prev) && (prev > 0 || v <= 0) && v >= (1.0 - pct_tol) * prev;
        default: return false;
    }
}

bool stopping_rule_met(double v, double* prev, const stopping_settings& s) {
    const double a = s.absolute_tol;
    const double p = s.pct_tol;
    const bool A = a > 0 && v < a;
    // A NaN v switches the rule off and fails the plain comparisons too, so it never counts as
    // converged.
    const bool rule_on = p > 0 && std::isfinite(v);
    const bool R = rule_on && rule_test_passes(v, *prev, s.rule, p);
    bool converged;
    if (a > 0 && p > 0)
        converged = s.stop_when == stop_when::all ? (A && R) : (A || R);
    else if (a > 0)
        converged = A;
    else if (p > 0)
        converged = R;
    else
        converged = v < s.tol_abs;
    // Stored after the test, which needs the old value, and even when the absolute test alone
    // decided. A non-finite v leaves the last finite value in place. Call this once per new value:
    // a repeated call would compare v with itself, which the improvement and plateau rules accept.
    if (rule_on) *prev = v;
    return converged;
}

// With both tolerances set pct_tol is reported, so 1e-6 and 0.01 give 0.01. With both at zero it
// is tol_abs, the bound stopping_rule_met then uses.
double reported_tolerance(const stopping_settings& s) {
    if (s.absolute_tol > 0 && s.pct_tol == 0) return s.absolute_tol;
    if (s.pct_tol > 0) return s.pct_tol;
    return s.tol_abs;
}

}  // namespace tlm
