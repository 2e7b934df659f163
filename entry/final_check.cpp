// The truth of a result: status, metric fields and bound count measured on
// the returned weights, and the one acceptance rule every method's status
// passes through.
#include "entry/final_check.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/block_groups.h"
#include "base/cell_table.h"

#include "base/logging.h"
#include "base/metrics.h"
#include "base/numeric_error.h"
#include "base/parallel_blocks.h"

namespace tlm {
namespace {

// A share error recomputed in another order differs from the solver's by a
// few units in the last place of each sum; a threshold below rounding is
// never met.
constexpr double ROUNDING_ABS = 0x1p-56;
constexpr double ROUNDING_REL = 1e-6;
// Relative distance to a bound (in units of the mean weight) that counts as on it.
constexpr double BOUND_SLACK = 1e-12;

// True when the caller gave the threshold itself: absolute_tol, or the
// rule::threshold rule on pct_tol.
bool threshold_given(const calib_problem& p) {
    return p.absolute_tol > 0 || (p.pct_tol > 0 && p.rule == rule::threshold);
}

// Status 5 with the size of the miss.
void demote(const calib_problem& p, int id, const char* what, calib_result& r) {
    r.status = CALIB_STALLED;
    r.convergence_iter = -1;
    char buf[2 * MESSAGE_SIZE];
    std::snprintf(buf, sizeof buf, "%s: %s", algorithm_name(id), what);
    copy_message(r.message, buf);
    calib_log(p, buf);
}

// True when the problem's cell table covers its rows (observations).
bool has_cells_of_rows(const calib_problem& p) {
    return !p.given_cells && p.cells && p.cells->n_cells > 0 &&
           observation_count(*p.cells) == static_cast<std::size_t>(p.n);
}

// The returned weights summed per cell of the problem's table, their total
// (the sum of the cell sums, in cell order, as the category totals add them
// up) and the number outside [below, above] (NaN counts as outside). The
// rows are summed by groups of blocks on the problem's threads, each group
// into sums of its own, combined in group order: the same bits at every
// thread count.
std::vector<double> sums_per_cell(const calib_problem& p, double below, double above, double* W,
                                  int* violated) {
    const double* w = p.weights;
    const int n = p.n;
    const std::size_t M = static_cast<std::size_t>(p.cells->n_cells);
    const std::int64_t groups = block_group_count(n, static_cast<std::int64_t>(M), sizeof(double));
    std::vector<double> X(static_cast<std::size_t>(groups) * M, 0.0);
    std::vector<int> block_outside(static_cast<std::size_t>(block_count(n)), 0);
    with_observation_cells(*p.cells, [&](const auto* cell) {
        for_each_group_block(
            n, groups, threads_for_rows(p.threads, n),
            [&](std::int64_t g, std::int64_t b, std::int64_t begin, std::int64_t end) {
                double* x = X.data() + static_cast<std::size_t>(g) * M;
                int outside = 0;
                for (std::int64_t i = begin; i < end; ++i) {
                    const double v = w[i];
                    x[cell[i]] += v;
                    outside += !(v >= below && v <= above) ? 1 : 0;
                }
                block_outside[static_cast<std::size_t>(b)] = outside;
            });
    });
    for (std::int64_t g = 1; g < groups; ++g) {
        const double* x = X.data() + static_cast<std::size_t>(g) * M;
        for (std::size_t c = 0; c < M; ++c) X[c] += x[c];
    }
    X.resize(M);
    double total = 0.0;
    for (const double v : X) total += v;
    long long outside = 0;
    for (const int v : block_outside) outside += v;
    *W = total;
    *violated = outside > INT_MAX ? INT_MAX : static_cast<int>(outside);
    return X;
}

// Relative distance of the weights' total from n that counts as n: the
// rounding of a sum of n weights.
constexpr double TOTAL_SLACK = 1e-12;

// The weights' total. When `to_n`, finite weights of positive total are
// first brought to total n (rows of given cells carry their cells' masses,
// which total n too), and n is returned.
// The total is summed by blocks on the problem's threads, the blocks'
// partial sums added in block order.
double total_weight(const calib_problem& p, bool to_n) {
    const int rows = row_count(p);
    const int threads = threads_for_rows(p.threads, rows);
    std::vector<double> partial(static_cast<std::size_t>(block_count(rows)), 0.0);
    double* w = p.weights;
    for_each_block(rows, threads, [&](std::int64_t b, std::int64_t begin, std::int64_t end) {
        partial[static_cast<std::size_t>(b)] =
            weight_total(w + begin, static_cast<int>(end - begin));
    });
    double W = 0.0;
    for (const double v : partial) W += v;
    if (!to_n || !std::isfinite(W) || !(W > 0) || std::fabs(W - p.n) <= TOTAL_SLACK * p.n)
        return W;
    const double scale = p.n / W;
    if (!std::isfinite(scale)) return W;
    for_each_block(rows, threads, [&](std::int64_t, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) w[i] *= scale;
    });
    return p.n;
}

// Bounds on the initial weight: the observations whose weight lies outside
// [min_weight, max_weight] times its initial weight brought to the returned
// total (`unit` is that total over n; NaN counts as outside). A row of no
// initial weight has no ratio and counts as inside.
// Rows with boxes of their own (numeric totals' row_lo, row_hi) are counted
// against them.
int initial_bound_violations(const calib_problem& p, double unit) {
    const double* row_lo = p.numeric ? p.numeric->row_lo : nullptr;
    const double* row_hi = p.numeric ? p.numeric->row_hi : nullptr;
    const bool own_boxes = row_lo && row_hi && !p.given_cells;
    auto below_of = [unit](double lo) {
        return (lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo))) * unit;
    };
    auto above_of = [unit](double hi) {
        return (hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi))) * unit;
    };
    const double below = below_of(p.min_weight), above = above_of(p.max_weight);
    const int rows = row_count(p);
    long long outside = 0;
    for (int i = 0; i < rows; ++i) {
        const double u = row_bound_unit(p, i), v = p.weights[i];
        const double a = own_boxes ? below_of(row_lo[i]) : below;
        const double b = own_boxes ? above_of(row_hi[i]) : above;
        if (u > 0 && !(v >= a * u && v <= b * u)) outside += row_observations(p, i);
    }
    return outside > INT_MAX ? INT_MAX : static_cast<int>(outside);
}

}  // namespace

