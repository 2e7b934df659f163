// Feasibility of the cell boxes: the total-mass check before a solver starts
// and the per-margin attainability of the target shares.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/cell_table.h"
#include "base/logging.h"

namespace tlm {
namespace {

// Returns the status it was given, so a failing check can report and leave in one statement;
// without a report only the status gets out.
int report_failure(calib_result* report, int status, const char* message) {
    if (report) {
        report->status = status;
        copy_message(report->message, message);
    }
    return status;
}

}  // namespace

int check_cell_bounds(const cell_table& table, const calib_problem& problem, calib_result* report,
                      const double* X_init, int n_cats_total) {
    char msg[MESSAGE_SIZE];
    if (n_cats_total > MAX_CATEGORY_COLUMNS) {
        std::snprintf(msg, sizeof msg,
                      "n_cats_total=%d exceeds limit %d; use method='oris' or 'raking'",
                      n_cats_total, MAX_CATEGORY_COLUMNS);
        return report_failure(report, CALIB_INVALID, msg);
    }
    const double lo = problem.min_weight;
    const double hi = problem.max_weight;
    // Only the lower bound has to be finite. An infinite max_weight passes and means no upper
    // limit, since the sum of the upper bounds is then infinite too.
    if (!std::isfinite(lo))
        return report_failure(report, CALIB_INVALID, "min_weight must be finite");
    if (std::isnan(hi)) return report_failure(report, CALIB_INVALID, "max_weight must not be NaN");

    // Bounds on the initial weight: a cell's box is its initial mass (brought
    // to total n) times the bounds.
    const bool on_initial = problem.bounds_on == BOUNDS_ON_INITIAL && X_init;
    double mass_unit = 1.0;
    if (on_initial) {
        double total = 0.0;
        // Negative masses count as zero here because they are rejected only in the loop below,
        // after this total is needed.
        for (int c = 0; c < table.n_cells; ++c) total += std::max(X_init[c], 0.0);
        // With n = 100 and masses adding to 50 the unit is 2, so a cell of mass 3 under bounds 0.5
        // and 2 gets the box 3 to 12. A total that is zero or not finite leaves the masses
        // unscaled.
        if (std::isfinite(total) && total > 0) mass_unit = problem.n / total;
    }
    double sum_L = 0.0;
    double sum_U = 0.0;
    for (int c = 0; c < table.n_cells; ++c) {
        const int count = table.n_per_cell[static_cast<std::size_t>(c)];
        const double unit = on_initial ? std::max(X_init[c], 0.0) * mass_unit : count;
        // A cell without initial mass gets the box 0 to 0 outright: zero times an infinite
        // max_weight would be NaN and spoil the sum of the upper bounds.
        const double L = on_initial && unit == 0 ? 0.0 : lo * unit;
        const double U = on_initial && unit == 0 ? 0.0 : hi * unit;
        if (count == 0) {
            std::snprintf(msg, sizeof msg,
                          "cell %d has n_per_cell=0 \xe2\x80\x94 cannot calibrate an empty cell",
                          c);
            return report_failure(report, CALIB_INVALID, msg);
        }
        if (U + 1e-12 < L) {
            std::snprintf(msg, sizeof msg, "cell %d: L_c=%.4g > U_c=%.4g (min_weight > max_weight)",
                          c, L, U);
            return report_failure(report, CALIB_INVALID, msg);
        }
        if (X_init && X_init[c] < 0) {
            std::snprintf(
                msg, sizeof msg,
                "X_init[c=%d]=%.6g is negative \xe2\x80\x94 initial weights must be non-negative",
                c, X_init[c]);
            return report_failure(report, CALIB_INVALID, msg);
        }
        // Negative masses have already returned, so this is a mass of exactly zero, which no
        // factor can raise. It can fire only for boxes taken from the counts: 2 rows with
        // min_weight 0.5 need a mass of 1. With bounds on the initial weight, L is 0 for such a
        // cell.
        if (X_init && X_init[c] <= 0 && L > 1e-12) {
            std::snprintf(
                msg, sizeof msg,
                "cell %d: X_init=0 but L_c=%.4g > 0; multiplicative solver cannot move zero "
                "cell above lower bound",
                c, L);
            return report_failure(report, CALIB_INFEASIBLE, msg);
        }
        sum_L += L;
        sum_U += U;
    }
    const double n = static_cast<double>(problem.n);
    // Each cell may have a valid box while the boxes together cannot hold mass n. The 1e-6 here
    // and in the next test absorbs rounding in the sums.
    if (sum_L > n + 1e-6) {
        std::snprintf(msg, sizeof msg,
                      "sum(L_c)=%.4g > n=%.4g: lower bounds exceed total target mass", sum_L, n);
        return report_failure(report, CALIB_INFEASIBLE, msg);
    }
    if (sum_U < n - 1e-6) {
        std::snprintf(msg, sizeof msg,
                      "sum(U_c)=%.4g < n=%.4g: upper bounds cannot contain total target mass",
                      sum_U, n);
        return report_failure(report, CALIB_INFEASIBLE, msg);
    }
    return 0;
}

// Tests each margin on its own by narrowing an interval for the total mass S of its non-missing
// cells: category j must hold t * S, which has to lie between its summed lower and upper bounds.
// True therefore does not prove that all margins can be met together.
bool targets_attainable(const calib_problem& problem, const cell_table& table, const double* L,
                        const double* U, unreachable_category* bad) {
    const double n = static_cast<double>(problem.n);
    constexpr double slack = 1e-9;
    std::vector<double> SL, SU;
    for (int k = 0; k < problem.K; ++k) {
        const int C = problem.cat_counts[k];
        SL.assign(static_cast<std::size_t>(C) + 1, 0.0);  // last entry: the missing cells
        SU.assign(static_cast<std::size_t>(C) + 1, 0.0);
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < table.n_cells; ++c) {
                const int j = codes[c];
                // Any code outside 0 .. C-1 counts as missing and goes to the extra slot.
                const std::size_t slot =
                    (j >= 0 && j < C) ? static_cast<std::size_t>(j) : static_cast<std::size_t>(C);
                SL[slot] += L[c];
                SU[slot] += U[c];
            }
        });
        const bool has_missing =
            SU[static_cast<std::size_t>(C)] > 0 || SL[static_cast<std::size_t>(C)] > 0;
        // Missing cells take whatever the others leave of n. With n = 100 and a missing box of 0
        // to 20, S may lie from 80 to 100; without missing mass S is exactly n.
        double low = has_missing ? std::max(0.0, n - SU[static_cast<std::size_t>(C)]) : n;
        double high = has_missing ? n - SL[static_cast<std::size_t>(C)] : n;
        for (int j = 0; j < C; ++j) {
            const double t = problem.targets[k][j];
            const double lj = SL[static_cast<std::size_t>(j)], uj = SU[static_cast<std::size_t>(j)];
            bool fits;
            if (t > 0) {
                // Dividing by the share turns the category's box into limits on S. With S fixed at
                // 100, a target of 0.5 and a box of 55 to 80 ask for S of at least 110, so the
                // margin fails.
                low = std::max(low, lj / t);
                high = std::min(high, uj / t);
                // The slack is relative, so bounds that meet exactly are not refused over
                // rounding.
                fits = low * (1.0 - slack) <= high * (1.0 + slack);
            } else {
                fits = lj <= slack * n;  // a zero target needs a category that can empty
            }
            if (!fits) {
                // The interval carries over from category to category, so the one reported is
                // where it became empty, though an earlier one may have set the opposing limit.
                // The low and high passed on are limits on S, not on this category's mass.
                if (bad) {
                    bad->margin = k;
                    bad->category = j;
                    bad->target = t;
                    bad->low = low;
                    bad->high = high;
                }
                return false;
            }
        }
    }
    return true;
}

}  // namespace tlm
