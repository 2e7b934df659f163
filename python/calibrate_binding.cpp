// calibrate(): converts the arguments, runs calibrate_weights without the
// interpreter lock and turns the result record into a dictionary.
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/tallowmere.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace tlm_py {
namespace {


const char* const CALIBRATE_DOC =
    "Calibrate survey weights in-place. Returns (status, weights_copy, result_dict).";

template <class T>
void read_setting(const py::dict& params, const char* key, T& field) {
    if (params.contains(key)) field = py::cast<T>(params[key]);
}

tlm::calib_params settings_from(const py::dict& d) {
    tlm::calib_params p = tlm::calib_default_params();
    read_setting(d, "min_weight", p.min_weight);
    read_setting(d, "max_weight", p.max_weight);
    read_setting(d, "inner_max_iter", p.inner_max_iter);
    read_setting(d, "outer_max_iter", p.outer_max_iter);
    read_setting(d, "tol_abs", p.tol_abs);
    read_setting(d, "verbose", p.verbose);
    read_setting(d, "algorithm", p.algorithm);
    read_setting(d, "epsilon", p.epsilon);
    read_setting(d, "bounds_mode", p.bounds_mode);
    read_setting(d, "pct_tol", p.pct_tol);
    read_setting(d, "absolute_tol", p.absolute_tol);
    read_setting(d, "metric", p.metric);
    read_setting(d, "rule", p.rule);
    read_setting(d, "stop_when", p.stop_when);
    read_setting(d, "sor_enabled", p.sor_enabled);
    read_setting(d, "sor_auto", p.sor_auto);
    read_setting(d, "sor_omega_init", p.sor_omega_init);
    read_setting(d, "sor_omega_min", p.sor_omega_min);
    read_setting(d, "sor_omega_max", p.sor_omega_max);
    read_setting(d, "sor_omega_fixed", p.sor_omega_fixed);
    read_setting(d, "sor_burnin", p.sor_burnin);
    if (d.contains("sor_omega_mode_id") && !d["sor_omega_mode_id"].is_none())
        p.sor_omega_mode_id = py::cast<int>(d["sor_omega_mode_id"]);
    read_setting(d, "homotopy_levels", p.homotopy_levels);
    read_setting(d, "homotopy_start_factor", p.homotopy_start_factor);
    read_setting(d, "homotopy_end_factor", p.homotopy_end_factor);
    read_setting(d, "homotopy_budget_p", p.homotopy_budget_p);
    read_setting(d, "scheduler", p.scheduler);
    read_setting(d, "eta_mode", p.eta_mode);
    read_setting(d, "eta_start", p.eta_start);
    read_setting(d, "eta_end", p.eta_end);
    read_setting(d, "eta_schedule_power", p.eta_schedule_power);
    read_setting(d, "capacity_penalty", p.capacity_penalty);
    read_setting(d, "newton_tsvd_ratio", p.newton_tsvd_ratio);
    read_setting(d, "accelerate", p.accelerate);
    read_setting(d, "alm_penalty", p.alm_penalty);
    read_setting(d, "ridge_lambda", p.ridge_lambda);
    return p;
}

py::dict result_dict(const tlm::calib_result& r) {
    py::dict d;
    d["status"] = r.status;
    d["iterations"] = r.iterations;
    d["max_error"] = r.max_error;
    d["algorithm_used"] = r.algorithm_used;
    d["message"] = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(r.message, static_cast<Py_ssize_t>(strnlen(r.message, tlm::MESSAGE_SIZE)),
                             "replace"));
    d["n_bounds_violated"] = r.n_bounds_violated;
    d["n_bounds_clamped"] = r.n_bounds_clamped;
    d["mean_error"] = r.mean_error;
    d["kl"] = r.kl;
    d["chi2"] = r.chi2;
    d["l1_weight_change"] = r.l1_weight_change;
    d["grake_norm"] = r.grake_norm;
    d["convergence_metric"] = r.convergence_metric;
    d["convergence_rule"] = r.convergence_rule;
    d["convergence_tol"] = r.convergence_tol;
    d["convergence_iter"] = r.convergence_iter;
    d["convergence_solver_objective"] = r.convergence_solver_objective;
    d["convergence_minimized_metric"] = r.convergence_minimized_metric;
    d["best_error"] = r.best_error;
    d["best_iter"] = r.best_iter;
    d["sor_min_omega"] = r.sor_min_omega;
    d["sor_n_damped"] = r.sor_n_damped;
    d["sor_omega_mean"] = r.sor_omega_mean;
    d["sor_any_latched"] = r.sor_any_latched;
    d["sor_n_pinned_fb"] = r.sor_n_pinned_fb;
    d["sor_n_warmup_fb"] = r.sor_n_warmup_fb;
    d["sor_n_conv_fb"] = r.sor_n_conv_fb;
    d["sor_n_resid_grew"] = r.sor_n_resid_grew;
    d["sor_n_monotone_cd"] = r.sor_n_monotone_cd;
    d["alm_capacity_mu_final"] = r.alm_capacity_mu_final;
    d["alm_n_growth_events"] = r.alm_n_growth_events;
    d["alm_max_dual_norm"] = r.alm_max_dual_norm;
    d["alm_sum_drift"] = r.alm_sum_drift;
    d["metric_first_check"] = r.metric_first_check;
    d["metric_prev_check"] = r.metric_prev_check;
    d["prev_check_iter"] = r.prev_check_iter;
    d["homotopy_levels_used"] = r.homotopy_levels_used;
    d["homotopy_final_factor"] = r.homotopy_final_factor;
    d["greedy_sweeps_taken"] = r.greedy_sweeps_taken;
    d["eta_final"] = r.eta_final;
    d["min_alpha_seen"] = r.min_alpha_seen;
    d["final_alpha"] = r.final_alpha;
    return d;
}

py::tuple calibrate(int_arg n_arg, int_arg K_arg, const double_array& weights,
                    const std::vector<int_array>& group_ids, const std::vector<int_arg>& cat_count_args,
                    const std::vector<double_array>& targets, const py::dict& params,
                    const py::object& log_callable) {
    const int n = n_arg.value;
    const int K = K_arg.value;
    std::vector<int> cat_counts;
    for (const auto& c : cat_count_args) cat_counts.push_back(c.value);
    if (weights.ndim() != 1 || weights.shape(0) != n)
        throw py::value_error("weights must be 1D array of length n");
    auto length_error = [K](const char* name, std::size_t got) {
        return py::value_error(std::string(name) + " must have length K=" + std::to_string(K) +
                               " (got " + std::to_string(got) + ")");
    };
    const std::size_t k_len = static_cast<std::size_t>(K < 0 ? -1 : K);
    if (K < 0 || group_ids.size() != k_len) throw length_error("group_ids_list", group_ids.size());
    if (cat_counts.size() != k_len) throw length_error("cat_counts_list", cat_counts.size());
    if (targets.size() != k_len) throw length_error("targets_list", targets.size());
    for (int k = 0; k < K; ++k)
        if (group_ids[static_cast<std::size_t>(k)].size() != n)
            throw py::value_error("group_ids[k] length must equal n");
    for (int k = 0; k < K; ++k) {
        const py::ssize_t count = targets[static_cast<std::size_t>(k)].size();
        if (count != cat_counts[static_cast<std::size_t>(k)])
            throw py::value_error("targets_list[" + std::to_string(k) + "] length " +
                                  std::to_string(count) + " but cat_counts_list[" + std::to_string(k) +
                                  "] expects " + std::to_string(cat_counts[static_cast<std::size_t>(k)]));
    }

    // The calibration works on a private copy that becomes the returned array.
    py::array_t<double> out(static_cast<py::ssize_t>(n < 0 ? 0 : n));
    double* buffer = out.mutable_data();
    if (n > 0) std::memcpy(buffer, weights.data(), sizeof(double) * static_cast<std::size_t>(n));

    // Reserved capacity keeps data() non-null even for K = 0, so that the
    // entry reports the real fault ("K must be > 0").
    std::vector<const int*> id_ptrs;
    std::vector<const double*> target_ptrs;
    id_ptrs.reserve(group_ids.size() + 1);
    target_ptrs.reserve(targets.size() + 1);
    cat_counts.reserve(cat_counts.size() + 1);
    for (const auto& a : group_ids) id_ptrs.push_back(a.data());
    for (const auto& a : targets) target_ptrs.push_back(a.data());

    tlm::calib_params settings = settings_from(params);
    if (!log_callable.is_none() && settings.verbose > 0) {
        settings.log_fn = log_forward;
        settings.log_user_data = log_callable.ptr();
    }
    tlm::calib_result result;
    int status;
    {
        py::gil_scoped_release unlocked;
        status = tlm::calibrate_weights(n, K, buffer, id_ptrs.data(), cat_counts.data(),
                                        target_ptrs.data(), &settings, &result);
    }
    return py::make_tuple(status, out, result_dict(result));
}

}  // namespace

void register_calibrate(py::module_& m) {
    m.def("calibrate", &calibrate, CALIBRATE_DOC, py::arg("n"), py::arg("K"), py::arg("weights"),
          py::arg("group_ids"), py::arg("cat_counts"), py::arg("targets"),
          py::arg("params") = py::dict(), py::arg("log_callable") = py::none());
}

}  // namespace tlm_py