double acceptance_threshold(const calib_problem& p) {
    const double a = p.absolute_tol, pct = p.pct_tol;
    const bool threshold_rule = pct > 0 && p.rule == rule::threshold;
    if (a > 0 && threshold_rule)
        return p.stop_when == stop_when::all ? std::fmin(a, pct) : std::fmax(a, pct);
    if (a > 0) return a;
    if (threshold_rule) return pct;
    return p.tol_abs;
}

int accepted_metric(const calib_problem& p) {
    const bool measurable = p.metric >= 0 && p.metric < N_METRICS && p.metric != metric::l1_weight;
    return threshold_given(p) && measurable ? p.metric : metric::max_err;
}

double acceptance_limit(double threshold) {
    return threshold * (1.0 + ROUNDING_REL) + ROUNDING_ABS;
}

bool outside_bounds(double w, double lo, double hi) {
    if (std::isnan(w)) return true;
    const double below = lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
    const double above = hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
    return w < below || w > above;
}

// Cells above which the check sums category totals in split partial sums.
constexpr int SPLIT_CHECK_MIN = 32768;

// What the pass that wrote the returned weights measured on them, when it
// stands for reading them again: their total within rounding of n (so they
// need no rescaling), no weight near enough to a bound's edge for the mean
// weight's rounding to count it otherwise, the problem's own table.
const written_sums* measured_sums(const calib_problem& p) {
    const written_sums* s = p.sums_written;
    if (!s || !s->weights || s->weights != p.weights || s->near_bound) return nullptr;
    if (!has_cells_of_rows(p) || p.bounds_on == BOUNDS_ON_INITIAL) return nullptr;
    if (s->cell_sums.size() != static_cast<std::size_t>(p.cells->n_cells)) return nullptr;
    if (!(std::isfinite(s->total) && std::fabs(s->total - p.n) <= TOTAL_SLACK * p.n))
        return nullptr;
    return s;
}

