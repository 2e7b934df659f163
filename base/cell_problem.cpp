// The cell-solver kit's steps: the cell problem (table, initial masses in
// units of the mean weight, cell boxes and their feasibility check), the
// check schedule, the divergence objective, the cell factors and their
// expansion into weights of total n with the bound handling of bounds_mode.
#include "base/cancel.h"
#include "base/cell_problem.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "base/block_groups.h"
#include "base/logging.h"
#include "base/parallel_blocks.h"

namespace tlm {

cell_problem::cell_problem(const cell_problem& o)
    : table(o.table),
      X_init(o.X_init),
      L(o.L),
      U(o.U),
      input_total(o.input_total),
      mass_scale(o.mass_scale),
      n_cats_total(o.n_cats_total) {}

cell_problem::cell_problem(cell_problem&& o) noexcept
    : table(std::move(o.table)),
      X_init(std::move(o.X_init)),
      L(std::move(o.L)),
      U(std::move(o.U)),
      input_total(o.input_total),
      mass_scale(o.mass_scale),
      n_cats_total(o.n_cats_total),
      lender(o.lender) {
    o.lender = nullptr;
}

cell_problem& cell_problem::operator=(const cell_problem& o) {
    if (this != &o) {
        cell_problem copy(o);
        *this = std::move(copy);
    }
    return *this;
}

cell_problem& cell_problem::operator=(cell_problem&& o) noexcept {
    if (this != &o) {
        if (lender) *lender = std::move(table);
        table = std::move(o.table);
        X_init = std::move(o.X_init);
        L = std::move(o.L);
        U = std::move(o.U);
        input_total = o.input_total;
        mass_scale = o.mass_scale;
        n_cats_total = o.n_cats_total;
        lender = o.lender;
        o.lender = nullptr;
    }
    return *this;
}

cell_problem::~cell_problem() {
    if (lender) *lender = std::move(table);
}

int build_cell_problem(const calib_problem& p, cell_problem* cp) {
    if (cp->lender) {  // a table borrowed earlier goes back first
        *cp->lender = std::move(cp->table);
        cp->lender = nullptr;
    }
    if (p.given_cells) {
        // Cells given by the caller: rows are the cells, their masses the weights.
        cp->table = *p.given_cells;
        const double* X = initial_weights_of(p);
        cp->X_init.assign(X, X + p.given_cells->n_cells);
        complete_cell_problem(p, cp);
        return 0;
    }
    if (p.cells && p.cells->n_cells > 0 &&
        observation_count(*p.cells) == static_cast<std::size_t>(p.n)) {
        cp->table = std::move(*p.cells);
        cp->lender = p.cells;
        if (p.cell_initial_masses && p.cell_masses_from == initial_weights_of(p)) {
            cp->X_init.assign(p.cell_initial_masses, p.cell_initial_masses + cp->table.n_cells);
            complete_cell_problem(p, cp);
            return 0;
        }
    } else if (build_cell_table(p.n, p.K, p.group_ids, p.cat_counts, initial_weights_of(p),
                                &cp->table) != 0) {
        return CALIB_INVALID;
    }
    cp->X_init = cell_masses(cp->table, initial_weights_of(p));
    complete_cell_problem(p, cp);
    return 0;
}

void complete_cell_problem(const calib_problem& p, cell_problem* cp) {
    const int M = cp->table.n_cells;
    cp->input_total = cp->table.total_weight;
    const double total = cp->input_total;
    cp->mass_scale = (std::isfinite(total) && total > 0) ? p.n / total : 1.0;
    if (cp->mass_scale != 1.0)
        for (double& x : cp->X_init) x *= cp->mass_scale;
    cp->L.resize(static_cast<std::size_t>(M));
    cp->U.resize(static_cast<std::size_t>(M));
    if (p.bounds_on == BOUNDS_ON_INITIAL) {
        // Every weight of a cell takes the cell's factor, so bounds on the
        // ratio to the initial weight are exactly bounds on the cell's factor:
        // the box is the initial mass times them (a cell of no mass keeps none).
        for (int c = 0; c < M; ++c) {
            const double X = cp->X_init[static_cast<std::size_t>(c)];
            cp->L[static_cast<std::size_t>(c)] = X > 0 ? p.min_weight * X : 0.0;
            cp->U[static_cast<std::size_t>(c)] = X > 0 ? p.max_weight * X : 0.0;
        }
    } else {
        for (int c = 0; c < M; ++c) {
            const double count = cp->table.n_per_cell[static_cast<std::size_t>(c)];
            cp->L[static_cast<std::size_t>(c)] = p.min_weight * count;
            cp->U[static_cast<std::size_t>(c)] = p.max_weight * count;
        }
    }
    // Summed in 64 bits: up to 64 margins of up to n categories each may pass
    // the int range, and any total above the column limit fails the check.
    long long total_cats = 0;
    for (int k = 0; k < p.K; ++k) total_cats += p.cat_counts[k];
    cp->n_cats_total = static_cast<int>(std::min<long long>(total_cats, INT_MAX));
}

int check_cell_problem(const calib_problem& p, const cell_problem& cp, const cell_setup& setup,
                       solver_outcome* out) {
    if (!setup.check_bounds) return 0;
    calib_problem checked = p;
    if (setup.use_check_max_weight) checked.max_weight = setup.check_max_weight;
    // The check reads the masses for their signs only; its messages quote
    // them in the caller's units.
    std::vector<double> caller_units;
    const double* X = cp.X_init.data();
    if (cp.mass_scale != 1.0) {
        caller_units.resize(cp.X_init.size());
        for (std::size_t c = 0; c < caller_units.size(); ++c)
            caller_units[c] = cp.X_init[c] / cp.mass_scale;
        X = caller_units.data();
    }
    calib_result report;
    const int limit_total = setup.column_limit ? cp.n_cats_total : setup.cats_limit_total;
    const int status = check_cell_bounds(cp.table, checked, &report, X, limit_total);
    if (status != 0 && out) {
        out->status = status;
        copy_message(out->message, report.message);
    }
    return status;
}

int prepare_cells(const calib_problem& p, cell_problem* cp, solver_outcome* out,
                  const cell_setup& setup) {
    const int built = build_cell_problem(p, cp);
    if (built != 0) {
        if (out) {
            out->status = built;
            copy_message(out->message, "build_cell_table failed");
        }
        return built;
    }
    check_cancel(p);  // the table of a large problem takes a while to build
    return check_cell_problem(p, *cp, setup, out);
}

double kl_objective(const double* x, const double* X_init, int M, int n) {
    double s = 0.0;
    for (int c = 0; c < M; ++c)
        if (x[c] > 0 && X_init[c] > 0) s += x[c] * std::log(std::max(x[c] / X_init[c], 1e-300));
    const double D = s / n;
    return std::isfinite(D) ? D : 0.0;
}

std::vector<double> cell_ratios(const cell_problem& cp, const double* x) {
    const int M = cp.table.n_cells;
    std::vector<double> ratio(static_cast<std::size_t>(M), 0.0);
    bool overflow = false;
    for (int c = 0; c < M; ++c) {
        const double x0 = cp.X_init[static_cast<std::size_t>(c)];
        const double r = x0 > 0 ? x[c] / x0 : 0.0;
        ratio[static_cast<std::size_t>(c)] = r;
        overflow = overflow || (std::isinf(r) && std::isfinite(x[c]));
    }
    // A cell whose initial mass is subnormal can need a ratio beyond the
    // largest double. The weights are rescaled to total n afterwards, so every
    // ratio may take a common power of two that brings them all into range.
    for (int shift = 64; overflow && shift <= 1024; shift += 64) {
        overflow = false;
        for (int c = 0; c < M; ++c) {
            const double x0 = cp.X_init[static_cast<std::size_t>(c)];
            const double r = x0 > 0 ? std::ldexp(x[c], -shift) / x0 : 0.0;
            ratio[static_cast<std::size_t>(c)] = r;
            overflow = overflow || (std::isinf(r) && std::isfinite(x[c]));
        }
    }
    return ratio;
}

namespace {

// Relative distance to a bound (in units of the mean weight) that counts as on it.
constexpr double BOUND_SLACK = 1e-12;

// The bounds as the expansion counts them (below, above) and how near an
// edge a weight may come before the final check could count it otherwise
// (negative: no edge).
struct bound_edges {
    double below, above, below_edge, above_edge;
};

// What the expansion of one block measured.
struct block_measure {
    double total;  // four running sums (row i into i % 4), added pairwise
    int outside;   // weights outside [below, above]
    bool odd;      // some weight near an edge, or a total that is not finite
};

// w_out[i] = w_in[i] x f[cell[i]] for the rows begin .. end-1, their sums per
// cell into x (when given), the bound count and the edge flag without
// branches (a weight that is not finite makes the total so, and is flagged
// from it). Everything it reads repeatedly is a value of its own.
template <class Cell>
block_measure expand_rows(const Cell* cell, const double* w_in, const double* f, double* w_out,
                          double* x, std::int64_t begin, std::int64_t end, bound_edges e) {
    const double below = e.below, above = e.above;
    const double below_edge = e.below_edge, above_edge = e.above_edge;
    int outside = 0, near = 0;
    auto one = [&](std::int64_t i) {
        const int c = cell[i];
        const double v = w_in[i] * f[c];
        w_out[i] = v;
        outside += (v < below) + (v > above);
        near |= (std::fabs(v - below) <= below_edge) | (std::fabs(v - above) <= above_edge);
        if (x) x[c] += v;
        return v;
    };
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
        a0 += one(i);
        a1 += one(i + 1);
        a2 += one(i + 2);
        a3 += one(i + 3);
    }
    double* tail[3] = {&a0, &a1, &a2};
    for (int j = 0; i < end; ++i, ++j) *tail[j] += one(i);
    const double total = (a0 + a1) + (a2 + a3);
    return {total, outside, near != 0 || !std::isfinite(total)};
}

// The expansion of the default path in one pass: the total the factors give
// is known from the cells beforehand (the initial cell masses times the
// factors), so the rescaling to n rides in the factors; the same pass counts
// the weights outside the bounds and sums them per cell and in all for the
// final check. Taken for weights read from the initial weights the cells were
// summed from, bounds only counted, on the problem's own observations;
// returns false, having written nothing, elsewhere.
bool expand_in_one_pass(const calib_problem& p, const cell_problem& cp, const double* ratio,
                        const double* w_in, double* w_out, solver_outcome* out) {
    const int n = p.n;
    const int M = cp.table.n_cells;
    if (p.given_cells || p.cell_factors || p.bounds_mode != 0 || p.bounds_on == BOUNDS_ON_INITIAL ||
        w_in != initial_weights_of(p) || M <= 0 ||
        observation_count(cp.table) != static_cast<std::size_t>(n) ||
        cp.X_init.size() != static_cast<std::size_t>(M) || !(cp.mass_scale > 0))
        return false;
    double T = 0.0;  // the factors' total in masses of total n
    for (int c = 0; c < M; ++c) T += ratio[c] * cp.X_init[static_cast<std::size_t>(c)];
    const double scale = n / (T / cp.mass_scale);
    if (!(std::isfinite(T) && T > 1e-100 && std::isfinite(scale) && scale > 0)) return false;
    std::vector<double> factor(static_cast<std::size_t>(M));
    for (int c = 0; c < M; ++c) factor[static_cast<std::size_t>(c)] = ratio[c] * scale;

    const double lo = p.min_weight, hi = p.max_weight;
    const double below = lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
    const double above = hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
    // The final check reads the bounds at the mean weight the total gives,
    // within 1e-12 of 1: a weight this close to an edge may count otherwise.
    constexpr double EDGE = 2e-12;
    // (An infinite bound has no edge to come near.)
    const bound_edges edges{below, above, std::isfinite(below) ? EDGE * std::fabs(below) : -1.0,
                            std::isfinite(above) ? EDGE * std::fabs(above) : -1.0};

    const std::int64_t blocks = block_count(n);
    // Measured for the final check only in a final expansion (one that
    // reports its bound counts), not in a snapshot's.
    const bool sums = p.sums_written != nullptr && out != nullptr;
    const std::int64_t groups = sums ? block_group_count(n, M, sizeof(double)) : 1;
    std::vector<double> group_sums(sums ? static_cast<std::size_t>(groups) * M : 0, 0.0);
    std::vector<double> block_total(static_cast<std::size_t>(blocks), 0.0);
    std::vector<int> block_outside(static_cast<std::size_t>(blocks), 0);
    std::vector<unsigned char> block_odd(static_cast<std::size_t>(blocks), 0);
    const double* f = factor.data();
    with_observation_cells(cp.table, [&](const auto* cell) {
        for_each_group_block(
            n, groups, threads_for_rows(p.threads, n),
            [&](std::int64_t g, std::int64_t b, std::int64_t begin, std::int64_t end) {
                double* x = sums ? group_sums.data() + static_cast<std::size_t>(g) * M : nullptr;
                const block_measure m = expand_rows(cell, w_in, f, w_out, x, begin, end, edges);
                block_total[static_cast<std::size_t>(b)] = m.total;
                block_outside[static_cast<std::size_t>(b)] = m.outside;
                block_odd[static_cast<std::size_t>(b)] = m.odd ? 1 : 0;
            });
    });
    double W = 0.0;
    long long outside = 0;
    bool odd = false;
    for (std::int64_t b = 0; b < blocks; ++b) {
        W += block_total[static_cast<std::size_t>(b)];
        outside += block_outside[static_cast<std::size_t>(b)];
        odd = odd || block_odd[static_cast<std::size_t>(b)];
    }
    if (w_out == p.weights && p.weights_written) *p.weights_written = true;
    const int violated = outside > INT_MAX ? INT_MAX : static_cast<int>(outside);
    if (out) {
        out->n_bounds_violated = violated;
        out->n_bounds_clamped = 0;
    }
    if (sums) {
        written_sums& r = *p.sums_written;
        r.weights = odd ? nullptr : w_out;
        r.total = W;
        r.outside = violated;
        r.near_bound = odd;
        for (std::int64_t g = 1; g < groups; ++g) {
            const double* x = group_sums.data() + static_cast<std::size_t>(g) * M;
            for (int c = 0; c < M; ++c) group_sums[static_cast<std::size_t>(c)] += x[c];
        }
        group_sums.resize(static_cast<std::size_t>(M));
        r.cell_sums = std::move(group_sums);
    }
    return true;
}

}  // namespace

