// calibrate(): converts the arguments, runs calibrate_weights_into without the
// interpreter lock (Ctrl-C stops it with KeyboardInterrupt) and turns the
// result record into a dictionary. The tables of the settings and result keys
// are the module's only list of them: `settings` exports the first (and
// `settings_without_effect` the keys still accepted that nothing reads).
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "include/tallowmere/tallowmere.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {
namespace {

// Binds one native calibration to Python through two tables of member pointers. settings_from
// walks SETTINGS to fill calib_params from a dictionary, result_dict walks RESULTS to turn the
// finished record into one, and register_settings publishes the first table's keys and types.
// calibrate checks every shape while it holds the interpreter lock, gathers raw pointers into the
// arrays, and only then lets run_released drop the lock for the solve. Those pointers own nothing,
// so the arrays and vectors behind them are locals or arguments of calibrate that outlive the
// call.
const char* const CALIBRATE_DOC =
    "Calibrate survey weights; the caller's weights are only read. Returns (status, weights, "
    "result_dict): the calibrated weights in a new array.";

// One dictionary key and the record member it maps to: an int, a double or
// (results only) the message text.
template <class Record>
struct field_entry {
    // The key is kept as a bare pointer, not copied, so it must be a string that lives as long as
    // the table; the rows pass literals.
    const char* key;
    // A row sets exactly one of integer, real and text, or none of them when unread is true. The
    // loops over the tables test these pointers for null to learn the value's kind, so a row with
    // two set would be converted twice.
    int Record::*integer = nullptr;
    double Record::*real = nullptr;
    char (Record::*text)[tlm::MESSAGE_SIZE] = nullptr;
    bool none_is_default = false;  // a None value keeps the default
    bool unread = false;           // a number accepted and read by nothing
};

// Gives the bare true in a table row a readable name.
constexpr bool NONE_IS_DEFAULT = true;

// The overloads of field choose the slot from the member's own type, so a row cannot declare a
// double member as an int. Only the int form can let None stand for the default.
template <class Record>
constexpr field_entry<Record> field(const char* key, int Record::*m, bool none_is_default = false) {
    return {key, m, nullptr, nullptr, none_is_default};
}
template <class Record>
constexpr field_entry<Record> field(const char* key, double Record::*m) {
    return {key, nullptr, m, nullptr, false};
}
// The array length is part of the member's type, so only a char array of exactly MESSAGE_SIZE
// elements matches; result_dict relies on that length as its reading limit.
template <class Record>
constexpr field_entry<Record> field(const char* key, char (Record::*m)[tlm::MESSAGE_SIZE]) {
    return {key, nullptr, nullptr, m, false};
}

// A settings key kept for the callers that pass it: a number, read by
// nothing.
constexpr field_entry<tlm::calib_params> unread_setting(const char* key) {
    // With all three member pointers null, settings_from has nowhere to store the value; the last
    // true makes it check that the value is a number all the same.
    return {key, nullptr, nullptr, nullptr, false, true};
}

// A result key; the member may be one of the reports calib_result is made of.
using result_entry = field_entry<tlm::calib_result>;
// A member inherited from a report has the type int calib_report::*, from which field would deduce
// the base as its Record and return an entry of the wrong type. A parameter spelled with
// calib_result makes the compiler convert the pointer to the derived class first, so each row of
// RESULTS has one type.
constexpr result_entry result_field(const char* key, int tlm::calib_result::*m) {
    return field(key, m);
}
constexpr result_entry result_field(const char* key, double tlm::calib_result::*m) {
    return field(key, m);
}
constexpr result_entry result_field(const char* key,
                                    char (tlm::calib_result::*m)[tlm::MESSAGE_SIZE]) {
    return field(key, m);
}

// The settings dictionary's keys, in the order the module reads them.
const field_entry<tlm::calib_params> SETTINGS[] = {
    field("min_weight", &tlm::calib_params::min_weight),
    field("max_weight", &tlm::calib_params::max_weight),
    field("inner_max_iter", &tlm::calib_params::inner_max_iter),
    field("outer_max_iter", &tlm::calib_params::outer_max_iter),
    field("tol_abs", &tlm::calib_params::tol_abs),
    field("verbose", &tlm::calib_params::verbose),
    field("algorithm", &tlm::calib_params::algorithm),
    unread_setting("epsilon"),  // no effect: once a tolerance, no method reads it
    field("bounds_mode", &tlm::calib_params::bounds_mode),
    field("bounds_on", &tlm::calib_params::bounds_on),
    field("pct_tol", &tlm::calib_params::pct_tol),
    field("absolute_tol", &tlm::calib_params::absolute_tol),
    field("metric", &tlm::calib_params::metric),
    field("rule", &tlm::calib_params::rule),
    field("stop_when", &tlm::calib_params::stop_when),
    field("sor_enabled", &tlm::calib_params::sor_enabled),
    field("sor_auto", &tlm::calib_params::sor_auto),
    field("sor_omega_init", &tlm::calib_params::sor_omega_init),
    field("sor_omega_min", &tlm::calib_params::sor_omega_min),
    field("sor_omega_max", &tlm::calib_params::sor_omega_max),
    field("sor_omega_fixed", &tlm::calib_params::sor_omega_fixed),
    field("sor_burnin", &tlm::calib_params::sor_burnin),
    field("sor_omega_mode_id", &tlm::calib_params::sor_omega_mode_id, NONE_IS_DEFAULT),
    field("homotopy_levels", &tlm::calib_params::homotopy_levels),
    field("homotopy_start_factor", &tlm::calib_params::homotopy_start_factor),
    field("homotopy_end_factor", &tlm::calib_params::homotopy_end_factor),
    field("homotopy_budget_p", &tlm::calib_params::homotopy_budget_p),
    field("scheduler", &tlm::calib_params::scheduler),
    field("eta_mode", &tlm::calib_params::eta_mode),
    field("eta_start", &tlm::calib_params::eta_start),
    field("eta_end", &tlm::calib_params::eta_end),
    field("eta_schedule_power", &tlm::calib_params::eta_schedule_power),
    field("capacity_penalty", &tlm::calib_params::capacity_penalty),
    field("newton_tsvd_ratio", &tlm::calib_params::newton_tsvd_ratio),
    field("accelerate", &tlm::calib_params::accelerate),
    field("alm_penalty", &tlm::calib_params::alm_penalty),
    field("ridge_lambda", &tlm::calib_params::ridge_lambda),
    field("threads", &tlm::calib_params::threads),
    field("max_deff", &tlm::calib_params::max_deff),
};

// The result dictionary's keys, in the order the module writes them.
const result_entry RESULTS[] = {
    result_field("status", &tlm::calib_result::status),
    result_field("iterations", &tlm::calib_result::iterations),
    result_field("max_error", &tlm::calib_result::max_error),
    result_field("algorithm_used", &tlm::calib_result::algorithm_used),
    result_field("message", &tlm::calib_result::message),
    result_field("n_bounds_violated", &tlm::calib_result::n_bounds_violated),
    result_field("n_bounds_clamped", &tlm::calib_result::n_bounds_clamped),
    result_field("mean_error", &tlm::calib_result::mean_error),
    result_field("kl", &tlm::calib_result::kl),
    result_field("chi2", &tlm::calib_result::chi2),
    result_field("l1_weight_change", &tlm::calib_result::l1_weight_change),
    result_field("grake_norm", &tlm::calib_result::grake_norm),
    result_field("convergence_metric", &tlm::calib_result::convergence_metric),
    result_field("convergence_rule", &tlm::calib_result::convergence_rule),
    result_field("convergence_tol", &tlm::calib_result::convergence_tol),
    result_field("convergence_iter", &tlm::calib_result::convergence_iter),
    result_field("convergence_solver_objective", &tlm::calib_result::convergence_solver_objective),
    result_field("convergence_minimized_metric", &tlm::calib_result::convergence_minimized_metric),
    result_field("best_error", &tlm::calib_result::best_error),
    result_field("best_iter", &tlm::calib_result::best_iter),
    result_field("sor_min_omega", &tlm::calib_result::sor_min_omega),
    result_field("sor_n_damped", &tlm::calib_result::sor_n_damped),
    result_field("sor_omega_mean", &tlm::calib_result::sor_omega_mean),
    result_field("sor_any_latched", &tlm::calib_result::sor_any_latched),
    result_field("sor_n_pinned_fb", &tlm::calib_result::sor_n_pinned_fb),
    result_field("sor_n_warmup_fb", &tlm::calib_result::sor_n_warmup_fb),
    result_field("sor_n_conv_fb", &tlm::calib_result::sor_n_conv_fb),
    result_field("sor_n_resid_grew", &tlm::calib_result::sor_n_resid_grew),
    result_field("sor_n_monotone_cd", &tlm::calib_result::sor_n_monotone_cd),
    result_field("alm_capacity_mu_final", &tlm::calib_result::alm_capacity_mu_final),
    result_field("alm_n_growth_events", &tlm::calib_result::alm_n_growth_events),
    result_field("alm_max_dual_norm", &tlm::calib_result::alm_max_dual_norm),
    result_field("alm_sum_drift", &tlm::calib_result::alm_sum_drift),
    result_field("metric_first_check", &tlm::calib_result::metric_first_check),
    result_field("metric_prev_check", &tlm::calib_result::metric_prev_check),
    result_field("prev_check_iter", &tlm::calib_result::prev_check_iter),
    result_field("homotopy_levels_used", &tlm::calib_result::homotopy_levels_used),
    result_field("homotopy_final_factor", &tlm::calib_result::homotopy_final_factor),
    result_field("greedy_sweeps_taken", &tlm::calib_result::greedy_sweeps_taken),
    result_field("eta_final", &tlm::calib_result::eta_final),
    result_field("min_alpha_seen", &tlm::calib_result::min_alpha_seen),
    result_field("final_alpha", &tlm::calib_result::final_alpha),
    result_field("n_cells_active", &tlm::calib_result::n_cells_active),
    result_field("first_algorithm", &tlm::calib_result::first_algorithm),
    result_field("retry_status", &tlm::calib_result::retry_status),
    result_field("deff_reached", &tlm::calib_result::deff_reached),
    result_field("deff_multiplier", &tlm::calib_result::deff_multiplier),
    result_field("deff_smallest", &tlm::calib_result::deff_smallest),
};

// Adding or dropping a row stops the build until the number here is changed too. A new member of
// calib_params or calib_result without a row is not caught.
static_assert(sizeof SETTINGS / sizeof SETTINGS[0] == 39, "39 settings keys");
static_assert(sizeof RESULTS / sizeof RESULTS[0] == 48, "48 result keys");

}  // namespace

