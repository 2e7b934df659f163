// _tightest_bound(): the tightest weight bounds the targets allow on a set of
// cells, run without the interpreter lock; returns a dictionary.

#include <cmath>
#include <limits>
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "python/bindings.h"
#include "solvers/chebyshev/tightest_bound.h"

namespace py = pybind11;

namespace tlm_py {
namespace {

// Arguments are checked while the interpreter lock is held, gathered as raw pointers into one
// tightest_cells, and solved with the lock released; the outcome is then copied into a dictionary.
// The number of margins comes from codes and the number of cells from scale, and the other arrays
// are measured against these two. Mismatched lengths raise ValueError, whereas a problem without a
// solution is reported through the status key.
const char* const TIGHTEST_DOC =
    "The tightest bounds on the cells' ratios xi = x / scale for which cell shares x\n"
    "meeting every margin and numeric mean exist. side 1: the smallest upper bound\n"
    "(lower bound `lower` kept), 2: the largest lower bound (upper bound `upper` kept,\n"
    "inf: none), 3: the smallest ratio upper / lower. Returns a dict with keys status\n"
    "(0 found, 1 infeasible, 2 not converged, 3 invalid), lower, upper, ratio, gap,\n"
    "residual, iterations, message.";

py::dict tightest_py(int_arg side, const std::vector<int_array>& codes,
                     const std::vector<int_arg>& cat_count_args,
                     const std::vector<double_array>& shares, const double_array& scale,
                     const std::vector<double_array>& values, const double_array& means,
                     double lower, double upper) {
    // As K is the length of codes itself, the codes test in check_margin_count cannot fail here;
    // only cat_counts and shares can disagree with it.
    const int K = static_cast<int>(codes.size());
    std::vector<int> cat_counts = int_values(cat_count_args);
    check_margin_count(K, codes.size(), cat_counts, shares.size(),
                       {"codes", "cat_counts", "shares"});
    check_target_lengths(cat_counts, shares, {"codes", "cat_counts", "shares"});
    const py::ssize_t M = scale.size();
    for (const auto& c : codes)
        if (c.size() != M) throw py::value_error("every codes array must hold one code per cell");
    // Their common length is J, the number of numeric means. Both may be empty, which gives J = 0.
    if (static_cast<py::ssize_t>(values.size()) != means.size())
        throw py::value_error("values and means must have the same length");
    for (const auto& v : values)
        if (v.size() != M) throw py::value_error("every values array must hold one value per cell");
    // Must precede cat_counts.data() below, since it may reallocate that vector.
    margin_pointers ptr = pointers_of(codes, shares, cat_counts);
    std::vector<const double*> value_ptr;
    for (const auto& v : values) value_ptr.push_back(v.data());
    // Only borrows: ptr, value_ptr, cat_counts and the argument arrays have to live until
    // tightest_bound returns.
    tlm::tightest_cells cells;
    cells.M = static_cast<int>(M);
    cells.K = K;
    cells.codes = ptr.codes.data();
    cells.cat_counts = cat_counts.data();
    cells.shares = ptr.targets.data();
    cells.scale = scale.data();
    cells.J = static_cast<int>(values.size());
    cells.values = value_ptr.data();
    cells.means = means.data();
    tlm::tightest_outcome out;
    {
        // The inner scope ends before the dictionary is built, because creating Python objects
        // needs the lock back. out is declared outside it so that the outcome survives.
        py::gil_scoped_release unlocked;
        out = tlm::tightest_bound(cells, side.value, lower, upper);
    }
    py::dict d;
    d["status"] = out.status;
    d["lower"] = out.lower;
    d["upper"] = out.upper;
    d["ratio"] = out.ratio;
    d["gap"] = out.gap;
    d["residual"] = out.residual;
    d["iterations"] = out.iterations;
    d["message"] = out.message;
    return d;
}

}  // namespace

// The defaults keep ratios at or above 0 with no upper limit. values and means have no default, so
// a call without numeric means passes them empty.
void register_tightest_bound(py::module_& m) {
    m.def("_tightest_bound", &tightest_py, TIGHTEST_DOC, py::arg("side"), py::arg("codes"),
          py::arg("cat_counts"), py::arg("shares"), py::arg("scale"), py::arg("values"),
          py::arg("means"), py::arg("lower") = 0.0,
          py::arg("upper") = std::numeric_limits<double>::infinity());
}

}  // namespace tlm_py
