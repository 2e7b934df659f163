// calibrate_weights and calibrate_weights_into: validation, the cell table of
// the initial weights, the solver choice, the problem built from the caller's
// settings, the run of the chosen solver with the automatic choice's reruns
// (ORIS without acceleration, then newton_kl, keeping the better weights),
// and the initial weights handed back on every exit that calibrates nothing.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/cell_table.h"
#include "entry/entry_steps.h"
#include "base/logging.h"
#include "base/metrics.h"
#include "base/packed_key.h"
#include "entry/solver_registry.h"

namespace tlm {
namespace {

int end_with(calib_result* result, int status, const char* msg) {
    if (result) {
        result->status = status;
        copy_message(result->message, msg);
    }
    return status;
}

// True when a finite bound holds some of the returned weights (the mean
// weights of given cells) at or past it.
bool bounds_bind(const calib_problem& p) {
    const bool upper = std::isfinite(p.max_weight);
    const bool lower = p.min_weight > 0;
    if (!upper && !lower) return false;
    const double hi = p.max_weight * (1.0 - 1e-9), lo = p.min_weight * (1.0 + 1e-9);
    const int rows = row_count(p);
    // Bounds on the initial weight hold weights of total n.
    double unit = 1.0;
    if (p.bounds_on == BOUNDS_ON_INITIAL) {
        const double W = weight_total(p.weights, rows);
        if (std::isfinite(W) && W > 0) unit = p.n / W;
    }
    for (int i = 0; i < rows; ++i) {
        const double b = row_bound_unit(p, i);
        if (!(b > 0)) continue;
        const double w = p.weights[i] * unit / b;
        if ((upper && w >= hi) || (lower && w <= lo)) return true;
    }
    return false;
}

// calibrate_weights_numeric on codes of any width the view holds.
int calibrate_observations(int n, int K, const double* initial, double* weights,
                           const code_view& group_ids, const int* cat_counts,
                           const double* const* targets, const numeric_totals* numeric,
                           const calib_params* params, calib_result* result);

}  // namespace

calib_problem build_problem(int n, int K, double* weights, const code_view& group_ids,
                            const int* cat_counts, const double* const* targets,
                            const calib_params& s, const solver_choice& choice) {
    calib_problem p;
    static_cast<calib_params&>(p) = s;
    p.n = n;
    p.K = K;
    p.weights = weights;
    p.group_ids = group_ids;
    p.cat_counts = cat_counts;
    p.targets = targets;
    // What the entry derives from the settings.
    p.auto_oris = choice.automatic && choice.id == ALGO_ORIS;
    p.alm_penalty = s.alm_penalty > 0 ? s.alm_penalty : 0.0;
    p.capacity_penalty =
        choice.id == ALGO_ORIS_SOFT && s.capacity_penalty > 0 ? s.capacity_penalty : 0.0;
    p.accelerate = s.accelerate != 0 || choice.ratio_flag ? 1 : 0;
    p.greedy_scheduler = s.scheduler == 1 ? 1 : 0;
    p.eta_schedule_on = s.eta_mode == 1 ? 1 : 0;
    return p;
}

// Whether a retry that did not converge did better than the run before it:
// fewer weights outside the bounds, or as many and a smaller share error (a
// NaN error counts as the worst).
bool retry_did_better(const calib_result& retry, const calib_result& before) {
    if (retry.n_bounds_violated != before.n_bounds_violated)
        return retry.n_bounds_violated < before.n_bounds_violated;
    const double inf = std::numeric_limits<double>::infinity();
    const double a = std::isnan(retry.max_error) ? inf : retry.max_error;
    const double b = std::isnan(before.max_error) ? inf : before.max_error;
    return a < b || (a == inf && b == inf);
}

int solve_with_retry(const calib_params& settings, const solver_choice& choice,
                     calib_problem& problem, distinct_cells_cache& D, calib_result& r) {
    // Initial weights for the reruns of an automatic choice: those kept apart,
    // else a copy, made only when the chosen solver's ending allows a rerun.
    const int rows = row_count(problem);
    double* weights = problem.weights;
    const solver_entry* row = find_solver(choice.id);
    const bool rerun_possible =
        settings.algorithm == ALGO_AUTO && row && row->has(FINAL_BLOCK) && !problem.numeric;
    std::vector<double> backup;
    if (rerun_possible && !problem.initial_weights) backup.assign(weights, weights + rows);
    // Puts the initial weights back before a rerun (a solver reading them
    // kept apart needs nothing put back).
    auto restore = [&] {
        if (!backup.empty())
            std::memcpy(weights, backup.data(), sizeof(double) * static_cast<std::size_t>(rows));
    };

    int used = choice.id;
    int plain_after = -1;  // status of the accelerated ORIS run a plain one replaced
    std::vector<double> kept_weights;  // weights of the run the newton_kl retry replaces
    calib_result kept;                 // its result
    int kept_id = used;                // its method
    int kept_plain_after = -1;         // its plain_after
    int dropped_status = -1;           // status of a retry whose weights were not kept
    double retry_error = 0.0;          // max_error of that retry
    int retry_ran_status = -1;         // status of the retry, kept or not
    const bool final_block = dispatch_solver(used, problem, D, r);
    if (final_block && rerun_possible) {
        // An accelerated ORIS run that stops short while bounds bind: ORIS
        // without acceleration, from the initial weights, before newton_kl.
        const bool short_stop = r.status == CALIB_BUDGET_EXHAUSTED || r.status == CALIB_STALLED;
        if (used == ALGO_ORIS && problem.accelerate && short_stop && bounds_bind(problem)) {
            plain_after = r.status;
            calib_logf(problem, 160,
                       "auto: accelerated ORIS ended with status %d while bounds bind; rerunning "
                       "ORIS without acceleration",
                       r.status);
            restore();
            problem.accelerate = 0;
            dispatch_solver(used, problem, D, r);
        }
        const bool unconverged = r.status == CALIB_NOCONV || r.status == CALIB_BUDGET_EXHAUSTED;
        if (unconverged) {
            calib_log(problem, "auto: primary NOCONV; retrying with newton_kl");
            // The run being replaced, kept until the retry shows it did better.
            kept_weights.assign(weights, weights + rows);
            kept = r;
            kept_id = used;
            kept_plain_after = plain_after;
            restore();
            std::vector<double>().swap(backup);
            problem.accelerate = settings.accelerate != 0 ? 1 : 0;
            used = ALGO_NEWTON_KL;
            plain_after = -1;
            dispatch_solver(used, problem, D, r);
            retry_ran_status = r.status;
            if (r.status != CALIB_CONVERGED && !retry_did_better(r, kept)) {
                dropped_status = r.status;
                retry_error = r.max_error;
                std::memcpy(weights, kept_weights.data(),
                            sizeof(double) * static_cast<std::size_t>(rows));
                r = kept;
                used = kept_id;
                plain_after = kept_plain_after;
            }
            std::vector<double>().swap(kept_weights);
        }
    }
    std::vector<double>().swap(backup);
    finish_result(used, r);
    r.first_algorithm = choice.id;
    r.retry_status = retry_ran_status;
    if (plain_after >= 0) {
        // Which path produced the weights.
        char note[2 * MESSAGE_SIZE];
        std::snprintf(
            note, sizeof note,
            "%s (ORIS without acceleration after the accelerated run ended with status %d)",
            r.message, plain_after);
        copy_message(r.message, note);
        calib_log(problem, note);
    }
    if (dropped_status >= 0) {
        char note[2 * MESSAGE_SIZE];
        std::snprintf(note, sizeof note,
                      "%s (kept: the newton_kl retry ended with status %d at max_error=%.2e)",
                      r.message, dropped_status, retry_error);
        copy_message(r.message, note);
        calib_log(problem, note);
    }
    return r.status;
}

int calibrate_weights(int n, int K, double* weights, const int* const* group_ids,
                      const int* cat_counts, const double* const* targets,
                      const calib_params* params, calib_result* result) {
    return calibrate_weights_into(n, K, weights, weights, group_ids, cat_counts, targets, params,
                                  result);
}

int calibrate_weights_into(int n, int K, const double* initial, double* weights,
                           const int* const* group_ids, const int* cat_counts,
                           const double* const* targets, const calib_params* params,
                           calib_result* result) {
    return calibrate_weights_numeric(n, K, initial, weights, group_ids, cat_counts, targets,
                                     nullptr, params, result);
}

int calibrate_weights_numeric(int n, int K, const double* initial, double* weights,
                              const int* const* group_ids, const int* cat_counts,
                              const double* const* targets, const numeric_totals* numeric,
                              const calib_params* params, calib_result* result) {
    return calibrate_observations(n, K, initial, weights, code_view(group_ids), cat_counts,
                                  targets, numeric, params, result);
}

int calibrate_weights_codes(int n, int K, const double* initial, double* weights,
                            const void* const* codes, int code_bytes, const int* cat_counts,
                            const double* const* targets, const numeric_totals* numeric,
                            const calib_params* params, calib_result* result) {
    if (code_bytes == 4) {
        // The same pointers read as the int arrays they are.
        std::vector<const int*> ints(static_cast<std::size_t>(K > 0 ? K : 0) + 1, nullptr);
        for (int k = 0; codes && k < K; ++k) ints[static_cast<std::size_t>(k)] =
            static_cast<const int*>(codes[k]);
        return calibrate_observations(n, K, initial, weights,
                                      code_view(codes ? ints.data() : nullptr), cat_counts,
                                      targets, numeric, params, result);
    }
    if (code_bytes != 1 && code_bytes != 2) {
        calib_result_reset(result);
        if (initial && weights && initial != weights && n > 0)
            std::memcpy(weights, initial, sizeof(double) * static_cast<std::size_t>(n));
        return end_with(result, CALIB_INVALID, "code_bytes must be 1, 2 or 4");
    }
    widened_codes widened(n, K, codes, code_bytes);
    return calibrate_observations(n, K, initial, weights, code_view(codes, code_bytes, &widened),
                                  cat_counts, targets, numeric, params, result);
}

namespace {

int calibrate_observations(int n, int K, const double* initial, double* weights,
                           const code_view& group_ids, const int* cat_counts,
                           const double* const* targets, const numeric_totals* numeric,
                           const calib_params* params, calib_result* result) {
    const calib_params defaults;
    const calib_params& settings = params ? *params : defaults;
    if (numeric && numeric->J == 0) numeric = nullptr;
    // A call that may be interrupted keeps the initial weights apart, so
    // that it can hand them back; so does one with numeric totals, whose
    // final check reads them.
    if ((settings.cancel_fn || numeric) && initial == weights && weights && n > 0) {
        const std::vector<double> kept(weights, weights + n);
        return calibrate_observations(n, K, kept.data(), weights, group_ids, cat_counts,
                                      targets, numeric, params, result);
    }
    calib_result_reset(result);
    const bool apart = initial && weights && initial != weights;
    // Every exit that calibrates nothing leaves the initial weights.
    auto hand_back_initial = [&] {
        if (apart && n > 0)
            std::memcpy(weights, initial, sizeof(double) * static_cast<std::size_t>(n));
    };

    // A cancelled call: the initial weights handed back and the result reset,
    // with status 1 and the message "interrupted".
    auto end_interrupted = [&] {
        hand_back_initial();
        calib_result_reset(result);
        if (result) {
            result->status = CALIB_NOCONV;
            copy_message(result->message, "interrupted");
        }
    };

    // The checks in their order; the weights and codes are read by the pass
    // that also builds the cell table. When that pass finds anything at
    // fault the checks read them themselves and report the first failure.
    char msg[MESSAGE_SIZE] = {0};
    const double* checked = weights ? initial : nullptr;
    cell_table cells;
    observation_scan scan;
    bool scanned = false;
    const bool numeric_rows = numeric != nullptr;
    int invalid = validate_leading_inputs(n, K, checked, group_ids, cat_counts, targets, settings,
                                          msg, numeric_rows);
    if (invalid == 0) {
        bool codes_present = K > 0;
        for (int k = 0; k < K; ++k) codes_present = codes_present && group_ids.present(k);
        try {
            scanned =
                codes_present &&
                scan_observations(n, K, group_ids, cat_counts, checked, &cells, &scan,
                                  settings.cancel_fn, settings.cancel_user_data, settings.threads,
                                  !reads_int_cells(settings.algorithm));
        } catch (const calib_interrupted&) {
            end_interrupted();
            throw;
        }
        invalid = validate_inputs(n, K, checked, group_ids, cat_counts, targets, settings, msg,
                                  scanned ? &scan : nullptr, scanned ? &cells : nullptr,
                                  numeric_rows);
    }
    if (invalid == 0) invalid = validate_numeric(n, numeric, settings, msg);
    if (invalid == 0) invalid = validate_max_deff(settings, msg);
    int numeric_id = -1;
    if (invalid == 0 && numeric) {
        numeric_id = numeric_method(settings.algorithm, msg);
        if (numeric_id < 0) invalid = CALIB_INVALID;
    }
    if (invalid != 0) {
        hand_back_initial();
        return end_with(result, invalid, msg);
    }

    // A subnormal weight is zero to every ratio the solvers form with it (its
    // reciprocal overflows): it is calibrated as the zero it stands for. A
    // refusal hands the caller's values back. Such weights are zeroed in the
    // output, which then holds the initial weights for the solvers.
    std::vector<std::pair<int, double>> subnormal;
    const double* init = initial;
    for (int i = 0; i < n && !scanned; ++i) {
        if (std::fpclassify(init[i]) == FP_SUBNORMAL) {
            if (init != weights) {
                hand_back_initial();
                init = weights;
            }
            subnormal.emplace_back(i, weights[i]);
            weights[i] = 0.0;
        }
    }

    // One cell table of the initial weights for every solver this call runs
    // (the chosen one, the reruns of the automatic choice, the chebyshev
    // pilot); with packed keys its cell count is the distinct-cell count.
    const bool have_cells =
        scanned || (K > 0 && build_cell_table(n, K, group_ids, cat_counts, init, &cells) == 0);
    distinct_cells_cache D;
    D.n = n;
    D.K = K;
    D.group_ids = group_ids;
    D.cat_counts = cat_counts;
    if (have_cells && codes_fit_packed_key(K, cat_counts)) {
        D.known = true;
        D.value = cells.n_cells;
    }
    solver_choice choice;
    if (numeric)
        choice.id = numeric_id;  // runs as chosen: no retry with another method
    else
        choice = choose_solver(settings.algorithm, n, K, cat_counts, targets, D,
                               bounds_can_bind(settings));
    calib_problem problem =
        build_problem(n, K, weights, group_ids, cat_counts, targets, settings, choice);
    problem.numeric = numeric;
    if (have_cells) problem.cells = &cells;
    if (init != weights) problem.initial_weights = init;
    // Bounds on the initial weight read the initial weights after the solvers
    // have written theirs: a copy kept for the call.
    std::vector<double> bound_initial;
    if (settings.bounds_on == BOUNDS_ON_INITIAL) {
        bound_initial.assign(init, init + n);
        const double S = weight_total(bound_initial.data(), n);
        problem.bound_initial = bound_initial.data();
        problem.bound_initial_scale = std::isfinite(S) && S > 0 ? n / S : 1.0;
    }
    if (scanned && !scan.masses.empty()) {
        problem.cell_initial_masses = scan.masses.data();
        problem.cell_masses_from = init;
    }

    calib_result local;
    calib_result& r = result ? *result : local;
    int status;
    try {
        status = settings.max_deff > 0 ? solve_max_deff(problem, r)
                                       : solve_with_retry(settings, choice, problem, D, r);
    } catch (const calib_interrupted&) {
        end_interrupted();
        throw;
    }
    if (status == CALIB_INVALID)
        for (const auto& entry : subnormal) weights[entry.first] = entry.second;
    if (numeric && !find_solver(settings.algorithm)) {
        // The automatic choice says what it took.
        char note[2 * MESSAGE_SIZE];
        std::snprintf(note, sizeof note,
                      "auto: numeric totals, so raking (the Kullback-Leibler distance); %s",
                      r.message);
        copy_message(r.message, note);
    }
    return status;
}

}  // namespace

}  // namespace tlm
