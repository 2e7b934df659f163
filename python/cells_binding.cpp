// calibrate_cells(): the cells' codes, counts and masses in, one factor per
// cell out; calibrate_cells runs without the interpreter lock.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {
namespace {

using count_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

const char* const CALIBRATE_CELLS_DOC =
    "Calibrate from cells: codes (K arrays of M, -1 missing), counts and initial masses of the M "
    "cells. Returns (status, factors, result_dict): weight = initial weight x factor of its cell.";

py::tuple calibrate_cells(int_arg K_arg, const std::vector<int_array>& codes,
                          const count_array& counts, const double_array& masses,
                          const std::vector<int_arg>& cat_count_args,
                          const std::vector<double_array>& targets, const py::dict& params,
                          const py::object& log_callable) {
    const int K = K_arg.value;
    if (counts.ndim() != 1) throw py::value_error("counts must be a 1D array");
    const py::ssize_t M = counts.shape(0);
    if (M == 0) throw py::value_error("no cells: counts is empty");
    if (M > INT32_MAX) throw py::value_error("more cells than a 32-bit index holds");
    if (masses.ndim() != 1 || masses.shape(0) != M)
        throw py::value_error(
            "masses must be a 1D array of the length of counts (M=" + std::to_string(M) + ")");
    std::vector<int> cat_counts;
    for (const auto& c : cat_count_args) cat_counts.push_back(c.value);
    auto length_error = [K](const char* name, std::size_t got) {
        return py::value_error(std::string(name) + " must have length K=" + std::to_string(K) +
                               " (got " + std::to_string(got) + ")");
    };
    const std::size_t k_len = static_cast<std::size_t>(K < 0 ? -1 : K);
    if (K < 0 || codes.size() != k_len) throw length_error("codes", codes.size());
    if (cat_counts.size() != k_len) throw length_error("cat_counts", cat_counts.size());
    if (targets.size() != k_len) throw length_error("targets", targets.size());
    for (int k = 0; k < K; ++k)
        if (codes[static_cast<std::size_t>(k)].ndim() != 1 ||
            codes[static_cast<std::size_t>(k)].size() != M)
            throw py::value_error("codes[" + std::to_string(k) +
                                  "] must be a 1D array of length M=" + std::to_string(M));
    for (int k = 0; k < K; ++k) {
        const py::ssize_t count = targets[static_cast<std::size_t>(k)].size();
        if (count != cat_counts[static_cast<std::size_t>(k)])
            throw py::value_error("targets[" + std::to_string(k) + "] length " +
                                  std::to_string(count) + " but cat_counts[" + std::to_string(k) +
                                  "] expects " +
                                  std::to_string(cat_counts[static_cast<std::size_t>(k)]));
    }

    // Reserved capacity keeps data() non-null for K = 0, so that the entry
    // reports the real fault.
    std::vector<const int*> code_ptrs;
    std::vector<const double*> target_ptrs;
    code_ptrs.reserve(codes.size() + 1);
    target_ptrs.reserve(targets.size() + 1);
    cat_counts.reserve(cat_counts.size() + 1);
    for (const auto& a : codes) code_ptrs.push_back(a.data());
    for (const auto& a : targets) target_ptrs.push_back(a.data());

    py::array_t<double> factors(M);
    double* out = factors.mutable_data();
    for (py::ssize_t c = 0; c < M; ++c) out[c] = 1.0;
    tlm::calib_params settings = settings_from(params);
    if (!log_callable.is_none() && settings.verbose > 0) {
        settings.log_fn = log_forward;
        settings.log_user_data = log_callable.ptr();
    }
    tlm::calib_result result;
    int status;
    {
        py::gil_scoped_release unlocked;
        status = tlm::calibrate_cells(static_cast<int>(M), K, code_ptrs.data(), counts.data(),
                                      masses.data(), cat_counts.data(), target_ptrs.data(),
                                      &settings, out, &result);
    }
    return py::make_tuple(status, factors, result_dict(result));
}

}  // namespace

void register_calibrate_cells(py::module_& m) {
    m.def("calibrate_cells", &calibrate_cells, CALIBRATE_CELLS_DOC, py::arg("K"), py::arg("codes"),
          py::arg("counts"), py::arg("masses"), py::arg("cat_counts"), py::arg("targets"),
          py::arg("params") = py::dict(), py::arg("log_callable") = py::none());
}

}  // namespace tlm_py
