// One raking sweep on the cell masses: for each margin in turn the IPF step
// (its category totals, the factor that brings every category to its target,
// those factors applied to the cells), then the normalisation of the masses
// to total n and, at checks, the metric vector. Around that step: the
// damping exponent, the exact projection of the cells missing in a margin,
// and the cell boxes, under which a category takes its plain factor t / O
// only where no cell leaves its box and is otherwise scaled by the active
// set. The sweep plans every margin's step here; the passes that carry it out
// are in the files named in raking_passes.h.
//
// A pass over a large table reads and writes every mass, so the steps share
// passes where they can, each named below: a margin's last pass also sums
// the next margin's totals (or after the last margin the total mass); with
// one array and no lists two margins share a pass (their factors deferred),
// and a sweep without check leaves its normalisation to the next one, whose
// first totals its last pass sums. With lists every category sums and
// scales its cells in increasing cell order; without, the streaming totals
// are split partial sums (equal up to rounding) where no box can bind, and
// the plain factors go in one pass without guards where no product can
// overflow.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/cancel.h"
#include "base/error_tie.h"
#include "solvers/raking/raking_passes.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

double sum_of(const double* x, int M) {
    double s = 0.0;
    for (int c = 0; c < M; ++c) s += x[c];
    return s;
}

// Largest |r_j / T - target_j| over the categories of one margin.
double margin_error(const double* r, const double* targets, int C, double T) {
    double g = 0.0;
    for (int j = 0; j < C; ++j) raise_max(g, std::fabs(r[j] / T - targets[j]));
    return g;
}

// Weight of the cells valid in a margin: the sum of its category masses.
double category_sum(const double* r, int C) {
    double V = 0.0;
    for (int j = 0; j < C; ++j) V += r[j];
    return V;
}

// The mass a margin with missing codes shares out among its categories.
// The exact projection onto the margin's constraints multiplies category j
// by kappa t_j / r_j, with kappa = prod_j (r_j / t_j)^t_j over t_j > 0, and
// leaves the missing cells unchanged; rescaled so that the total mass stays
// where it was (the boxes are in units of that total), category j receives
// t_j times kappa (V + M) / (kappa + M), with V the valid and M the missing
// mass, and the missing cells the factor (V + M) / (kappa + M).
double missing_target_scale(const raking_state& s, std::size_t k, const double* r,
                            const double* targets, int C, const double* x) {
    double M = 0.0;
    for (int c : s.missing_cells[k]) M += x[c];
    double V = 0.0, log_kappa = 0.0, weight = 0.0;
    for (int j = 0; j < C; ++j) {
        V += r[j];
        if (targets[j] > 0 && r[j] > 0) {
            log_kappa += targets[j] * (std::log(r[j]) - std::log(targets[j]));
            weight += targets[j];
        }
    }
    if (!(weight > 0)) return V + M;
    // Targets near the smallest double give a kappa beyond the range of
    // doubles: the share of the missing cells then tends to its limit.
    const double kappa = std::exp(log_kappa / weight);
    if (!(kappa > 0)) return 0.0;
    if (std::isinf(kappa)) return V + M;
    return (V + M) * kappa / (kappa + M);
}

// One margin's IPF step as the sweep plans it.
struct margin_step {
    std::size_t idx = 0;    // position in the sweep's order
    int f = 0;              // the margin
    std::size_t fi = 0;     // the same as an index
    int C = 0;              // its categories
    std::size_t slots = 0;  // C + 1: the categories and the missing code
    const double* targets = nullptr;
    bool has_missing = false;     // some cell's code in the margin is missing
    double exponent = 1.0;        // damping exponent of the factors
    int planned = 0;              // categories planned to take the plain factor t / O
    int bound = 0;                // of those, the ones moved to the active-set scaling
    bool want_cells = false;      // some category works on its cells, not in one pass
    bool stream_bounded = false;  // the active-set scaling streams over the codes (no lists)
    bool stream_all = false;      // ... and takes the planned categories as well
    bool any_bounded = false;     // some category is scaled by those streaming passes
    int next = -1;                // margin whose totals the last pass sums, or -1
    bool want_total = false;      // the last pass sums the total mass instead
};

// One sweep's pass over the margins: the masses x and y, and what one
// margin's step leaves for the next (their totals, the total mass).
struct sweep_pass {
    sweep_pass(raking_state& state, double* x_, double* y_, bool check_)
        : s(state),
          p(state.p),
          x(x_),
          y(y_),
          one(x_ == y_),
          check(check_),
          pending(state.pending_scale) {
        s.pending_scale = 1.0;
        s.sweep_error = 0.0;
    }