// Starts from the defaults and overwrites only what the dictionary names. It walks the table, not
// the dictionary, so a key the table lacks is ignored without an error. It reads Python objects
// and therefore needs the interpreter lock.
tlm::calib_params settings_from(const py::dict& d) {
    tlm::calib_params p = tlm::calib_default_params();
    for (const auto& f : SETTINGS) {
        if (!d.contains(f.key)) continue;
        const py::object value = d[f.key];
        // None leaves the default in place only for rows that allow it, such as sor_omega_mode_id;
        // for any other key None reaches the cast below and raises.
        if (f.none_is_default && value.is_none()) continue;
        // The result is dropped; the cast is there for its exception when the value is not a
        // number.
        if (f.unread) (void)py::cast<double>(value);
        // The int cast refuses a Python float, so algorithm = 1.0 raises instead of being
        // truncated, and so does a value beyond the int range. The double cast below takes either
        // kind: max_weight = 5 is stored as 5.0.
        if (f.integer) p.*f.integer = py::cast<int>(value);
        if (f.real) p.*f.real = py::cast<double>(value);
    }
    return p;
}

// Derives all three attributes from the table that settings_from reads, so they follow any change
// to its rows. Python dictionaries keep insertion order, which gives `settings` the order of the
// table.
void register_settings(py::module_& m) {
    py::dict types;
    py::list none_is_default;
    py::list without_effect;
    const py::object int_type = py::module_::import("builtins").attr("int");
    const py::object float_type = py::module_::import("builtins").attr("float");
    for (const auto& f : SETTINGS) {
        // A row without an int member counts as float. That covers the double members and the
        // unread keys: algorithm maps to int, max_weight to float and epsilon to float.
        types[f.key] = f.integer ? int_type : float_type;
        if (f.none_is_default) none_is_default.append(f.key);
        if (f.unread) without_effect.append(f.key);
    }
    m.attr("settings") = types;
    m.attr("settings_none_is_default") = py::frozenset(none_is_default);
    m.attr("settings_without_effect") = py::frozenset(without_effect);
}