void expand_by_ratios(const calib_problem& p, const cell_problem& cp, const double* ratio,
                      const double* w_in, double* w_out, solver_outcome* out) {
    if (p.sums_written && p.sums_written->weights == w_out) p.sums_written->weights = nullptr;
    if (expand_in_one_pass(p, cp, ratio, w_in, w_out, out)) return;
    const int n = row_count(p);
    double S = 0.0;
    with_observation_cells(cp.table, [&](const auto* cell) {
        for (int i = 0; i < n; ++i) S += (w_out[i] = w_in[i] * ratio[cell[i]]);
    });
    // Degenerate masses after a numerical breakdown: bring the sum into range
    // so that the rescaling to n can still take place.
    bool summed = true;
    if (!(std::isfinite(S) && S > 1e-100) && !(std::isfinite(S) && S <= 0)) {
        double big = 0.0;
        for (int i = 0; i < n; ++i)
            if (std::isfinite(w_out[i])) big = std::max(big, std::fabs(w_out[i]));
        if (big > 0) {
            for (int i = 0; i < n; ++i) w_out[i] /= big;
            summed = false;
        }
    }
    // With cells given by the caller, the factors of the last expansion are
    // the ones the caller receives.
    if (p.cell_factors) std::copy(ratio, ratio + n, p.cell_factors);
    const bound_counts counts = apply_weight_bounds(w_out, n, p, cp.table, summed ? &S : nullptr);
    if (w_out == p.weights && p.weights_written) *p.weights_written = true;
    if (out) {
        out->n_bounds_violated = counts.n_bounds_violated;
        out->n_bounds_clamped = counts.n_bounds_clamped;
    }
}

void expand_to_weights(const calib_problem& p, const cell_problem& cp, const double* x,
                       solver_outcome* out) {
    const std::vector<double> ratio = cell_ratios(cp, x);
    expand_by_ratios(p, cp, ratio.data(), initial_weights_of(p), p.weights, out);
}

}  // namespace tlm
