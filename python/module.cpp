// The _tallowmere extension module (multi-phase initialisation).
#include "python/bindings.h"

// Runs at import: sets the docstring, then passes the module object to one register function after
// another.
PYBIND11_MODULE(_tallowmere, m) {
    m.doc() = "tallowmere C API bindings";
    tlm_py::register_calibrate(m);
    tlm_py::register_design_effect(m);
    tlm_py::register_tightest_bound(m);
    tlm_py::register_calibrate_cells(m);
    tlm_py::register_settings(m);
    tlm_py::register_vocabulary(m);
}
