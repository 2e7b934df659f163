// The checks of the numeric auxiliaries and the choice of the method that
// runs them.
#include <cmath>
#include <cstdio>

#include "entry/entry_steps.h"
#include "entry/solver_registry.h"

namespace tlm {

// Refuses malformed numeric columns and row boxes, and settles which algorithm id runs them. Both
// functions write msg, which must hold MESSAGE_SIZE characters, only when they refuse, so the
// caller goes by the return value: CALIB_INVALID from the check, -1 from the choice. Pointers are
// tested before what they point to, and the first failure ends the check.
constexpr int MAX_NUMERIC = 256;

int validate_numeric(int n, const numeric_totals* numeric, const calib_params& params, char* msg) {
    auto refuse = [msg](const char* text) {
        std::snprintf(msg, MESSAGE_SIZE, "%s", text);
        return static_cast<int>(CALIB_INVALID);
    };
    // No columns is a valid call; row boxes given with J = 0 are then neither checked nor refused.
    if (!numeric || numeric->J == 0) return 0;
    const int J = numeric->J;
    if (J < 0 || J > MAX_NUMERIC) {
        std::snprintf(msg, MESSAGE_SIZE, "numeric totals: J must be between 0 and %d (got %d)",
                      MAX_NUMERIC, J);
        return CALIB_INVALID;
    }
    if (!numeric->columns || !numeric->means)
        return refuse("numeric totals: columns and means must be given when J > 0");
    for (int j = 0; j < J; ++j) {
        const double* x = numeric->columns[j];
        if (!x) {
            std::snprintf(msg, MESSAGE_SIZE, "numeric totals: column %d is missing", j);
            return CALIB_INVALID;
        }
        if (!std::isfinite(numeric->means[j])) {
            std::snprintf(msg, MESSAGE_SIZE, "numeric totals: the mean of column %d is not finite",
                          j);
            return CALIB_INVALID;
        }
        // A column's error is divided by the weighted sum of |x_ij|, which an all-zero column
        // would make 0; one nonzero value of either sign passes here.
        bool nonzero = false;
        for (int i = 0; i < n; ++i) {
            if (!std::isfinite(x[i])) {
                std::snprintf(msg, MESSAGE_SIZE,
                              "numeric totals: column %d has a value that is not finite (row %d)",
                              j, i);
                return CALIB_INVALID;
            }
            nonzero = nonzero || x[i] != 0;
        }
        if (!nonzero) {
            std::snprintf(msg, MESSAGE_SIZE,
                          "numeric totals: column %d is zero for every respondent, so its "
                          "relative error is undefined",
                          j);
            return CALIB_INVALID;
        }
    }
    if (!numeric->row_lo && !numeric->row_hi) return 0;
    if (!numeric->row_lo || !numeric->row_hi)
        return refuse("numeric totals: the rows' boxes need both row_lo and row_hi");
    if (params.bounds_on != BOUNDS_ON_INITIAL)
        return refuse(
            "numeric totals: the rows' boxes are on the ratio to the initial weight and need "
            "bounds_on = 1 (initial)");
    for (int i = 0; i < n; ++i) {
        const double lo = numeric->row_lo[i], hi = numeric->row_hi[i];
        // hi may be infinite, meaning no upper bound, and may equal lo. NaN in hi needs its own
        // test because hi < lo is false for it: [0, inf] and [1, 1] pass, [0.5, 0.4] and [0, NaN]
        // do not.
        if (!std::isfinite(lo) || lo < 0 || std::isnan(hi) || hi < lo) {
            std::snprintf(msg, MESSAGE_SIZE,
                          "numeric totals: row %d's box [%g, %g] must have a finite lo >= 0 not "
                          "above hi",
                          i, lo, hi);
            return CALIB_INVALID;
        }
    }
    return 0;
}

// Ids that can take numeric columns come back unchanged.
int numeric_method(int algorithm, char* msg) {
    switch (algorithm) {
        case ALGO_GREG:
        case ALGO_RAKING:
        case ALGO_NEWTON_KL:
        case ALGO_LOGIT:
            return algorithm;
        default:
            break;
    }
    // An id without a registry row counts as automatic, so unknown values also run as raking; only
    // a registered method outside the list above is refused.
    if (!find_solver(algorithm)) return ALGO_RAKING;  // the automatic ids
    std::snprintf(msg, MESSAGE_SIZE,
                  "%s cannot take numeric totals; the methods that can are greg, raking, "
                  "newton_kl, logit and auto",
                  algorithm_name(algorithm));
    return -1;
}

}  // namespace tlm
