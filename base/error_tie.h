// When two share errors count as equal. A share error is a difference of
// shares (at most 1), computed from cell masses that were summed from the
// observations in their given order and in the weights' own scale: rows in
// another order, or weights times a constant, move it by roundings. A
// decision taken by comparing two errors (which margin to scale, which state
// is the best, whether a step made things worse) is taken on errors that
// differ by more than those roundings only, so that it does not depend on the
// order of the rows or on the scale of the weights.
#pragma once

#include <algorithm>
#include <cmath>

namespace tlm {

// Errors closer than ERROR_TIE times the larger of the errors and
// ERROR_TIE_FLOOR are equal. The floor is far above the roundings of shares
// summed over millions of cells and far below any threshold a caller sets.
constexpr double ERROR_TIE = 1e-12;
constexpr double ERROR_TIE_FLOOR = 1e-2;

// Whether error a exceeds error b by more than roundings (false when either
// is NaN).
inline bool error_exceeds(double a, double b) {
    return a > b + ERROR_TIE * std::max(std::fabs(b), ERROR_TIE_FLOOR);
}

}  // namespace tlm
