#include <cstring>

#include "python/bindings.h"

namespace tlm_py {

// Runs on the calibrating thread, which does not hold the interpreter lock.
// Nothing the callable does (raising included) reaches the calibration.
void log_forward(const char* line, void* user_data) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject* callable = static_cast<PyObject*>(user_data);
    if (callable && PyCallable_Check(callable)) {
        PyObject* text =
            PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(std::strlen(line)), "strict");
        if (!text) {
            PyErr_Clear();
        } else {
            PyObject* ret = PyObject_CallOneArg(callable, text);
            if (!ret) PyErr_Clear();
            Py_XDECREF(ret);
            Py_DECREF(text);
        }
    }
    PyGILState_Release(gil);
}

}  // namespace tlm_py
