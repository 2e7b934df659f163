// raking_solve: the set-up (the kit's cells, category lists, per-margin state),
// the plain or SRAA-m loop, and the finish: the masses brought to total n
// inside their boxes and expanded into weights.
#include <algorithm>
#include <cmath>

#include "base/box_rescale.h"
#include "base/logging.h"
#include "solvers/raking/raking.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// Set-up: the kit's cells (table, initial masses in units of the mean weight,
// boxes, feasibility), category lists and the per-margin state. Returns false
// when the run ends before iterating.
bool set_up(raking_state& s) {
    const calib_problem& p = s.p;
    if (prepare_cells(p, &s.cells, &s.out) != 0) return false;
    s.box.count = s.table.n_per_cell.data();
    if (p.bounds_on == BOUNDS_ON_INITIAL) s.box.mass = s.X_init.data();
    s.box.low = p.min_weight;
    s.box.high = p.max_weight;
    // The boxes are formed from the counts when read.
    std::vector<double>().swap(s.cells.L);
    std::vector<double>().swap(s.cells.U);
    const bool upper_bounded = std::isfinite(p.max_weight) && p.max_weight < 1e300;
    const int M = s.table.n_cells;
    if (M <= RAKING_LIST_CELLS) s.lists = build_category_lists(s.table, p.K, p.cat_counts);
    s.missing_cells.assign(static_cast<std::size_t>(p.K), {});
    s.breakpoints.assign(static_cast<std::size_t>(p.K), {});
    s.cell_count.assign(static_cast<std::size_t>(p.K), {});
    for (int k = 0; k < p.K; ++k) {
        std::vector<int>& count = s.cell_count[static_cast<std::size_t>(k)];
        count = category_cell_counts(s.table, k, p.cat_counts[k]);
        if (count[static_cast<std::size_t>(p.cat_counts[k])] == 0) continue;  // nothing missing
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = 0; c < M; ++c) {
                const int j = codes[c];
                if (j < 0 || j >= p.cat_counts[k])
                    s.missing_cells[static_cast<std::size_t>(k)].push_back(c);
            }
        });
    }
    s.offsets = margin_offsets(p.K, p.cat_counts);
    s.bounds_can_bind = false;
    s.list_margin.assign(static_cast<std::size_t>(p.K), 0);
    s.near_base.assign(static_cast<std::size_t>(p.K), {});
    for (int c = 0; c < M && !s.bounds_can_bind; ++c)
        s.bounds_can_bind =
            s.box.L(static_cast<std::size_t>(c)) > 0 || s.box.U(static_cast<std::size_t>(c)) < INF;

    // Targets that the cell bounds cannot reach never count as converged. A
    // margin's target masses are shares of its valid mass V, which lies
    // between n less what the cells missing in the margin can hold at most
    // and n less what they hold at least; a target is out of reach when its
    // cells cannot hold it for any V in that range (V = n without missing
    // codes). The box sums of the categories run in increasing cell order.
    std::vector<double> SL, SU;
    for (int k = 0; k < p.K && !s.infeasible_targets; ++k) {
        double miss_L = 0.0, miss_U = 0.0;
        for (int c : s.missing_cells[static_cast<std::size_t>(k)]) {
            miss_L += s.box.L(static_cast<std::size_t>(c));
            miss_U += s.box.U(static_cast<std::size_t>(c));
        }
        const double V_high = p.n - miss_L;
        const double V_low = std::max(0.0, p.n - miss_U);
        SL.assign(static_cast<std::size_t>(p.cat_counts[k]) + 1, 0.0);
        SU.assign(static_cast<std::size_t>(p.cat_counts[k]) + 1, 0.0);
        if (s.bounds_can_bind) {
            with_margin_codes(s.table, k, [&](const auto* codes) {
                for (int c = 0; c < M; ++c) {
                    SL[codes[c]] += s.box.L(static_cast<std::size_t>(c));
                    SU[codes[c]] += s.box.U(static_cast<std::size_t>(c));
                }
            });
        } else {
            // Boxes [0, inf]: the sums are 0 and, over any cell, inf.
            for (int j = 0; j < p.cat_counts[k]; ++j)
                SU[static_cast<std::size_t>(j)] =
                    s.cell_count[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] > 0 ? INF
                                                                                              : 0.0;
        }
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            if (SL[static_cast<std::size_t>(j)] * 0.999999999 > V_high * p.targets[k][j] ||
                V_low * p.targets[k][j] > SU[static_cast<std::size_t>(j)] * 1.000000001) {
                s.infeasible_targets = true;
                break;
            }
        }
    }

    const std::size_t K = static_cast<std::size_t>(p.K);
    s.omega.assign(K, p.sor_omega_init);
    s.post_error.assign(K, INF);
    s.greedy_error.assign(K, 1.0 / p.K);
    s.order.resize(K);
    for (int k = 0; k < p.K; ++k) s.order[static_cast<std::size_t>(k)] = k;
    s.damping = p.sor_enabled && (p.min_weight > 0 || upper_bounded);
    s.greedy = p.greedy_scheduler == 1;
    if (p.accelerate && s.greedy) {
        s.greedy = false;
        calib_log(
            p, "[raking] greedy scheduler disabled under SRAA-m acceleration; using round_robin");
    }
    s.x = s.X_init;
    // Without a box that can bind the clamp changes nothing: the plain loop
    // keeps the masses in one array.
    if (p.accelerate || s.bounds_can_bind) s.y = s.X_init;
    s.snapshot = s.X_init;
    return true;
}

