// Forwards the library's log lines to the caller's Python callable, under the
// interpreter lock; an exception from the callable is dropped, an interrupt
// kept for the end of the call.
#include <cstring>

#include "python/bindings.h"

namespace tlm_py {

// Runs on the calibrating thread, which does not hold the interpreter lock.
void log_forward(const char* line, void* user_data) {
    PyGILState_STATE gil = PyGILState_Ensure();
    auto* hooks = static_cast<call_hooks*>(user_data);
    PyObject* callable = hooks ? hooks->log_callable : nullptr;
    if (callable && PyCallable_Check(callable)) {
        PyObject* text =
            PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(std::strlen(line)), "strict");
        if (!text) {
            PyErr_Clear();
        } else {
            PyObject* ret = PyObject_CallOneArg(callable, text);
            if (!ret) {
                if (PyErr_ExceptionMatches(PyExc_Exception) || hooks->type)
                    PyErr_Clear();
                else
                    hooks->keep_error();
            }
            Py_XDECREF(ret);
            Py_DECREF(text);
        }
    }
    PyGILState_Release(gil);
}

}  // namespace tlm_py
