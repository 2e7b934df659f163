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

// Two entries follow one path: checked_cells validates the shared arguments and fixes M,
// pointers_of makes tables of raw pointers, the outputs get neutral starting values, and
// run_released makes the library call before the result becomes Python objects. The numeric entry
// also checks sums, products and means, after the shared checks because their arrays are measured
// against M. The pointer tables own nothing: they point into the argument arrays, which must stay
// alive until the call returns. Bad shapes raise ValueError, while the outcome of the calibration
// comes back as the status.
const char* const CALIBRATE_CELLS_DOC =
    "Calibrate from cells: codes (K arrays of M, -1 missing), counts and initial masses of the M "
    "cells. Returns (status, factors, result_dict): weight = initial weight x factor of its cell.";

// The cells' arguments checked (counts, masses and codes of M cells, the
// margins' category counts and targets): the number of cells and the
// category counts.
struct cell_arguments {
    // checked_cells returns it between 1 and INT32_MAX, so the entries can narrow it to int
    // without loss.
    py::ssize_t M = 0;
    // One count per margin, K in all. The entries hold it by non-const reference because
    // pointers_of reserves room in it.
    std::vector<int> cat_counts;
};

// The order matters: counts gives M, check_margin_count then proves that codes, cat_counts and
// targets each have K entries, and only after that is codes indexed up to K and each target array
// compared with its category count. The first fault found is the one raised.
cell_arguments checked_cells(int K, const std::vector<int_array>& codes, const count_array& counts,
                             const double_array& masses, const std::vector<int_arg>& cat_count_args,
                             const std::vector<double_array>& targets) {
    if (counts.ndim() != 1) throw py::value_error("counts must be a 1D array");
    const py::ssize_t M = counts.shape(0);
    if (M == 0) throw py::value_error("no cells: counts is empty");
    if (M > INT32_MAX) throw py::value_error("more cells than a 32-bit index holds");
    if (masses.ndim() != 1 || masses.shape(0) != M)
        throw py::value_error(
            "masses must be a 1D array of the length of counts (M=" + std::to_string(M) + ")");
    std::vector<int> cat_counts = int_values(cat_count_args);
    const margin_arg_names names{"codes", "cat_counts", "targets"};
    check_margin_count(K, codes.size(), cat_counts, targets.size(), names);
    // ndim is tested as well as size, so a 2 by 3 array is refused for M = 6 although it holds six
    // codes.
    for (int k = 0; k < K; ++k)
        if (codes[static_cast<std::size_t>(k)].ndim() != 1 ||
            codes[static_cast<std::size_t>(k)].size() != M)
            throw py::value_error("codes[" + std::to_string(k) +
                                  "] must be a 1D array of length M=" + std::to_string(M));
    check_target_lengths(cat_counts, targets, names);
    return {M, std::move(cat_counts)};
}

py::tuple calibrate_cells(int_arg K_arg, const std::vector<int_array>& codes,
                          const count_array& counts, const double_array& masses,
                          const std::vector<int_arg>& cat_count_args,
                          const std::vector<double_array>& targets, const py::dict& params,
                          const py::object& log_callable) {
    const int K = K_arg.value;
    cell_arguments checked = checked_cells(K, codes, counts, masses, cat_count_args, targets);
    const py::ssize_t M = checked.M;
    std::vector<int>& cat_counts = checked.cat_counts;
    // Comes before cat_counts.data() is read below: pointers_of reserves capacity in cat_counts,
    // which can move its storage and would leave an earlier pointer dangling.
    const margin_pointers ptrs = pointers_of(codes, targets, cat_counts);

    py::array_t<double> factors(M);
    double* out = factors.mutable_data();
    // A factor of 1 leaves a cell's initial weight as it is, so entries the library does not write
    // still hold a defined, neutral value.
    for (py::ssize_t c = 0; c < M; ++c) out[c] = 1.0;
    tlm::calib_result result;
    // The interpreter lock is not held inside the callback, so it creates no Python objects and
    // works on buffers obtained beforehand. The result dictionary is built only after run_released
    // has returned.
    const int status = run_released(params, log_callable, [&](const tlm::calib_params& settings) {
        return tlm::calibrate_cells(static_cast<int>(M), K, ptrs.codes.data(), counts.data(),
                                    masses.data(), cat_counts.data(), ptrs.targets.data(), &settings,
                                    out, &result);
    });
    return py::make_tuple(status, factors, result_dict(result));
}