void finish(raking_state& s) {
    const calib_problem& p = s.p;
    if (s.pending_scale != 1.0) {
        for (double& v : s.x) v *= s.pending_scale;
        s.pending_scale = 1.0;
    }
    if (s.best_sweep >= 0 && s.have_last_metrics) {
        s.out.mean_error = s.last_metrics[metric::mean_err];
        s.out.kl = s.last_metrics[metric::kl];
        s.out.chi2 = s.last_metrics[metric::chi2];
        s.out.grake_norm = s.last_metrics[metric::grake_norm];
    }
    double total = 0.0;
    for (double v : s.x) total += v;
    bool leaves = false;  // rescaling every cell would push one past its box
    if (s.bounds_can_bind && std::isfinite(total) && total > 0) {
        const double scale = p.n / total;
        for (std::size_t c = 0; c < s.x.size() && !leaves; ++c) {
            const double v = s.x[c] * scale;
            leaves = v < s.box.L(c) || v > s.box.U(c);
        }
    }
    if (leaves) {
        // Masses that miss their total n (a run that did not converge) reach
        // it by one common factor on the cells inside their boxes, the others
        // held at their bounds: rescaling all of them would push the cells at
        // a bound past it, and the clamping of the weights would then lose
        // that mass again.
        const cell_boxes& box = s.box;
        rescale_into_boxes(
            s.x.data(), static_cast<int>(s.x.size()), p.n, total,
            [&box](int c) { return box.L(static_cast<std::size_t>(c)); },
            [&box](int c) { return box.U(static_cast<std::size_t>(c)); });
    } else if (total > 0) {
        const double scale = p.n / total;
        for (double& v : s.x) v *= scale;
    }
    // Only x is read from here on: the other per-cell arrays go before the
    // weights are expanded.
    std::vector<double>().swap(s.y);
    std::vector<double>().swap(s.snapshot);
    std::vector<double>().swap(s.best);
    std::vector<double>().swap(s.best_y);
    std::vector<char>().swap(s.cell_fixed);
    std::vector<near_bound_cell>().swap(s.near_cells);
    std::vector<near_bound_cell>().swap(s.next_near);
    s.breakpoints.clear();
    s.breakpoints.shrink_to_fit();
    s.lists.clear();
    s.lists.shrink_to_fit();
    s.out.best_error = s.best_value;
    s.out.best_iter = s.best_sweep;
    s.out.convergence_solver_objective = s.best_objective;
    s.out.convergence_minimized_metric = p.metric;
    expand_to_weights(p, s.cells, s.x.data(), &s.out);
}

}  // namespace

solver_outcome raking_solve(const calib_problem& problem) {
    raking_state s(problem);
    s.out.status = CALIB_BUDGET_EXHAUSTED;
    s.out.convergence_solver_objective = INF;
    if (!set_up(s)) return s.out;
    if (problem.accelerate)
        raking_sraa_loop(s);
    else
        raking_plain_loop(s);
    finish(s);
    return s.out;
}

}  // namespace tlm
