// The hooks of one call into the module: the Python error kept from the
// calibrating thread and raised once the call returns (KeyboardInterrupt for
// a signal), and the cancel hook that checks for signals under the
// interpreter lock.
#include "python/bindings.h"

namespace tlm_py {

call_hooks::~call_hooks() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

void call_hooks::keep_error() { PyErr_Fetch(&type, &value, &traceback); }

void call_hooks::raise_kept() {
    if (!type) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    } else {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
    }
    throw pybind11::error_already_set();
}

// Runs on the calibrating thread, which does not hold the interpreter lock.
bool signal_check(void* user_data) {
    auto* hooks = static_cast<call_hooks*>(user_data);
    PyGILState_STATE gil = PyGILState_Ensure();
    if (!hooks->type && PyErr_CheckSignals() != 0) hooks->keep_error();
    const bool stop = hooks->type != nullptr;
    PyGILState_Release(gil);
    return stop;
}

}  // namespace tlm_py