const char* const CALIBRATE_CELLS_NUMERIC_DOC =
    "calibrate_cells with numeric totals, for greg: sums (J arrays of M: per cell, the sum of d*x_j), "
    "products (J*J arrays of M: per cell, the sum of d*x_j*x_l, row-major in j, l) and means (J "
    "target means). Returns (status, alpha, beta, result_dict): weight = d * (alpha[cell] + "
    "x . beta), the weights totalling the masses' sum.";

py::tuple calibrate_cells_numeric(int_arg K_arg, const std::vector<int_array>& codes,
                                  const count_array& counts, const double_array& masses,
                                  const std::vector<int_arg>& cat_count_args,
                                  const std::vector<double_array>& targets, const py::dict& params,
                                  const py::object& log_callable,
                                  const std::vector<double_array>& sums,
                                  const std::vector<double_array>& products,
                                  const std::vector<double>& means) {
    const int K = K_arg.value;
    cell_arguments checked = checked_cells(K, codes, counts, masses, cat_count_args, targets);
    const py::ssize_t M = checked.M;
    std::vector<int>& cat_counts = checked.cat_counts;
    // J is taken from sums, and means and products are measured against it. J = 0 with three empty
    // lists passes these checks and gives an empty beta.
    const std::size_t J = sums.size();
    if (means.size() != J)
        throw py::value_error("means must have one value per numeric column (got " +
                              std::to_string(means.size()) + " for " + std::to_string(J) + ")");
    // Every ordered pair (j, l) has its own array, the symmetric ones included: J = 2 needs four,
    // in the order (0,0), (0,1), (1,0), (1,1).
    if (products.size() != J * J)
        throw py::value_error("products must hold J*J arrays (J=" + std::to_string(J) + ")");
    std::vector<const double*> sum_ptrs, product_ptrs;
    for (const auto& a : sums) {
        if (a.ndim() != 1 || a.shape(0) != M)
            throw py::value_error("sums[j] must be a 1D array of length M=" + std::to_string(M));
        sum_ptrs.push_back(a.data());
    }
    for (const auto& a : products) {
        if (a.ndim() != 1 || a.shape(0) != M)
            throw py::value_error("products[j] must be a 1D array of length M=" +
                                  std::to_string(M));
        product_ptrs.push_back(a.data());
    }
    // Holds pointers into sum_ptrs, product_ptrs and means. Both vectors are complete by now; a
    // later push_back could reallocate them and invalidate what is stored here.
    tlm::cell_numeric_totals numeric;
    numeric.J = static_cast<int>(J);
    numeric.sums = sum_ptrs.data();
    numeric.products = product_ptrs.data();
    numeric.means = means.data();
    const margin_pointers ptrs = pointers_of(codes, targets, cat_counts);

    py::array_t<double> alpha(M), beta(static_cast<py::ssize_t>(J));
    double* a_out = alpha.mutable_data();
    double* b_out = beta.mutable_data();
    // With alpha 1 and beta 0 the documented formula gives d * (1 + 0) = d, so the starting
    // outputs stand for unchanged weights.
    for (py::ssize_t c = 0; c < M; ++c) a_out[c] = 1.0;
    for (std::size_t j = 0; j < J; ++j) b_out[j] = 0.0;
    tlm::calib_result result;
    const int status = run_released(params, log_callable, [&](const tlm::calib_params& settings) {
        return tlm::calibrate_cells_numeric(static_cast<int>(M), K, ptrs.codes.data(),
                                            counts.data(), masses.data(), cat_counts.data(),
                                            ptrs.targets.data(), &numeric, &settings, a_out, b_out,
                                            &result);
    });
    return py::make_tuple(status, alpha, beta, result_dict(result));
}

}  // namespace

// The three numeric arguments follow kw_only, so Python callers must name them, and they have no
// defaults. The default params dictionary is created once, at registration, and shared by the
// calls that omit it, so it must not be modified.
void register_calibrate_cells(py::module_& m) {
    m.def("calibrate_cells_numeric", &calibrate_cells_numeric, CALIBRATE_CELLS_NUMERIC_DOC,
          py::arg("K"), py::arg("codes"), py::arg("counts"), py::arg("masses"),
          py::arg("cat_counts"), py::arg("targets"), py::arg("params") = py::dict(),
          py::arg("log_callable") = py::none(), py::kw_only(), py::arg("sums"),
          py::arg("products"), py::arg("means"));
    m.def("calibrate_cells", &calibrate_cells, CALIBRATE_CELLS_DOC, py::arg("K"), py::arg("codes"),
          py::arg("counts"), py::arg("masses"), py::arg("cat_counts"), py::arg("targets"),
          py::arg("params") = py::dict(), py::arg("log_callable") = py::none());
}

}  // namespace tlm_py