void check_returned_weights(const calib_problem& p, int id, calib_result& r) {
    if (r.status == CALIB_INVALID) return;
    const written_sums* measured = measured_sums(p);
    // Weights that cannot be brought to total n (not finite, or of total 0)
    // have their bounds counted in units of their mean all the same.
    const double total = measured ? measured->total : total_weight(p, true);
    const double unit = std::isfinite(total) && total > 0 ? total / p.n : 1.0;
    const double* w = p.weights;
    // A NaN or infinite weight makes the total non-finite; so does a total
    // beyond the largest double, which no calibrated weights reach.
    const double below =
        (p.min_weight - BOUND_SLACK * std::fmax(1.0, std::fabs(p.min_weight))) * unit;
    const double above =
        (p.max_weight + BOUND_SLACK * std::fmax(1.0, std::fabs(p.max_weight))) * unit;
    const int rows = row_count(p);
    double W = 0.0;
    int violated = 0;
    metric_record rec{};
    if (measured) {
        // Measured by the pass that wrote them: the sums per cell, their
        // total in cell order, the bound count (at a mean weight within
        // rounding of 1, no weight being near an edge).
        const std::vector<double>& X = measured->cell_sums;
        for (const double v : X) W += v;
        violated = measured->outside;
        rec = cell_metrics(p, *p.cells, X.data(), W, p.cells->n_cells > SPLIT_CHECK_MIN);
    } else if (has_cells_of_rows(p)) {
        // One pass for the total, the bound count and the sums per cell; the
        // category totals then come from the cells.
        // On large tables the category totals are split partial sums: the
        // share errors then carry a rounding of their own, far below any
        // tolerance.
        const std::vector<double> X = sums_per_cell(p, below, above, &W, &violated);
        rec = cell_metrics(p, *p.cells, X.data(), W, p.cells->n_cells > SPLIT_CHECK_MIN);
    } else if (p.given_cells) {
        W = weight_total(w, rows);
        // A row stands for the observations of a cell at its mean weight.
        long long outside = 0;
        for (int i = 0; i < rows; ++i) {
            const int count = row_observations(p, i);
            const double mean = w[i] / count;
            if (mean < below || mean > above || mean != mean) outside += count;
        }
        violated = outside > INT_MAX ? INT_MAX : static_cast<int>(outside);
        rec = weight_metrics(p, w, W);
    } else {
        // One pass for the total and the bound count, one per margin for the
        // category totals.
        W = weight_total(w, rows);
        for (int i = 0; i < rows; ++i)
            violated += (w[i] < below || w[i] > above || w[i] != w[i]) ? 1 : 0;
        rec = weight_metrics(p, w, W);
    }
    // Bounds on each weight's ratio to its initial weight brought to the
    // returned total, for every path (numeric totals too).
    if (p.bounds_on == BOUNDS_ON_INITIAL) violated = initial_bound_violations(p, unit);
    const bool finite = std::isfinite(W) && W > 0;
    // The numeric totals' errors count as share errors, and every one of
    // them is held to the threshold whatever metric is watched.
    const bool has_numeric = p.numeric || p.cell_numeric;
    const double numeric_error = !finite || !has_numeric ? 0.0
                                 : p.cell_numeric       ? cell_numeric_max_error(p)
                                                        : numeric_max_error(p, w);
    if (has_numeric) raise_max(rec[metric::max_err], numeric_error);
    const double error = finite ? rec[metric::max_err] : NAN;
    const int judged = accepted_metric(p);
    const double threshold = acceptance_threshold(p);
    const double limit = acceptance_limit(threshold);
    const double value = finite ? rec[judged] : NAN;
    const bool meets =
        finite && std::isfinite(error) && value <= limit && numeric_error <= limit;
    const bool bounds_hold = p.bounds_mode == 0 || violated == 0;

    if (r.status == CALIB_CONVERGED) {
        char what[MESSAGE_SIZE];
        if (!finite || !std::isfinite(error))
            demote(p, id, "returned weights are not finite", r);
        else if (!meets) {
            if (judged == metric::max_err)
                std::snprintf(what, sizeof what,
                              "returned weights miss the targets by max_error=%.2e (threshold "
                              "%.2e)",
                              error, threshold);
            else
                std::snprintf(what, sizeof what,
                              "returned weights miss the targets by max_error=%.2e (watched "
                              "metric %.2e above the threshold %.2e)",
                              error, value, threshold);
            demote(p, id, what, r);
        } else if (!bounds_hold) {
            std::snprintf(what, sizeof what,
                          "%d returned weights outside the bounds [%g, %g]%s (max_error=%.2e)",
                          violated, p.min_weight, p.max_weight,
                          p.bounds_on == BOUNDS_ON_INITIAL ? " x their initial weights" : "",
                          error);
            demote(p, id, what, r);
        }
    } else if (r.status != CALIB_INFEASIBLE && meets && bounds_hold) {
        // The method stopped on its own terms, but its weights meet the rule
        // (a proof of infeasibility stands: it speaks of exact targets).
        r.status = CALIB_CONVERGED;
        r.convergence_tol = threshold;
        r.convergence_iter = r.iterations;
        r.message[0] = '\0';
    }

    r.max_error = error;
    r.mean_error = finite ? rec[metric::mean_err] : NAN;
    r.kl = finite ? rec[metric::kl] : NAN;
    r.chi2 = finite ? rec[metric::chi2] : NAN;
    r.grake_norm = finite ? rec[metric::grake_norm] : NAN;
    r.n_bounds_violated = violated;
}

}  // namespace tlm
