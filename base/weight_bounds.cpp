// Final weight bounds: rescale to total n, then count or clamp inside the
// cells; and the total-keeping clamp after a last rescale.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "base/box_rescale.h"
#include "base/cell_table.h"

namespace tlm {
namespace {

// Relative distance to a bound (in units of the mean weight) that counts as on it.
constexpr double BOUND_SLACK = 1e-12;

// Observation counts summed in 64 bits and capped at the int range.
int capped(long long count) { return count > INT_MAX ? INT_MAX : static_cast<int>(count); }

// Bounds on the initial weight: row i's box is [lo, hi] x row_bound_unit(i)
// in weights of total n. Every weight of a cell shares the cell's factor, so
// the boxes of a cell's weights bind together and no share of a cell is
// handed to another weight of it: a row outside its box counts with its
// observations (bounds_mode 0), or the rows are clamped into their boxes and
// brought back to total n by a common factor on the rows strictly inside
// theirs (the boxes sum to n, so they hold that total whenever lo <= 1 <= hi).
bound_counts apply_initial_bounds(double* w, const calib_problem& problem, const double* sum) {
    const int rows = row_count(problem);
    double S = 0.0;
    if (sum)
        S = *sum;
    else
        for (int i = 0; i < rows; ++i) S += w[i];
    if (std::isfinite(S) && S > 1e-100) {
        const double scale = problem.n / S;
        for (int i = 0; i < rows; ++i) w[i] *= scale;
    }
    const double lo = problem.min_weight, hi = problem.max_weight;
    const double below = lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
    const double above = hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
    long long outside = 0;
    double total = 0.0;
    for (int i = 0; i < rows; ++i) {
        const double u = row_bound_unit(problem, i);
        if (u > 0 && !(w[i] >= below * u && w[i] <= above * u))
            outside += row_observations(problem, i);
        total += w[i];
    }
    bound_counts counts;
    if (problem.bounds_mode == 0) {
        counts.n_bounds_violated = capped(outside);
        return counts;
    }
    if (outside > 0)
        rescale_into_boxes(
            w, rows, problem.n, total,
            [&](int i) {
                const double u = row_bound_unit(problem, i);
                return u > 0 ? lo * u : 0.0;
            },
            [&](int i) {
                const double u = row_bound_unit(problem, i);
                return u > 0 ? hi * u : 0.0;
            });
    counts.n_bounds_clamped = capped(outside);
    return counts;
}

// Cells given by the caller: rows are cell masses, brought to total n; a cell
// whose mean weight lies outside [lo, hi] counts with all its observations
// (bounds_mode 0) or is clamped to the nearer end of its box (otherwise),
// which is what the observation path does to a cell of equal weights.
bound_counts apply_cell_bounds(double* mass, const calib_problem& problem) {
    const cell_table& cells = *problem.given_cells;
    const int M = cells.n_cells;
    double S = 0.0;
    for (int c = 0; c < M; ++c) S += mass[c];
    if (std::isfinite(S) && S > 1e-100) {
        const double scale = problem.n / S;
        for (int c = 0; c < M; ++c) mass[c] *= scale;
    }
    const double lo = problem.min_weight, hi = problem.max_weight;
    long long outside = 0;
    const double slack_lo = BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
    const double slack_hi = BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
    for (int c = 0; c < M; ++c) {
        const double count = cells.n_per_cell[static_cast<std::size_t>(c)];
        const double L = lo * count, U = hi * count;
        if (!(mass[c] < L - slack_lo * count || mass[c] > U + slack_hi * count)) continue;
        outside += cells.n_per_cell[static_cast<std::size_t>(c)];
        if (problem.bounds_mode != 0) mass[c] = mass[c] > U ? U : L;
    }
    bound_counts counts;
    if (problem.bounds_mode == 0)
        counts.n_bounds_violated = capped(outside);
    else
        counts.n_bounds_clamped = capped(outside);
    return counts;
}

// The redistribution above hands a clamped weight's excess to the cell's free
// weights; when a round clamps every weight of a cell (some at each bound)
// nothing is left to take it and the cell's mass would be lost. Such a cell is
// fitted as a whole instead: its weights become clip(a w_i, lo, hi) with the
// common factor a that keeps the cell's mass, whenever the box can hold it.
void fit_cell_if_mass_lost(double* weights, const int* first, const int* last,
                           const std::vector<double>& original, double cell_mass, double lo,
                           double hi) {
    const double count = static_cast<double>(last - first);
    double kept = 0.0, smallest = INFINITY;
    for (const int* it = first; it != last; ++it) kept += weights[*it];
    if (!(std::fabs(kept - cell_mass) > 1e-12 * std::fmax(1.0, std::fabs(cell_mass)))) return;
    // A mass within a rounding of the box's end (relative 1e-12, as the
    // bounds are read) is on it: every weight then goes to that bound.
    const double slack = BOUND_SLACK * std::fmax(1.0, std::fabs(cell_mass));
    if (!(cell_mass >= count * lo - slack && cell_mass <= count * hi + slack)) return;
    cell_mass = std::fmin(std::fmax(cell_mass, count * lo), count * hi);
    for (double w : original) {
        if (!(w >= 0) || !std::isfinite(w)) return;
        if (w > 0) smallest = std::fmin(smallest, w);
    }
    if (!std::isfinite(smallest) || !std::isfinite(hi)) return;
    auto mass_at = [&](double a) {
        double m = 0.0;
        for (double w : original) m += std::fmin(hi, std::fmax(lo, a * w));
        return m;
    };
    double a_lo = 0.0, a_hi = hi / smallest;
    for (int step = 0; step < 200 && a_hi - a_lo > 1e-15 * a_hi; ++step) {
        const double a = 0.5 * (a_lo + a_hi);
        (mass_at(a) < cell_mass ? a_lo : a_hi) = a;
    }
    const double a = 0.5 * (a_lo + a_hi);
    for (std::size_t k = 0; k < original.size(); ++k)
        weights[*(first + k)] = std::fmin(hi, std::fmax(lo, a * original[k]));
}

}  // namespace

bound_counts apply_weight_bounds(double* weights, int n, const calib_problem& problem,
                                 const cell_table& table, const double* sum) {
    if (problem.bounds_on == BOUNDS_ON_INITIAL) return apply_initial_bounds(weights, problem, sum);
    if (problem.given_cells) return apply_cell_bounds(weights, problem);
    bound_counts counts;
    double S = 0.0;
    if (sum)
        S = *sum;
    else
        for (int i = 0; i < n; ++i) S += weights[i];
    const double lo = problem.min_weight;
    const double hi = problem.max_weight;
    const bool rescale = std::isfinite(S) && S > 1e-100;
    const double scale = rescale ? n / S : 1.0;

    if (problem.bounds_mode == 0) {
        // A weight within a rounding of a bound (relative 1e-12, in units of
        // the mean weight) is on it.
        const double below = lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
        const double above = hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
        int violated = 0;
        for (int i = 0; i < n; ++i) {
            if (rescale) weights[i] *= scale;
            violated += (weights[i] < below || weights[i] > above) ? 1 : 0;
        }
        counts.n_bounds_violated = violated;
        return counts;
    }
    if (rescale)
        for (int i = 0; i < n; ++i) weights[i] *= scale;

    // Observations grouped by cell, each group in increasing observation order.
    const int M = table.n_cells;
    std::vector<int> start(static_cast<std::size_t>(M) + 1, 0);
    for (int c = 0; c < M; ++c)
        start[static_cast<std::size_t>(c) + 1] =
            start[static_cast<std::size_t>(c)] + table.n_per_cell[static_cast<std::size_t>(c)];
    std::vector<int> fill(start.begin(), start.end() - 1);
    std::vector<int> members(static_cast<std::size_t>(n));
    with_observation_cells(table, [&](const auto* cell) {
        for (int i = 0; i < n; ++i)
            members[static_cast<std::size_t>(fill[static_cast<std::size_t>(cell[i])]++)] = i;
    });

    const int rounds = std::max(50, 10 * problem.K);
    int clamps = 0;
    std::vector<double> original;  // the cell's weights before clamping
    for (int c = 0; c < M; ++c) {
        const int* first = members.data() + start[static_cast<std::size_t>(c)];
        const int* last = members.data() + start[static_cast<std::size_t>(c) + 1];
        if (first == last) continue;
        double cell_mass = 0.0;
        for (const int* it = first; it != last; ++it) cell_mass += weights[*it];
        original.assign(first, last);
        for (std::size_t k = 0; k < original.size(); ++k) original[k] = weights[*(first + k)];
        for (int r = 0; r < rounds; ++r) {
            double excess = 0.0, free_sum = 0.0;
            int free_count = 0, clamped = 0;
            for (const int* it = first; it != last; ++it) {
                double& w = weights[*it];
                if (w > hi) {
                    excess += w - hi;
                    w = hi;
                    ++clamped;
                } else if (w < lo) {
                    excess += w - lo;
                    w = lo;
                    ++clamped;
                } else if (w != lo && w != hi) {
                    free_sum += w;
                    ++free_count;
                }
            }
            clamps += clamped;
            if (clamped == 0 || free_count == 0 || free_sum <= 0) break;
            const double factor = 1.0 + excess / free_sum;
            for (const int* it = first; it != last; ++it) {
                double& w = weights[*it];
                if (w > lo && w < hi) w *= factor;
            }
        }
        for (const int* it = first; it != last; ++it) {
            double& w = weights[*it];
            if (w > hi) {
                w = hi;
                ++clamps;
            } else if (w < lo) {
                w = lo;
                ++clamps;
            }
        }
        fit_cell_if_mass_lost(weights, first, last, original, cell_mass, lo, hi);
    }
    counts.n_bounds_clamped = clamps;
    return counts;
}

void rescale_within_bounds(double* w, int n, double lo, double hi) {
    double S = 0.0;
    for (int i = 0; i < n; ++i) S += w[i];
    rescale_into_boxes(w, n, n, S, [lo](int) { return lo; }, [hi](int) { return hi; });
}

void rescale_within_row_bounds(double* w, const calib_problem& p) {
    const int rows = row_count(p);
    double S = 0.0;
    for (int i = 0; i < rows; ++i) S += w[i];
    const double lo = p.min_weight, hi = p.max_weight;
    rescale_into_boxes(
        w, rows, p.n, S,
        [&](int i) {
            const double u = row_bound_unit(p, i);
            return u > 0 ? lo * u : 0.0;
        },
        [&](int i) {
            const double u = row_bound_unit(p, i);
            return u > 0 ? hi * u : 0.0;
        });
}

}  // namespace tlm

namespace tlm {

void rescale_within_boxes(double* x, int m, double total, const double* L, const double* U) {
    double S = 0.0;
    for (int c = 0; c < m; ++c) S += x[c];
    rescale_into_boxes(x, m, total, S, [L](int c) { return L[c]; }, [U](int c) { return U[c]; });
}

}  // namespace tlm
