// The truth of a result: status, metric fields and bound count measured on
// the returned weights.
#include "core/final_check.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/cell_table.h"

#include "core/logging.h"
#include "core/metrics.h"

namespace tlm {
namespace {

// Share errors of weights that agree with an accepted error up to rounding
// differ from it by a few units in the last place of each sum.
constexpr double ROUNDING_ABS = 1e-12;
constexpr double ROUNDING_REL = 1e-9;
constexpr double ACCEPTANCE_GUARD = 0.01;
// Relative distance to a bound (in units of the mean weight) that counts as on it.
constexpr double BOUND_SLACK = 1e-12;

// Status 5 with the size of the miss: the largest share error, and the
// threshold (watched metric against the decision's threshold) or the limit
// (share error against the accepted one) it broke.
void demote(const calib_problem& p, int id, double error, double accepted, bool finite,
            const char* broken, double watched, double limit, calib_result& r) {
    r.status = CALIB_STALLED;
    r.convergence_iter = -1;
    char buf[MESSAGE_SIZE];
    if (!finite)
        std::snprintf(buf, sizeof buf, "%s: returned weights are not finite", algorithm_name(id));
    else
        std::snprintf(buf, sizeof buf,
                      "%s: returned weights miss the targets by max_error=%.2e (accepted %.2e; %s "
                      "%.2e above %.2e)",
                      algorithm_name(id), error, accepted, broken, watched, limit);
    copy_message(r.message, buf);
    calib_log(p, buf);
}

// The threshold a converged run's watched metric was held to when the
// decision rests on a threshold test alone (absolute_tol, tol_abs, or the
// THRESHOLD rule); +infinity when a relative rule may have decided.
double decided_threshold(const calib_problem& p) {
    const double a = p.absolute_tol, pct = p.pct_tol;
    if (a > 0 && (pct <= 0 || p.stop_when == ALL)) return a;
    if (a <= 0 && pct <= 0) return p.tol_abs;
    if (a <= 0 && p.rule == THRESHOLD) return pct;
    return INF;
}

// True when the problem's cell table covers its rows (observations).
bool has_cells_of_rows(const calib_problem& p) {
    return !p.given_cells && p.cells && p.cells->n_cells > 0 &&
           p.cells->obs_cell.size() == static_cast<std::size_t>(p.n);
}

// The returned weights summed per cell of the problem's table, their total
// (the sum of the cell sums, in cell order, as the category totals add them
// up) and the number outside [below, above] (NaN counts as outside).
std::vector<double> sums_per_cell(const calib_problem& p, double below, double above, double* W,
                                  int* violated) {
    const double* w = p.weights;
    const int* cell = p.cells->obs_cell.data();
    const int n = p.n;
    std::vector<double> X(static_cast<std::size_t>(p.cells->n_cells), 0.0);
    double* x = X.data();
    int outside = 0;
    for (int i = 0; i < n; ++i) {
        const double v = w[i];
        x[cell[i]] += v;
        outside += !(v >= below && v <= above) ? 1 : 0;
    }
    double total = 0.0;
    for (const double v : X) total += v;
    *W = total;
    *violated = outside;
    return X;
}

}  // namespace

double returned_error_limit(double accepted_error) {
    const double a = std::isfinite(accepted_error) && accepted_error > 0 ? accepted_error : 0.0;
    const double limit = a * (1.0 + ROUNDING_REL) + ROUNDING_ABS;
    return limit < ACCEPTANCE_GUARD ? limit : ACCEPTANCE_GUARD;
}

bool outside_bounds(double w, double lo, double hi) {
    if (std::isnan(w)) return true;
    const double below = lo - BOUND_SLACK * std::fmax(1.0, std::fabs(lo));
    const double above = hi + BOUND_SLACK * std::fmax(1.0, std::fabs(hi));
    return w < below || w > above;
}

// Cells above which the check sums category totals in split partial sums.
constexpr int SPLIT_CHECK_MIN = 32768;

void check_returned_weights(const calib_problem& p, int id, calib_result& r) {
    if (r.status == CALIB_INVALID) return;
    const double* w = p.weights;
    // A NaN or infinite weight makes the total non-finite; so does a total
    // beyond the largest double, which no calibrated weights reach.
    const double below = p.min_weight - BOUND_SLACK * std::fmax(1.0, std::fabs(p.min_weight));
    const double above = p.max_weight + BOUND_SLACK * std::fmax(1.0, std::fabs(p.max_weight));
    const int rows = row_count(p);
    double W = 0.0;
    int violated = 0;
    metric_record rec{};
    if (has_cells_of_rows(p)) {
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
    const bool finite = std::isfinite(W);
    const double error = finite ? rec[MAX_ERR] : NAN;
    const bool measurable = finite && std::isfinite(error);
    const double accepted = r.max_error;
    const bool claimed = r.status == CALIB_CONVERGED;
    const bool in_units = std::fabs(W - p.n) <= 1e-9 * p.n;

    if (claimed) {
        // The watched metric of the returned weights against the threshold
        // the decision applied (L1_WEIGHT needs two states and is not remeasured).
        const double T = decided_threshold(p);
        const double T_limit = T * (1.0 + 1e-6) + 1e-13;
        const bool threshold_kept =
            !std::isfinite(T) || p.metric == L1_WEIGHT || rec[p.metric] <= T_limit;
        const double limit = returned_error_limit(accepted);
        if (!measurable || !(error <= limit))
            demote(p, id, error, accepted, finite, "error", error, limit, r);
        else if (!threshold_kept)
            demote(p, id, error, accepted, finite, "watched metric", rec[p.metric], T_limit, r);
    } else if ((r.status == CALIB_NOCONV || r.status == CALIB_BUDGET_EXHAUSTED ||
                r.status == CALIB_STALLED) &&
               measurable && in_units && error <= p.tol_abs) {
        // The method stopped on its own terms, but its weights (in units of
        // the mean weight) meet tol_abs.
        r.status = CALIB_CONVERGED;
        r.convergence_tol = p.tol_abs;
        r.convergence_iter = r.iterations;
        r.message[0] = '\0';
    }

    r.max_error = error;
    r.mean_error = finite ? rec[MEAN_ERR] : NAN;
    r.kl = finite ? rec[KL] : NAN;
    r.chi2 = finite ? rec[CHI2] : NAN;
    r.grake_norm = finite ? rec[GRAKE_NORM] : NAN;
    // The count of a run that neither claimed nor reached convergence stays
    // the solver's: its weights may be the caller's, untouched and in the
    // caller's units, or weights the solver refused to hand back.
    if (!claimed && r.status != CALIB_CONVERGED) return;
    r.n_bounds_violated = violated;
}

}  // namespace tlm
