// The checks of a call's inputs before any solver runs, in their order: the
// arrays and sizes, the bound settings and the category counts, the weights
// and their total, the targets, the codes (weights and codes taken from the
// pass that builds the cell table when it found nothing at fault) and the
// stopping-rule settings; the first failure is reported.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "entry/entry_steps.h"
#include "base/logging.h"

namespace tlm {
namespace {

int fail(char* msg, const char* text) {
    copy_message(msg, text);
    return CALIB_INVALID;
}

bool finite(double v) { return std::isfinite(v); }

}  // namespace

int validate_bound_settings(const calib_params& p, char* msg) {
    if (!finite(p.min_weight)) return fail(msg, "min_weight must be finite");
    if (std::isnan(p.max_weight)) return fail(msg, "max_weight must not be NaN");
    if (p.min_weight >= p.max_weight)
        return fail(msg, "min_weight must be strictly less than max_weight");
    if (static_cast<unsigned>(p.bounds_on) > 1u)
        return fail(msg, "bounds_on out of range [0,1]: 0=mean 1=initial");
    return 0;
}

int validate_targets(int K, const int* cat_counts, const double* const* targets, char* msg) {
    for (int k = 0; k < K; ++k) {
        const double* t = targets[k];
        if (!t) return fail(msg, "targets[k] is NULL");
        double sum = 0.0;
        for (int j = 0; j < cat_counts[k]; ++j) {
            if (!finite(t[j])) return fail(msg, "NaN or Inf in targets[]");
            if (t[j] < 0) return fail(msg, "targets[k][j] < 0");
            sum += t[j];
        }
        if (std::fabs(sum - 1.0) > 1e-6)
            return fail(msg, "targets[k] does not sum to 1 (within 1e-6)");
    }
    return 0;
}

int validate_rule_settings(const calib_params& p, char* msg) {
    if (!finite(p.tol_abs) || p.tol_abs <= 0)
        return fail(msg, "tol_abs must be finite and positive");
    if (static_cast<unsigned>(p.metric) > 6u)
        return fail(msg,
                    "metric out of range [0,6]: 0=MAX_ERR 1=MEAN_ERR 2=KL 3=CHI2 4=GRAKE_NORM "
                    "5=L1_WEIGHT 6=MARGINAL_KL");
    if (static_cast<unsigned>(p.rule) > 2u)
        return fail(msg, "rule out of range [0,2]: 0=THRESHOLD 1=IMPROVEMENT 2=PLATEAU");
    if (static_cast<unsigned>(p.stop_when) > 1u)
        return fail(msg, "stop_when out of range [0,1]: 0=ANY 1=ALL");
    if (!finite(p.homotopy_start_factor) || p.homotopy_start_factor <= 0 ||
        !finite(p.homotopy_end_factor) || p.homotopy_end_factor <= 0)
        return fail(msg, "homotopy start/end factor must be finite and > 0");
    // Settings that enter the arithmetic of the iterations: a value that is
    // not a number would turn every weight into one.
    if (!finite(p.sor_omega_init) || !finite(p.sor_omega_min) || !finite(p.sor_omega_max) ||
        p.sor_omega_init <= 0 || p.sor_omega_min <= 0 || p.sor_omega_max <= 0)
        return fail(msg, "sor_omega_init, sor_omega_min and sor_omega_max must be finite and > 0");
    if (std::isnan(p.sor_omega_fixed)) return fail(msg, "sor_omega_fixed must not be NaN");
    if (std::isnan(p.pct_tol) || std::isnan(p.absolute_tol))
        return fail(msg, "pct_tol and absolute_tol must not be NaN");
    if (!finite(p.homotopy_budget_p)) return fail(msg, "homotopy_budget_p must be finite");
    if (std::isnan(p.capacity_penalty) || std::isnan(p.alm_penalty) || std::isnan(p.ridge_lambda) ||
        std::isnan(p.newton_tsvd_ratio))
        return fail(
            msg,
            "capacity_penalty, alm_penalty, ridge_lambda and newton_tsvd_ratio must not be NaN");
    if (p.threads < 0) return fail(msg, "threads must be >= 0: 0 = the cores the process may use");
    return 0;
}

int validate_leading_inputs(int n, int K, const double* weights, const code_view& group_ids,
                            const int* cat_counts, const double* const* targets,
                            const calib_params& p, char* msg, bool numeric_rows) {
    // Without margins (K = 0, numeric columns only) their pointers may be null.
    const bool margins = K != 0 || !numeric_rows;
    if (!weights) return fail(msg, "weights pointer is NULL");
    if (!group_ids.present() && margins) return fail(msg, "group_ids pointer is NULL");
    if (!cat_counts && margins) return fail(msg, "cat_counts pointer is NULL");
    if (!targets && margins) return fail(msg, "targets pointer is NULL");
    if (n <= 0) return fail(msg, "n must be > 0");
    if (K < 0 || (K == 0 && !numeric_rows))
        return fail(msg, K == 0 ? "K must be > 0 (K = 0 needs numeric totals)" : "K must be > 0");
    if (K > MAX_MARGINS) return fail(msg, "K exceeds maximum (64); too many margin columns");

    if (const int bad = validate_bound_settings(p, msg)) return bad;

    std::int64_t C = 0;
    for (int k = 0; k < K; ++k) {
        if (cat_counts[k] <= 0) return fail(msg, "cat_counts[k] must be > 0 for all k");
        if (cat_counts[k] > n)
            return fail(msg, "cat_counts[k] > n: more categories than observations");
        C += cat_counts[k];
    }
    if (C > 0 && std::numeric_limits<std::int64_t>::max() / C < n)
        return fail(msg, "problem too large for platform size_t");
    return 0;
}

int validate_inputs(int n, int K, const double* weights, const code_view& group_ids,
                    const int* cat_counts, const double* const* targets, const calib_params& p,
                    char* msg, const observation_scan* scan, const cell_table* cells,
                    bool numeric_rows) {
    if (const int bad = validate_leading_inputs(n, K, weights, group_ids, cat_counts, targets, p,
                                                msg, numeric_rows))
        return bad;
    // A clean scan has checked every weight and code; its aggregates stand in
    // for the passes below.
    const bool scanned = scan && scan->clean && cells;

    double S = 0.0, largest = 0.0;
    if (scanned) {
        S = scan->total;
        largest = scan->largest;
    } else {
        for (int i = 0; i < n; ++i) {
            if (!finite(weights[i])) return fail(msg, "NaN or Inf in initial weights[]");
            S += weights[i];
            largest = std::max(largest, std::fabs(weights[i]));  // finite here
        }
    }
    if (!finite(S))
        return fail(
            msg,
            "total weight is not finite: the initial weights sum to more than the largest double");
    // The solvers scale, square and sum the weights; beyond 1e300 that
    // arithmetic leaves the range of doubles.
    if (S > 1e300 || largest > 1e300)
        return fail(msg, "initial weights too large: a weight or their total exceeds 1e300");
    if (S < 1e-15) return fail(msg, "total weight is zero or negative");

    if (const int bad = validate_targets(K, cat_counts, targets, msg)) return bad;

    // seen[k][j]: some observation has category j in margin k.
    std::vector<std::vector<char>> seen(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        if (!group_ids.present(k)) return fail(msg, "group_ids[k] is NULL");
        const int count = cat_counts[k];
        auto& s = seen[static_cast<std::size_t>(k)];
        s.assign(static_cast<std::size_t>(count), 0);
        // Codes are marked a block at a time (the missing code marks a slot
        // of its own) until every category has been seen; a margin of a few
        // categories usually has them all within its first block.
        constexpr int BLOCK = 4096;
        s.push_back(0);
        char* mark = s.data();
        const bool recount = count <= 256;
        bool all_seen = false;
        auto note_block = [&]() {
            if (recount) all_seen = std::find(mark, mark + count, 0) == mark + count;
        };
        if (scanned) {
            // A category is seen when some cell (so some observation) has it.
            with_margin_codes(*cells, k, [&](const auto* codes) {
                const int M = cells->n_cells;
                for (int start = 0; start < M && !all_seen; start += BLOCK) {
                    const int end = std::min(M, start + BLOCK);
                    for (int c = start; c < end; ++c) mark[codes[c]] = 1;
                    note_block();
                }
            });
            s.pop_back();
            continue;
        }
        const int* ids = static_cast<const int* const*>(group_ids)[k];
        // Blocks whose smallest and largest code are in range need no test
        // per code; a block with a code at fault is read again in order for
        // the first one.
        for (int start = 0; start < n; start += BLOCK) {
            const int end = std::min(n, start + BLOCK);
            int lo = ids[start], hi = ids[start];
            for (int i = start; i < end; ++i) {
                lo = std::min(lo, ids[i]);
                hi = std::max(hi, ids[i]);
            }
            if (lo >= -1 && hi < count) {
                if (all_seen) continue;
                for (int i = start; i < end; ++i) mark[ids[i] < 0 ? count : ids[i]] = 1;
                note_block();
                continue;
            }
            for (int i = start; i < end; ++i) {
                const int code = ids[i];
                if (code < -1) return fail(msg, "group_ids[k][i] < -1: only -1 (NA) is valid");
                if (code >= count) return fail(msg, "group_ids[k][i] >= cat_counts[k]");
            }
        }
        s.pop_back();
    }
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < cat_counts[k]; ++j) {
            if (!seen[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] &&
                targets[k][j] > 1e-12) {
                char buf[MESSAGE_SIZE];
                std::snprintf(
                    buf, sizeof buf,
                    "margin %d, category %d: target=%.6g but 0 observations assigned (all NA "
                    "or missing); structurally infeasible problem",
                    k, j, targets[k][j]);
                copy_message(msg, buf);
                return CALIB_INFEASIBLE;
            }
        }
    }

    return validate_rule_settings(p, msg);
}

}  // namespace tlm