    raking_state& s;
    const calib_problem& p;
    double* x;
    double* y;
    const bool one;             // one array: no box can bind, the masses are their unclamped values
    const bool check;           // the sweep ends at a check: normalised, with its metrics
    const double pending;       // the normalisation the previous sweep left to this one
    double T = 0.0;             // the mass before the sweep
    bool totals_ready = false;  // r and O of the margin were summed in the previous pass
    double total = 0.0;         // the mass after the last margin
    bool total_ready = false;   // total was summed in the last margin's update pass

    // Margins by decreasing greedy error, when the sweep is greedy.
    void order_margins() {
        if (!s.greedy) return;
        std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
            return s.greedy_error[static_cast<std::size_t>(a)] >
                   s.greedy_error[static_cast<std::size_t>(b)];
        });
    }

    // Fused with the previous sweep: its last pass may have summed this
    // sweep's first totals, before the normalisation it left to this one.
    void take_previous_pass() {
        totals_ready = take_carried_totals(s, one, pending, &T);
        s.near_margin = -1;
    }

    // The step of the margin at position idx of the order, before its planning.
    margin_step margin(std::size_t idx) const {
        margin_step m;
        m.idx = idx;
        m.f = s.order[idx];
        m.fi = static_cast<std::size_t>(m.f);
        m.C = p.cat_counts[m.f];
        m.slots = static_cast<std::size_t>(m.C) + 1;
        m.targets = p.targets[m.f];
        m.has_missing = !s.missing_cells[m.fi].empty();
        m.exponent = s.damping ? s.omega[m.fi] : 1.0;
        return m;
    }

    // Step 1, the totals: the category totals r of the masses and O of the
    // unclamped masses the factors are planned on, in one streaming pass over
    // the margin's codes unless the pass before summed them; the first
    // margin's pass also gives T, the mass before the sweep (and applies the
    // previous sweep's normalisation).
    void totals(const margin_step& m) {
        // A near list serves the margin right after the one that gathered it.
        if (s.near_margin != m.f) s.near_margin = -1;
        std::vector<double>& r = s.r;
        std::vector<double>& O = s.O;
        if (totals_ready) {
            r.swap(s.next_r);
            O.swap(s.next_O);
        } else {
            r.assign(m.slots, 0.0);
            O.assign(m.slots, 0.0);
            const bool first = m.idx == 0;
            const int partner = pair_partner(s, one, m.idx);
            if (partner >= 0) {
                joint_sums(s, m.f, partner, x, r.data(), first ? &T : nullptr,
                           first ? pending : 1.0);
                O = r;
            } else {
                category_sums(s, m.f, one, x, y, r, O, first ? &T : nullptr, first ? pending : 1.0);
            }
        }
        totals_ready = false;
        // Shares of a margin with missing codes are among its valid cells.
        const double V = m.has_missing ? category_sum(r.data(), m.C) : T;
        if (!(V > 0)) return;
        // The margin's error before its update: the greedy order reads it,
        // and the largest over the sweep tells whether to measure its end.
        const double g = margin_error(r.data(), m.targets, m.C, V);
        if (s.greedy) s.greedy_error[m.fi] = g;
        raise_max(s.sweep_error, g);
    }

    // Missing codes under boxes that can bind: the categories and the
    // missing cells share the total by the split of the valid mass. That
    // step is exact (a block of coordinate descent on the dual, which
    // converges undamped); the damping exponent, adapted on the share errors
    // an exact step leaves at the level of roundings, would shrink at random
    // and stall the run, so it is not applied. Returns true when it took the
    // margin's step; false leaves the step to the rest of the sweep.
    bool split_missing(const margin_step& m) {
        if (!(m.has_missing && !one && s.bounds_can_bind)) return false;
        flush_deferred(s, x);
        return raking_missing_step(s, m.f, T, x, y, s.r.data());
    }

    // Step 2, the factors: the target mass of every category and how it
    // gets there, planned from its totals alone (the categories have
    // disjoint cells, so the order in which their steps run does not
    // matter): the plain factor t / O in one pass, or the active-set scaling
    // on its cells where a cell would leave its box.
    void plan_factors(margin_step& m) {
        plan_category_steps(m);
        send_binding_to_active_set(m);
    }

    // The target mass and the step of every category; the ones that may
    // take the plain factor are planned to.
    void plan_category_steps(margin_step& m) {
        const int C = m.C;
        const std::size_t fi = m.fi;
        const std::vector<double>& r = s.r;
        const std::vector<double>& O = s.O;
        std::vector<double>& plan = s.plan;
        std::vector<double>& target_of = s.target_of;
        std::vector<category_step>& step = s.steps;
        plan.assign(m.slots, 0.0);
        s.factor_of.assign(static_cast<std::size_t>(C), 0.0);
        target_of.assign(static_cast<std::size_t>(C), 0.0);
        step.assign(static_cast<std::size_t>(C), category_step::none);
        const double scale =
            m.has_missing ? missing_target_scale(s, fi, r.data(), m.targets, C, x) : T;
        const std::vector<int>& count = s.cell_count[fi];
        int planned = 0;
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            const double o = r[jj];
            double t = scale * m.targets[j];
            target_of[jj] = t;
            if (o < T * 1e-15) {
                step[jj] = category_step::lower;
                continue;
            }
            if (m.exponent != 1.0) t = o * std::pow(t / o, m.exponent);
            target_of[jj] = t;
            if (count[jj] == 0) {
                step[jj] = category_step::none;
                continue;
            }
            if (o < 1e-15) {
                step[jj] = category_step::tiny;
                continue;
            }
            // A category whose first active-set pass fixes no cell takes the
            // plain factor t / O: planned here, applied in one streaming pass.
            const double O_j = O[jj];
            if (!s.list_margin[fi] && !s.infeasible_targets && t > 0 && O_j > 0 &&
                std::isfinite(t / O_j)) {
                plan[jj] = t / O_j;
                step[jj] = category_step::plan;
                ++planned;
                continue;
            }
            step[jj] = category_step::bounded;
        }
        m.planned = planned;
    }

    // The planned categories with a cell the plain factor would push out of
    // its box go to the active-set scaling instead.
    void send_binding_to_active_set(margin_step& m) {
        const int C = m.C;
        const int planned = m.planned;
        std::vector<double>& plan = s.plan;
        std::vector<category_step>& step = s.steps;
        // Without lists the active-set scaling of a margin's categories runs
        // in streaming passes over its codes (unless targets out of reach
        // have it start from the clamped masses).
        m.stream_bounded = s.lists.empty() && !s.infeasible_targets;
        // Where a box can bind, those passes take every planned category as
        // well: one whose first pass fixes no cell gets its plain factor
        // t / O_j from them, so no separate pass needs to find the
        // categories that bind.
        m.stream_all = m.stream_bounded && s.bounds_can_bind;
        // Categories with a cell the plain factor would push out of its box
        // go through the active-set scaling on their cells; the others take
        // their factor in one pass.
        std::vector<char>& binds = s.binds;
        binds.assign(m.slots, 0);
        if (planned > 0 && s.bounds_can_bind && !m.stream_all)
            mark_binding(s, m.f, y, plan.data(), binds.data());
        int bound = 0;
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            if (step[jj] == category_step::plan && (binds[jj] || m.stream_all)) {
                step[jj] = category_step::bounded;
                plan[jj] = 0.0;
                ++bound;
            }
            if (step[jj] != category_step::plan && step[jj] != category_step::none)
                m.want_cells = true;
        }
        // A margin whose planned categories all bind keeps to the active-set
        // scaling in later sweeps (either way the same arithmetic).
        if (planned > 0 && bound == planned && !m.stream_all) s.list_margin[m.fi] = 1;
        m.bound = bound;
    }

    // Step 3, apply: the categories that work on their cells, then the
    // streaming active-set scaling and the plain factors, whose last pass
    // also sums what the next step reads first.
    void apply(margin_step& m) {
        // Factors deferred from the margin before go onto the masses before
        // anything here reads them.
        if (m.want_cells || m.planned <= m.bound) flush_deferred(s, x);
        apply_on_cells(m);
        sum_next_in_last_pass(m);
        if (m.any_bounded) apply_streamed_scaling(m);
        if (m.planned > m.bound) apply_plain_factors(m);
    }

    // The categories that need their cells (the lists, or without lists
    // those cells gathered in one pass): the lower bounds of an empty or
    // vanishing category, the active-set scaling on a list; the planned
    // categories only note their factor here.
    void apply_on_cells(margin_step& m) {
        const int C = m.C;
        const std::vector<category_step>& step = s.steps;
        const std::vector<std::vector<int>>* lists = nullptr;
        if (m.want_cells) {
            if (!s.lists.empty()) {
                lists = &s.lists[m.fi];
            } else {
                s.want.assign(m.slots, 0);
                bool gather = false;
                for (int j = 0; j < C; ++j) {
                    const category_step st = step[static_cast<std::size_t>(j)];
                    const bool streamed = m.stream_bounded && st == category_step::bounded;
                    m.any_bounded = m.any_bounded || streamed;
                    const bool wanted =
                        st != category_step::plan && st != category_step::none && !streamed;
                    s.want[static_cast<std::size_t>(j)] = wanted;
                    gather = gather || wanted;
                }
                if (gather) {
                    s.gathered.resize(std::max(s.gathered.size(), m.slots));
                    gather_category_cells(s.table, m.f, s.want.data(), s.gathered);
                }
                lists = &s.gathered;
            }
        }
        for (int j = 0; j < C; ++j) {
            const std::size_t jj = static_cast<std::size_t>(j);
            double& rj = s.r[jj];
            const double t = s.target_of[jj];
            switch (step[jj]) {
                case category_step::lower: {
                    const auto& cells = (*lists)[jj];
                    if (t > 0) set_to_lower(cells, s.box, x, y);
                    rj = lower_sum(cells, s.box);
                    break;
                }
                case category_step::none: rj = 0.0; break;
                case category_step::tiny: {
                    const auto& cells = (*lists)[jj];
                    if (t > 0) set_to_lower(cells, s.box, x, y);
                    rj = category_mass(cells, x);
                    break;
                }
                case category_step::bounded: {
                    if (m.any_bounded) break;  // done in the streaming passes
                    const auto& cells = (*lists)[jj];
                    // Targets the cell boxes cannot reach have no calibrated
                    // point, and factors kept on unclamped masses would run off
                    // towards the bounds; such a run scales the masses the
                    // cells hold.
                    if (s.infeasible_targets)
                        for (int c : cells) y[c] = x[c];
                    s.factor_of[jj] = bounded_scaling(s, cells, x, y, t);
                    rj = category_mass(cells, x);
                    break;
                }
                case category_step::plan:
                    s.factor_of[jj] = s.plan[jj];
                    rj = 0.0;
                    break;
            }
        }
    }

    // Fused with the next step: the last pass over the margin's codes also
    // sums what the next step reads first, the next margin's totals, or after
    // the last margin the total mass, unless the missing cells of this margin
    // still move.
    void sum_next_in_last_pass(margin_step& m) {
        const bool last = m.idx + 1 == s.order.size();
        m.next = !m.has_missing && !last ? s.order[m.idx + 1] : -1;
        m.want_total = !m.has_missing && last;
        if (m.next >= 0) {
            const std::size_t next_slots = static_cast<std::size_t>(p.cat_counts[m.next]) + 1;
            s.next_r.assign(next_slots, 0.0);
            s.next_O.assign(next_slots, 0.0);
        }
    }

    // The streaming active-set scaling; its assigning pass is the last one
    // when no category takes a plain factor.
    void apply_streamed_scaling(const margin_step& m) {
        const bool final_pass = m.planned == m.bound;
        s.bounded_want.assign(m.slots, 0);
        for (int j = 0; j < m.C; ++j)
            s.bounded_want[static_cast<std::size_t>(j)] =
                s.steps[static_cast<std::size_t>(j)] == category_step::bounded;
        const bool summed = stream_bounded_scaling(
            s, m.f, s.bounded_want.data(), s.O.data(), s.target_of.data(), x, y, s.factor_of.data(),
            s.r.data(), final_pass ? m.next : -1, s.next_r.data(), s.next_O.data(),
            final_pass && m.want_total ? &total : nullptr);
        if (final_pass && summed) {
            totals_ready = m.next >= 0;
            total_ready = m.want_total;
        }
    }

    // The plain factors in one pass; with one array and no lists that pass
    // may be shared with the next margin's (apply_in_pairs).
    void apply_plain_factors(const margin_step& m) {
        const double* plan = s.plan.data();
        const bool paired =
            one && split_totals_allowed(s) &&
            apply_in_pairs(s, m.idx, m.next, m.want_total, !m.want_cells, !check, plan, s.O.data(),
                           x, s.next_r.data(), &total) != pair_step::plain;
        if (!paired)
            apply_factors(s, m.f, one, m.next, m.want_total, plan, s.O.data(), x, y, s.r.data(),
                          s.next_r.data(), s.next_O.data(), &total);
        if (m.next >= 0) {
            totals_ready = true;
            if (one) s.next_O = s.next_r;
        }
        total_ready = m.want_total;
    }

    // Exact projection onto the margin's constraints: the cells missing in
    // the margin take the t-weighted geometric mean of the category factors.
    // Then every category stands to the valid total as its target says, and
    // the relative weight of the missing cells moves as the divergence from
    // the initial masses requires; keeping the valid total instead would
    // make the end point depend on the order of the margins.
    void project_missing(const margin_step& m) {
        if (!m.has_missing) return;
        double log_factor_sum = 0.0;
        double weight_sum = 0.0;
        for (int j = 0; j < m.C; ++j) {
            const double a = s.factor_of[static_cast<std::size_t>(j)];
            if (m.targets[j] > 0 && a > 0 && std::isfinite(a)) {
                log_factor_sum += m.targets[j] * std::log(a);
                weight_sum += m.targets[j];
            }
        }
        if (!(weight_sum > 0)) return;
        const double a = std::exp(log_factor_sum / weight_sum);
        for (int c : s.missing_cells[m.fi]) {
            const std::size_t ci = static_cast<std::size_t>(c);
            y[ci] = scaled_mass(y[ci], a);
            x[ci] = clamp_cell(s, ci, y[ci]);
        }
    }

    // The damping exponent of the margin, adapted on its error after the step.
    void adapt_damping(const margin_step& m) {
        if (!(s.damping && p.sor_auto && T > 0)) return;
        const std::vector<double>& r = s.r;
        const double Vg = m.has_missing ? category_sum(r.data(), m.C) : T;
        const double g = Vg > 0 ? margin_error(r.data(), m.targets, m.C, Vg) : 0.0;
        // The error must have grown by more than roundings: where the
        // errors level off (targets out of reach, or met to the last
        // digit) rounding would otherwise shrink the exponent at random.
        if (error_exceeds(g, s.post_error[m.fi]))
            s.omega[m.fi] = std::max(0.7 * s.omega[m.fi], p.sor_omega_min);
        else
            s.omega[m.fi] = std::min(1.05 * s.omega[m.fi], 1.0);
        s.post_error[m.fi] = g;
    }

    // Between checks, whether to measure the end of the sweep: the errors of
    // the margins before their updates fall by about one ratio per sweep, so
    // the largest of them times that ratio estimates the error at the end.
    bool measure_between_checks() {
        const double e = s.sweep_error;
        const double before = s.prev_sweep_error;
        s.prev_sweep_error = e;
        if (!(s.measure_below > 0) || s.infeasible_targets) return false;
        const double rate = before > 0 && std::isfinite(before) ? std::min(1.0, e / before) : 1.0;
        return e * rate < s.measure_below;
    }

    // Step 4, normalise: the masses to total n. A sweep without check leaves
    // it to the next sweep's first pass (fused); at a check the metrics.
    double normalise(metric_record* metrics) {
        const int M = s.table.n_cells;
        if (!measure_between_checks() && !check) metrics = nullptr;
        // A sweep that measures itself brings its masses to total n here:
        // totals its last pass summed for the next sweep would miss that scale.
        if (metrics && !check) s.carry_margin = -1;
        flush_deferred(s, x);
        if (!total_ready) total = sum_of(x, M);
        const double n = static_cast<double>(p.n);
        if (total > 0) {
            const double scale = n / total;
            if (!metrics && scale != 1.0) {
                // Nothing reads the masses before the next sweep, whose first
                // pass applies the normalisation.
                s.pending_scale = scale;
                return NAN;
            }
            if (one) {
                for (int c = 0; c < M; ++c) x[c] *= scale;
            } else {
                for (int c = 0; c < M; ++c) {
                    x[c] *= scale;
                    y[c] = scaled_mass(y[c], scale);
                }
            }
        }
        if (!metrics) return NAN;  // errRp is read at check sweeps only
        // Without lists the totals are split partial sums: they feed the
        // metrics only, never the masses.
        if (s.lists.empty())
            margin_totals_split(p, s.table, x, s.offsets, s.totals);
        else
            margin_totals(p, s.table, x, s.offsets, s.totals);
        *metrics = metrics_from_totals(p, s.offsets, s.totals, n);
        return (*metrics)[metric::max_err];
    }
};

}  // namespace

// Per margin: its totals, its factors, those applied; then the normalisation.
double raking_sweep(raking_state& s, double* x, double* y, metric_record* metrics, bool check) {
    sweep_pass sweep(s, x, y, check);
    sweep.order_margins();
    sweep.take_previous_pass();
    for (std::size_t idx = 0; idx < s.order.size(); ++idx) {
        check_cancel(s.p);  // a margin of a large table is long enough to ask on its own
        margin_step m = sweep.margin(idx);
        sweep.totals(m);
        if (sweep.split_missing(m)) continue;
        sweep.plan_factors(m);
        sweep.apply(m);
        sweep.project_missing(m);
        sweep.adapt_damping(m);
    }
    return sweep.normalise(metrics);
}

}  // namespace tlm
