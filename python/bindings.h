// Pieces of the _tallowmere extension module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/tallowmere/tallowmere.h"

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

// What the Python side lends one native call, which runs without the
// interpreter lock: the log callable (null: none) and the exception a signal
// handler raised while the call ran (Ctrl-C's KeyboardInterrupt), kept until
// the binding raises it again. Made, used and destroyed with the lock held.
struct call_hooks {
    PyObject* log_callable = nullptr;
    PyObject* type = nullptr;  // the kept exception (null: none)
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    call_hooks() = default;
    call_hooks(const call_hooks&) = delete;
    call_hooks& operator=(const call_hooks&) = delete;
    ~call_hooks();
    // Keeps the exception now set, which it clears.
    void keep_error();
    // Sets the kept exception (KeyboardInterrupt when none was kept) and
    // throws error_already_set.
    [[noreturn]] void raise_kept();
};

// Log sink handing each line to the log callable of the call_hooks in
// user_data. Nothing the callable raises reaches the calibration, except an
// exception that is not an Exception (KeyboardInterrupt from a signal
// arriving while it ran, SystemExit), which is kept and stops the call.
void log_forward(const char* line, void* user_data);

// Cancel hook of the call_hooks in user_data: takes the lock and runs the
// pending signal handlers; one that raises stops the call, as does an
// exception log_forward kept.
bool signal_check(void* user_data);

// The settings dictionary as a calib_params (absent keys keep their defaults)
// and the result record as the dictionary of 44 keys.
tlm::calib_params settings_from(const pybind11::dict& d);
pybind11::dict result_dict(const tlm::calib_result& r);

// The margin arguments' names as an entry's error messages call them.
struct margin_arg_names {
    const char* codes;       // the K code arrays
    const char* cat_counts;  // the K category counts
    const char* targets;     // the K target arrays
};

// Pointers to the K code arrays and the K target arrays.
struct margin_pointers {
    std::vector<const int*> codes;       // one per margin, into the code arrays
    std::vector<const double*> targets;  // one per margin, into the target arrays
};

// One code array argument: a one-dimensional C-contiguous int8 or int16
// array as it is (bytes 1 or 2), anything else converted as int_array
// converts it (bytes 4).
struct code_arg {
    pybind11::array array;
    int bytes = 4;
};

// The K code arrays of a call: one-byte or two-byte codes handed on as they
// are when every array has that one width, else every array as int32.
struct code_arrays {
    std::vector<pybind11::array> arrays;  // the arrays read
    std::vector<const void*> pointers;    // one per margin, then a null
    int bytes = 4;                        // the width of every code
};
code_arrays code_arrays_of(const std::vector<code_arg>& codes);

// The plain ints of int_arg arguments.
std::vector<int> int_values(const std::vector<int_arg>& args);

// Refuses code arrays, category counts or target arrays whose number is not K.
void check_margin_count(int K, std::size_t n_codes, const std::vector<int>& cat_counts,
                        std::size_t n_targets, const margin_arg_names& names);

// Refuses a target array whose length is not its margin's category count.
void check_target_lengths(const std::vector<int>& cat_counts,
                          const std::vector<double_array>& targets, const margin_arg_names& names);

// The arrays' pointers, non-null even for K = 0 (cat_counts gets the same
// reserve, so that its data() is non-null too).
margin_pointers pointers_of(const std::vector<int_array>& codes,
                            const std::vector<double_array>& targets, std::vector<int>& cat_counts);

// settings_from(params) with the hooks installed: the signal check, and the
// log forwarded to log_callable when one is given and the level asks for
// lines.
tlm::calib_params settings_with_hooks(const pybind11::dict& params,
                                      const pybind11::object& log_callable, call_hooks& hooks);

// Runs one calibration without the interpreter lock: solve(settings) with
// the settings of params and the hooks installed, returning its status; a
// Ctrl-C the call stopped for is raised again here, with the lock held.
template <class Solve>
int run_released(const pybind11::dict& params, const pybind11::object& log_callable, Solve&& solve) {
    call_hooks hooks;
    const tlm::calib_params settings = settings_with_hooks(params, log_callable, hooks);
    try {
        pybind11::gil_scoped_release unlocked;
        return solve(settings);
    } catch (const tlm::calib_interrupted&) {
        hooks.raise_kept();
    }
}

// Sets the module's `settings` ({key: int or float}, in the order they are
// read) and `settings_none_is_default` (the keys for which None keeps the
// default), from the table settings_from reads.
void register_settings(pybind11::module_& m);

// Sets the module's `methods` ({name: id}, "auto" first, then the registry's
// rows in id order), `built_methods` (the names of those this build runs)
// and `statuses` ({name: code}).
void register_vocabulary(pybind11::module_& m);

// Registers `calibrate_cells` in the module.
void register_calibrate_cells(pybind11::module_& m);

// Registers `calibrate` in the module.
void register_calibrate(pybind11::module_& m);

// Registers `_design_effect` in the module.
void register_design_effect(pybind11::module_& m);

// Registers `_tightest_bound` in the module.
void register_tightest_bound(pybind11::module_& m);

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

template <>
struct type_caster<tlm_py::code_arg> {
    PYBIND11_TYPE_CASTER(
        tlm_py::code_arg,
        const_name("typing.Annotated[numpy.typing.ArrayLike, numpy.int8 | numpy.int16 | numpy.int32]"));
    bool load(handle src, bool convert) {
        if (isinstance<array>(src)) {
            const auto a = reinterpret_borrow<array>(src);
            if (a.ndim() == 1 && (a.flags() & array::c_style)) {
                const int bytes = a.dtype().is(dtype::of<std::int8_t>())    ? 1
                                  : a.dtype().is(dtype::of<std::int16_t>()) ? 2
                                                                            : 4;
                if (bytes != 4) {
                    value.array = a;
                    value.bytes = bytes;
                    return true;
                }
            }
        }
        type_caster<tlm_py::int_array> inner;
        if (!inner.load(src, convert)) return false;
        value.array = static_cast<tlm_py::int_array&>(inner);
        value.bytes = 4;
        return true;
    }
    static handle cast(const tlm_py::code_arg& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

}  // namespace detail
}  // namespace pybind11