// Writes every row's key whatever the status, so callers can index the dictionary without testing
// for a key. Infinite initial values, such as best_error before any check, arrive as Python's inf.
// It creates Python objects and needs the interpreter lock.
py::dict result_dict(const tlm::calib_result& r) {
    py::dict d;
    for (const auto& f : RESULTS) {
        if (f.integer) d[f.key] = r.*f.integer;
        if (f.real) d[f.key] = r.*f.real;
        if (f.text) {
            const char* text = r.*f.text;
            // strnlen stops at the array's end should the text fill it without a terminator, and
            // "replace" substitutes bytes that are not valid UTF-8, as when a long message is cut
            // inside a character. The decoder returns a new reference, which reinterpret_steal
            // takes over without counting it again.
            d[f.key] = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                text, static_cast<Py_ssize_t>(strnlen(text, tlm::MESSAGE_SIZE)), "replace"));
        }
    }
    return d;
}

namespace {

// Bad shapes raise ValueError before any solving; what the library itself refuses comes back as a
// status, for example 3 (CALIB_INVALID), with the weights and the dictionary. The order matters:
// counts are checked before the loops that index by margin, and all pointers are taken before the
// lock is released.
py::tuple calibrate(int_arg n_arg, int_arg K_arg, const double_array& weights,
                    const std::vector<code_arg>& group_id_args,
                    const std::vector<int_arg>& cat_count_args,
                    const std::vector<double_array>& targets, const py::dict& params,
                    const py::object& log_callable,
                    const std::optional<std::vector<double_array>>& numeric_arg,
                    const std::optional<std::vector<double>>& numeric_means_arg,
                    const std::optional<double_array>& row_lo_arg,
                    const std::optional<double_array>& row_hi_arg) {
    const int n = n_arg.value;
    const int K = K_arg.value;
    std::vector<int> cat_counts = int_values(cat_count_args);
    // A negative n is refused here too, since no array has a negative length.
    if (weights.ndim() != 1 || weights.shape(0) != n)
        throw py::value_error("weights must be 1D array of length n");
    const margin_arg_names names{"group_ids_list", "cat_counts_list", "targets_list"};
    // Codes of one or two bytes are handed to the library as they are.
    const code_arrays codes = code_arrays_of(group_id_args);
    // A reference, not a copy: `codes` owns the arrays its pointers lead into and must stay alive
    // until the solve returns.
    const std::vector<py::array>& group_ids = codes.arrays;
    // Must come before the loop below, which indexes group_ids up to K - 1 and would run past the
    // end if fewer arrays were given.
    check_margin_count(K, group_ids.size(), cat_counts, targets.size(), names);
    for (int k = 0; k < K; ++k)
        if (group_ids[static_cast<std::size_t>(k)].size() != n)
            throw py::value_error("group_ids[k] length must equal n");
    check_target_lengths(cat_counts, targets, names);

    // Numeric auxiliaries: J arrays of n values and J means.
    if (numeric_arg.has_value() != numeric_means_arg.has_value())
        throw py::value_error("numeric and numeric_means must be given together");
    std::vector<double_array> numeric_columns;
    std::vector<double> numeric_means;
    if (numeric_arg) {
        // Copies array handles, not their values, so the columns still share the arguments' data.
        numeric_columns = *numeric_arg;
        numeric_means = *numeric_means_arg;
        // Pairs column j with mean j; two columns with three means raise "got 3 for 2".
        if (numeric_means.size() != numeric_columns.size())
            throw py::value_error("numeric_means must have one value per numeric column (got " +
                                  std::to_string(numeric_means.size()) + " for " +
                                  std::to_string(numeric_columns.size()) + ")");
        for (const auto& column : numeric_columns)
            if (column.ndim() != 1 || column.shape(0) != n)
                throw py::value_error("numeric[j] must be a 1D array of length n");
    }
    std::vector<const double*> numeric_ptrs;
    // The extra place makes data() non-null even when there are no columns.
    numeric_ptrs.reserve(numeric_columns.size() + 1);
    for (const auto& column : numeric_columns) numeric_ptrs.push_back(column.data());
    tlm::numeric_totals numeric;
    // Without numeric columns J is 0, which the entry treats as a call with margins alone, so the
    // record can be passed in every case. An empty list given for both arguments has the same
    // effect.
    numeric.J = static_cast<int>(numeric_columns.size());
    numeric.columns = numeric_ptrs.data();
    numeric.means = numeric_means.data();
    // The rows' own boxes on the ratio to the initial weight.
    if (row_lo_arg.has_value() != row_hi_arg.has_value())
        throw py::value_error("row_lo and row_hi must be given together");
    if (row_lo_arg) {
        // Tests the columns rather than the argument, so an empty numeric list does not qualify
        // for row boxes.
        if (numeric_columns.empty())
            throw py::value_error("row_lo and row_hi come with numeric columns");
        // The list holds pointers, so both arrays get the same check without being copied.
        for (const double_array* box : {&*row_lo_arg, &*row_hi_arg})
            if (box->ndim() != 1 || box->shape(0) != n)
                throw py::value_error("row_lo and row_hi must be 1D arrays of length n");
        // Borrowed from the optional arguments, which live until calibrate returns.
        numeric.row_lo = row_lo_arg->data();
        numeric.row_hi = row_hi_arg->data();
    }

    // The calibrated weights go to a fresh array that becomes the returned
    // one; the caller's array is read only.
    py::array_t<double> out(static_cast<py::ssize_t>(n < 0 ? 0 : n));
    // Taken while the lock is held, because mutable_data may raise a Python error if the array is
    // not writeable. The new array's values are not initialised; the entry fills them.
    double* buffer = out.mutable_data();

    // The code list is empty because `codes` already holds the code pointers in their own width.
    // This call may also move cat_counts' storage by reserving space, so cat_counts.data() is to
    // be read only after it.
    const margin_pointers ptrs = pointers_of({}, targets, cat_counts);
    tlm::calib_result result;
    // The lambda runs without the interpreter lock. It captures by reference and uses only plain
    // pointers and numbers, so no Python reference count changes; copying an array or making a
    // Python object inside it would break that. If Ctrl-C stops the solve, run_released raises
    // here and the new array is discarded.
    const int status = run_released(params, log_callable, [&](const tlm::calib_params& settings) {
        return tlm::calibrate_weights_codes(n, K, weights.data(), buffer, codes.pointers.data(),
                                            codes.bytes, cat_counts.data(), ptrs.targets.data(),
                                            &numeric, &settings, &result);
    });
    // The status appears twice, first in the tuple and again under "status" in the dictionary,
    // with the same value.
    return py::make_tuple(status, out, result_dict(result));
}

}  // namespace

// The empty params dictionary is created once, at registration, and shared by every call that
// omits it, so the binding must only read it. Arguments after kw_only have to be named. None for
// an optional argument becomes an empty std::optional through the casters of pybind11/stl.h, which
// also convert the lists to vectors.
void register_calibrate(py::module_& m) {
    m.def("calibrate", &calibrate, CALIBRATE_DOC, py::arg("n"), py::arg("K"), py::arg("weights"),
          py::arg("group_ids"), py::arg("cat_counts"), py::arg("targets"),
          py::arg("params") = py::dict(), py::arg("log_callable") = py::none(), py::kw_only(),
          py::arg("numeric") = py::none(), py::arg("numeric_means") = py::none(),
          py::arg("row_lo") = py::none(), py::arg("row_hi") = py::none());
}

}  // namespace tlm_py
