// Pieces of the _tallowmere extension module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/tallowmere.h"

namespace tlm_py {

// Array arguments, converted to C-contiguous arrays of the given type (a
// converted copy when the input has another type or layout).
using double_array =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using int_array =
    pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// A 32-bit int argument converted like int but announced as plain "int" in
// generated signatures.
struct int_arg {
    int value = 0;
};

// Log sink handing each line to the Python callable in user_data.
void log_forward(const char* line, void* user_data);

// The settings dictionary as a calib_params (absent keys keep their defaults)
// and the result record as the dictionary of 42 keys.
tlm::calib_params settings_from(const pybind11::dict& d);
pybind11::dict result_dict(const tlm::calib_result& r);

// Registers `calibrate_cells` in the module.
void register_calibrate_cells(pybind11::module_& m);

// Registers `calibrate` in the module.
void register_calibrate(pybind11::module_& m);

// Registers `_design_effect` in the module.
void register_design_effect(pybind11::module_& m);

}  // namespace tlm_py

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tlm_py::int_arg> {
    PYBIND11_TYPE_CASTER(tlm_py::int_arg, const_name("int"));
    bool load(handle src, bool convert) {
        type_caster<int> inner;
        if (!inner.load(src, convert)) return false;
        value.value = static_cast<int>(inner);
        return true;
    }
    static handle cast(const tlm_py::int_arg& src, return_value_policy, handle) {
        return PyLong_FromLong(src.value);
    }
};

}  // namespace detail
}  // namespace pybind11
