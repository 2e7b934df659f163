// The module's names for the library's integer vocabularies, so that the
// package reads them instead of listing them again: the methods (the solver
// registry's rows, and which of them this build runs) and the statuses.
#include "entry/solver_registry.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {
namespace {

struct status_name {
    int code;
    const char* name;
};

// The statuses under their names in the package (Status.NOT_CONVERGED, ...).
const status_name STATUSES[] = {
    {tlm::CALIB_CONVERGED, "converged"},
    {tlm::CALIB_NOCONV, "not_converged"},
    {tlm::CALIB_INFEASIBLE, "infeasible"},
    {tlm::CALIB_INVALID, "invalid_input"},
    {tlm::CALIB_BUDGET_EXHAUSTED, "budget_exhausted"},
    {tlm::CALIB_STALLED, "stalled"},
};

}  // namespace

void register_vocabulary(py::module_& m) {
    py::dict methods;
    py::list built;
    methods[tlm::algorithm_name(tlm::ALGO_AUTO)] = static_cast<int>(tlm::ALGO_AUTO);
    built.append(tlm::algorithm_name(tlm::ALGO_AUTO));
    for (const tlm::solver_entry& row : tlm::all_solvers()) {
        methods[row.name] = row.id;
        if (!row.has(tlm::NOT_BUILT)) built.append(row.name);
    }
    m.attr("methods") = methods;
    m.attr("built_methods") = py::tuple(built);
    py::dict statuses;
    for (const status_name& s : STATUSES) statuses[s.name] = s.code;
    m.attr("statuses") = statuses;
}

}  // namespace tlm_py
