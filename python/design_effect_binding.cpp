// _design_effect(): converts and shape-checks the arguments, runs
// design_effect without the interpreter lock and returns its dictionary.

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "deff/design_effect.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {
namespace {

// Exposes one library computation to Python through a single wrapper. The wrapper fills an input
// struct with raw pointers into NumPy arrays, so those arrays have to stay alive until the library
// call returns. Optional arguments are nested: the codes and category counts are looked at only
// when an outcome is given and K is positive. Shape faults raise ValueError before the library
// runs, while a status other than DEFF_OK becomes a RuntimeError carrying the library's message.
const char* const DESIGN_EFFECT_DOC =
    "Compute Kish (1965) deff_K and H&V (2015) Eq 3.5 deff_H.\n"
    "Returns dict with keys: deff_K, deff_H, rank_def, message.\n"
    "Henry, K.A. & Valliant, R. (2015) Survey Methodology 41(2), 315-331.";

std::string shape_text(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        if (d > 0) s += ", ";
        s += std::to_string(a.shape(d));
    }
    // Matches Python's tuple notation: one dimension of 5 gives "(5,)", two give "(5, 2)".
    if (a.ndim() == 1) s += ",";
    return s + ")";
}

// Rejects an array whose shape is not `expected` (given as text for the
// message, e.g. "(n, K) = (5, 2)").
void require_shape(const py::array& a, const char* name, const std::string& expected,
                   py::ssize_t rows, py::ssize_t cols = -1) {
    // A negative cols asks for a 1-D array. The dimension count is tested first, so shape() is
    // never asked for an axis the array lacks.
    const bool ok = cols < 0 ? a.ndim() == 1 && a.shape(0) == rows
                             : a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == cols;
    if (!ok)
        throw py::value_error(std::string(name) + " must have shape " + expected + ", got " +
                              shape_text(a));
}

py::dict design_effect_py(const double_array& weights, const py::object& outcome,
                          const py::object& data_codes, const py::object& cat_counts,
                          int_arg K_arg) {
    const int K = K_arg.value;
    if (weights.ndim() != 1)
        throw py::value_error("w must be a 1-D array, got ndim=" + std::to_string(weights.ndim()));
    const py::ssize_t len = weights.shape(0);
    // Must precede the narrowing cast to int below.
    if (len > INT_MAX)
        throw py::value_error("w must hold at most " + std::to_string(INT_MAX) + " values, got " +
                              std::to_string(len));
    const std::string n_text = std::to_string(len);

    tlm::deff_inputs in;
    in.n = static_cast<int>(len);
    in.weights = weights.data();
    in.K = K;
    // Declared at function scope because conversion can create new arrays; these handles keep the
    // buffers behind the pointers in `in` alive through the call.
    double_array y;
    int_array codes, counts;
    if (!outcome.is_none()) {
        y = double_array(outcome);
        require_shape(y, "outcome", "(n,) = (" + n_text + ",)", len);
        in.outcome = y.data();
        // With K = 0, codes of shape (5, 2) are ignored without a shape check.
        if (K > 0) {
            const std::string k_text = std::to_string(K);
            if (!data_codes.is_none()) {
                codes = int_array(data_codes);
                require_shape(codes, "data_codes", "(n, K) = (" + n_text + ", " + k_text + ")", len,
                              K);
                in.data_codes = codes.data();
            }
            if (!cat_counts.is_none()) {
                counts = int_array(cat_counts);
                require_shape(counts, "cat_counts", "(K,) = (" + k_text + ",)", K);
                in.cat_counts = counts.data();
            }
        }
    }

    tlm::deff_result result;
    int status;
    {
        // The block ends before the throw and the dictionary, since building Python objects needs
        // the lock again.
        py::gil_scoped_release unlocked;
        status = tlm::design_effect(in, &result);
    }
    if (status != tlm::DEFF_OK) throw std::runtime_error(result.message);

    py::dict d;
    d["deff_K"] = result.deff_K;
    d["deff_H"] = result.deff_H;
    d["rank_def"] = result.rank_def;
    // strnlen keeps the read within the message buffer.
    d["message"] = py::str(result.message, strnlen(result.message, tlm::MESSAGE_SIZE));
    return d;
}

}  // namespace

void register_design_effect(py::module_& m) {
    m.def("_design_effect", &design_effect_py, DESIGN_EFFECT_DOC, py::arg("weights"),
          py::arg("outcome") = py::none(), py::arg("data_codes") = py::none(),
          py::arg("cat_counts") = py::none(), py::arg("K") = 0);
}

}  // namespace tlm_py
