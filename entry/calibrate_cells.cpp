// calibrate_cells: calibration from cells given by the caller (codes, count
// and initial mass of each) instead of observations. The cells are checked
// in the terms calibrate_weights checks observations, put in the order the
// cell table of observations takes (cells sharing their codes merged), and
// handed to the same choice, solvers and final check; the result is one
// factor per cell. With numeric sums per cell (calibrate_cells_numeric) greg
// runs its closed form on the same cells and the result is each cell's
// alpha and the numeric columns' beta.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numeric>
#include <vector>

#include "base/cell_table.h"
#include "entry/entry_steps.h"
#include "base/logging.h"
#include "base/observation_groups.h"
#include "base/packed_key.h"

namespace tlm {
namespace {

int fail(char* msg, int status, const char* text) {
    copy_message(msg, text);
    return status;
}

// The checks of calibrate_weights in cell terms, in the same order. The
// total count of observations goes to *total.
int validate_cells(int M, int K, const int* const* codes, const std::int64_t* counts,
                   const double* masses, const int* cat_counts, const double* const* targets,
                   const calib_params& p, const double* factors, std::int64_t* total, char* msg) {
    char buf[MESSAGE_SIZE];
    if (!codes) return fail(msg, CALIB_INVALID, "codes pointer is NULL");
    if (!counts) return fail(msg, CALIB_INVALID, "counts pointer is NULL");
    if (!masses) return fail(msg, CALIB_INVALID, "masses pointer is NULL");
    if (!cat_counts) return fail(msg, CALIB_INVALID, "cat_counts pointer is NULL");
    if (!targets) return fail(msg, CALIB_INVALID, "targets pointer is NULL");
    if (M <= 0) return fail(msg, CALIB_INVALID, "M must be > 0: no cells");
    if (!factors) return fail(msg, CALIB_INVALID, "factors pointer is NULL");
    if (K <= 0) return fail(msg, CALIB_INVALID, "K must be > 0");
    if (K > MAX_MARGINS)
        return fail(msg, CALIB_INVALID, "K exceeds maximum (64); too many margin columns");
    if (const int bad = validate_bound_settings(p, msg)) return bad;

    std::int64_t N = 0;
    for (int c = 0; c < M; ++c) {
        if (counts[c] <= 0) {
            std::snprintf(buf, sizeof buf, "cell %d: count %lld %s", c,
                          static_cast<long long>(counts[c]),
                          counts[c] < 0 ? "is negative"
                                        : "is zero: every cell holds at least one observation");
            return fail(msg, CALIB_INVALID, buf);
        }
        if (counts[c] > std::numeric_limits<std::int64_t>::max() - N)
            return fail(msg, CALIB_INVALID, "the counts sum to more than a 64-bit integer holds");
        N += counts[c];
    }
    // Without bounds the counts enter only through their total, the unit of
    // the masses, which may then be any total; bounds need the counts
    // themselves, which the solvers hold in 32 bits.
    // Bounds on the initial weight are bounds on the cells' factors, which
    // need no counts.
    const bool bounded = p.bounds_on != BOUNDS_ON_INITIAL &&
                         (p.min_weight > 0 || std::isfinite(p.max_weight));
    if (N > INT_MAX && bounded) {
        std::snprintf(
            buf, sizeof buf,
            "the cells hold %lld observations, more than %d: bounds on the weights need "
            "counts in 32 bits; calibrate without bounds (min_weight 0, max_weight infinite)",
            static_cast<long long>(N), INT_MAX);
        return fail(msg, CALIB_INVALID, buf);
    }
    for (int k = 0; k < K; ++k) {
        if (cat_counts[k] <= 0)
            return fail(msg, CALIB_INVALID, "cat_counts[k] must be > 0 for all k");
        if (cat_counts[k] > N)
            return fail(msg, CALIB_INVALID,
                        "cat_counts[k] > total count: more categories than observations");
    }

    double S = 0.0;
    for (int c = 0; c < M; ++c) {
        if (!std::isfinite(masses[c])) {
            std::snprintf(buf, sizeof buf, "cell %d: mass is NaN or Inf", c);
            return fail(msg, CALIB_INVALID, buf);
        }
        if (masses[c] < 0) {
            std::snprintf(buf, sizeof buf,
                          "cell %d: mass %.6g is negative: initial masses must be >= 0", c,
                          masses[c]);
            return fail(msg, CALIB_INVALID, buf);
        }
        S += masses[c];
    }
    if (!std::isfinite(S))
        return fail(msg, CALIB_INVALID,
                    "total mass is not finite: the masses sum to more than the largest double");
    if (S < 1e-15) return fail(msg, CALIB_INVALID, "total mass is zero");

    if (const int bad = validate_targets(K, cat_counts, targets, msg)) return bad;

    std::vector<std::vector<char>> seen(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        const int* ids = codes[k];
        if (!ids) return fail(msg, CALIB_INVALID, "codes[k] is NULL");
        auto& s = seen[static_cast<std::size_t>(k)];
        s.assign(static_cast<std::size_t>(cat_counts[k]), 0);
        for (int c = 0; c < M; ++c) {
            if (ids[c] < -1 || ids[c] >= cat_counts[k]) {
                std::snprintf(
                    buf, sizeof buf,
                    "cell %d, margin %d: code %d outside -1..%d (-1 marks a missing value)", c, k,
                    ids[c], cat_counts[k] - 1);
                return fail(msg, CALIB_INVALID, buf);
            }
            if (ids[c] >= 0) s[static_cast<std::size_t>(ids[c])] = 1;
        }
    }
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < cat_counts[k]; ++j) {
            if (!seen[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] &&
                targets[k][j] > 1e-12) {
                std::snprintf(
                    buf, sizeof buf,
                    "margin %d, category %d: target=%.6g but no cell holds it; structurally "
                    "infeasible problem",
                    k, j, targets[k][j]);
                return fail(msg, CALIB_INFEASIBLE, buf);
            }
        }
    }
    if (const int bad = validate_rule_settings(p, msg)) return bad;
    // The design effect of cells is their respondents' when the respondents
    // of a cell share its mass equally (the caller's promise): it needs
    // their exact counts.
    if (const int bad = validate_max_deff(p, msg)) return bad;
    if (p.max_deff != 0 && N > INT_MAX)
        return fail(msg, CALIB_INVALID,
                    "max_deff from cells needs their counts in 32 bits (the design effect "
                    "counts every respondent); calibrate fewer respondents or without max_deff");
    *total = N;
    return 0;
}

// The caller's cells in the order build_cell_table gives observations, cells
// sharing their codes merged: the table (obs_cell is the identity, each row a
// cell), the rows' codes (-1 for missing) and merged masses, and the merged
// cell of every input cell.
struct given_cells {
    cell_table table;                     // the merged cells
    std::vector<std::vector<int>> codes;  // K x cells: row codes, -1 for missing
    std::vector<const int*> code_rows;    // K: codes[k].data()
    std::vector<double> mass;             // cells: merged initial masses (caller's units)
    cell_numbers cell_of;                 // M: merged cell of each input cell
};

// Counts above the 32-bit range (no bounds) are divided by `divisor`, each
// rounded and at least 1. Returns the total of the counts the solvers see,
// or -1 when it leaves the int range.
int merge_cells(int M, int K, const int* const* codes, const std::int64_t* counts,
                const double* masses, const int* cat_counts, std::int64_t divisor, given_cells* g) {
    std::vector<int> order(static_cast<std::size_t>(K));
    std::iota(order.begin(), order.end(), 0);
    if (codes_fit_packed_key(K, cat_counts)) std::reverse(order.begin(), order.end());
    const int cells = group_observations(M, order, codes, cat_counts, g->cell_of);

    cell_table& t = g->table;
    t.n_cells = cells;
    t.obs_cell.resize(static_cast<std::size_t>(cells));
    std::iota(t.obs_cell.begin(), t.obs_cell.end(), 0);
    std::vector<std::int64_t> count(static_cast<std::size_t>(cells), 0);
    g->mass.assign(static_cast<std::size_t>(cells), 0.0);
    t.cell_codes.resize(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k)
        t.cell_codes[static_cast<std::size_t>(k)].reset(code_width(cat_counts[k]),
                                                        static_cast<std::size_t>(cells));
    g->codes.assign(static_cast<std::size_t>(K), std::vector<int>(static_cast<std::size_t>(cells)));
    for (int c = 0; c < M; ++c) {
        const std::size_t r = static_cast<std::size_t>(g->cell_of[static_cast<std::size_t>(c)]);
        count[r] += counts[c];
        g->mass[r] += masses[c];
        for (int k = 0; k < K; ++k) {
            const int code = codes[k][c];
            g->codes[static_cast<std::size_t>(k)][r] = code;
            t.cell_codes[static_cast<std::size_t>(k)].set(r, code < 0 ? cat_counts[k] : code);
        }
    }
    std::int64_t n = 0;
    t.n_per_cell.resize(static_cast<std::size_t>(cells));
    for (int c = 0; c < cells; ++c) {
        std::int64_t k = count[static_cast<std::size_t>(c)];
        if (divisor > 1) k = std::max<std::int64_t>(1, (k + divisor / 2) / divisor);
        n += k;
        if (n > INT_MAX) return -1;
        t.n_per_cell[static_cast<std::size_t>(c)] = static_cast<int>(k);
    }
    double total = 0.0;
    for (double x : g->mass) total += x;
    t.total_weight = total;
    t.cell_ratio = static_cast<double>(cells) / static_cast<double>(n);
    g->code_rows.clear();
    for (const auto& row : g->codes) g->code_rows.push_back(row.data());
    return static_cast<int>(n);
}

// The factor of every merged cell. The factors the last expansion wrote stand
// when expanding them again (mass x factor, brought to total n) gives the
// returned masses bit for bit; otherwise a step after the expansion moved the
// masses (a clamp, a rescale, a solver with its own ending) and each factor is
// the returned mass over the initial mass, both at the caller's total. Masses
// left as they came give factor 1.
std::vector<double> cell_factors(const given_cells& g, const std::vector<double>& expanded,
                                 const std::vector<double>& returned, int n) {
    const std::size_t C = g.mass.size();
    bool untouched = true;
    for (std::size_t c = 0; c < C && untouched; ++c) untouched = returned[c] == g.mass[c];
    if (untouched) return std::vector<double>(C, 1.0);

    std::vector<double> again(C);
    double S = 0.0;
    for (std::size_t c = 0; c < C; ++c) S += (again[c] = g.mass[c] * expanded[c]);
    bool same = std::isfinite(S) && S > 1e-100;
    if (same) {
        const double scale = n / S;
        for (std::size_t c = 0; c < C && same; ++c) same = again[c] * scale == returned[c];
    }
    if (same) return expanded;

    std::vector<double> factor(C, 0.0);
    const double to_caller = g.table.total_weight / n;
    for (std::size_t c = 0; c < C; ++c)
        if (g.mass[c] > 0) factor[c] = returned[c] * to_caller / g.mass[c];
    return factor;
}

constexpr int MAX_CELL_NUMERIC = 256;

// The numeric sums of calibrate_cells_numeric: present, finite, a column not
// zero for every respondent, and a method and bounds the closed form takes.
int validate_cell_numeric(int M, const cell_numeric_totals& num, const calib_params& p,
                          char* msg) {
    char buf[MESSAGE_SIZE];
    const int J = num.J;
    if (J < 0 || J > MAX_CELL_NUMERIC) {
        std::snprintf(buf, sizeof buf, "numeric totals: J must be between 0 and %d (got %d)",
                      MAX_CELL_NUMERIC, J);
        return fail(msg, CALIB_INVALID, buf);
    }
    if (!num.sums || !num.products || !num.means)
        return fail(msg, CALIB_INVALID,
                    "numeric totals: sums, products and means must be given when J > 0");
    for (int j = 0; j < J; ++j) {
        if (!std::isfinite(num.means[j])) {
            std::snprintf(buf, sizeof buf, "numeric totals: the mean of column %d is not finite", j);
            return fail(msg, CALIB_INVALID, buf);
        }
        for (int l = 0; l < J; ++l) {
            const double* a = l == 0 ? num.sums[j] : nullptr;
            const double* b = num.products[j * J + l];
            if ((l == 0 && !a) || !b) {
                std::snprintf(buf, sizeof buf, "numeric totals: the sums of column %d are missing",
                              j);
                return fail(msg, CALIB_INVALID, buf);
            }
            for (int c = 0; c < M; ++c)
                if (!std::isfinite(b[c]) || (a && !std::isfinite(a[c]))) {
                    std::snprintf(buf, sizeof buf,
                                  "numeric totals: cell %d has a sum of column %d that is not "
                                  "finite",
                                  c, j);
                    return fail(msg, CALIB_INVALID, buf);
                }
        }
        bool nonzero = false;
        for (int c = 0; c < M && !nonzero; ++c) nonzero = num.products[j * J + j][c] != 0;
        if (!nonzero) {
            std::snprintf(buf, sizeof buf,
                          "numeric totals: column %d is zero for every respondent of positive "
                          "weight, so its relative error is undefined",
                          j);
            return fail(msg, CALIB_INVALID, buf);
        }
    }
    if (p.algorithm != ALGO_GREG) {
        std::snprintf(buf, sizeof buf,
                      "numeric totals from cells are taken by greg only (the linear calibration, "
                      "exact from the cells' sums), not by %s: calibrate the respondents for "
                      "raking, newton_kl, logit or auto",
                      algorithm_name(p.algorithm));
        return fail(msg, CALIB_INVALID, buf);
    }
    if (p.max_deff != 0)
        return fail(msg, CALIB_INVALID,
                    "max_deff from cells with numeric totals is not taken: a weight varies with x "
                    "inside its cell, so the cells do not give the weights' squares; calibrate "
                    "the respondents");
    if (p.bounds_mode != 0 && (p.min_weight > 0 || std::isfinite(p.max_weight)))
        return fail(msg, CALIB_INVALID,
                    "greg from cells with numeric totals is the unbounded linear calibration: a "
                    "weight varies with x inside its cell, so bounds can be counted (bounds_mode "
                    "0) but not enforced; calibrate the respondents to enforce them");
    return 0;
}

// The numeric sums added up over the merged cells.
struct merged_numeric {
    std::vector<std::vector<double>> sums, products;
    std::vector<const double*> sum_rows, product_rows;
    cell_numeric_totals record;
};

void merge_numeric(int M, const cell_numeric_totals& num, const given_cells& g,
                   merged_numeric* out) {
    const int J = num.J;
    const std::size_t cells = g.mass.size();
    out->sums.assign(static_cast<std::size_t>(J), std::vector<double>(cells, 0.0));
    out->products.assign(static_cast<std::size_t>(J) * J, std::vector<double>(cells, 0.0));
    for (int j = 0; j < J; ++j)
        for (int c = 0; c < M; ++c)
            out->sums[j][static_cast<std::size_t>(g.cell_of[c])] += num.sums[j][c];
    for (int j = 0; j < J; ++j)
        for (int l = 0; l < J; ++l) {
            // One sum for (j, l) and (l, j), so that the matrix stays symmetric.
            const double* src = num.products[std::min(j, l) * J + std::max(j, l)];
            auto& dst = out->products[static_cast<std::size_t>(j) * J + l];
            for (int c = 0; c < M; ++c) dst[static_cast<std::size_t>(g.cell_of[c])] += src[c];
        }
    out->sum_rows.clear();
    out->product_rows.clear();
    for (const auto& v : out->sums) out->sum_rows.push_back(v.data());
    for (const auto& v : out->products) out->product_rows.push_back(v.data());
    out->record.J = J;
    out->record.sums = out->sum_rows.data();
    out->record.products = out->product_rows.data();
    out->record.means = num.means;
}

// calibrate_cells, and with numeric sums calibrate_cells_numeric (factors
// then takes alpha, beta the numeric columns' coefficients).
int run_cells(int M, int K, const int* const* codes, const std::int64_t* counts,
              const double* masses, const int* cat_counts, const double* const* targets,
              const cell_numeric_totals* numeric, const calib_params* params, double* factors,
              double* beta, calib_result* result) {
    const calib_params defaults;
    const calib_params& settings = params ? *params : defaults;
    calib_result_reset(result);
    calib_result local;
    calib_result& r = result ? *result : local;
    if (numeric && numeric->J == 0) numeric = nullptr;

    char msg[MESSAGE_SIZE] = {0};
    std::int64_t N = 0;
    int invalid = validate_cells(M, K, codes, counts, masses, cat_counts, targets, settings,
                                 factors, &N, msg);
    if (invalid == 0 && numeric) {
        invalid = validate_cell_numeric(M, *numeric, settings, msg);
        if (invalid == 0 && !beta) invalid = fail(msg, CALIB_INVALID, "beta pointer is NULL");
    }
    if (invalid != 0) {
        r.status = invalid;
        copy_message(r.message, msg);
        return invalid;
    }
    // Totals beyond the int range (allowed without bounds only) are brought
    // to about 2^30.
    const std::int64_t unit = std::int64_t(1) << 30;
    const std::int64_t divisor = N > INT_MAX ? (N + unit - 1) / unit : 1;
    given_cells g;
    const int n = merge_cells(M, K, codes, counts, masses, cat_counts, divisor, &g);
    if (n < 0) {
        r.status = CALIB_INVALID;
        copy_message(r.message, "too many cells for the 32-bit count of the solvers");
        return r.status;
    }

    // The distinct-cell count the automatic choice reads is the merged count.
    distinct_cells_cache D;
    D.n = n;
    D.K = K;
    D.known = true;
    D.value = g.table.n_cells;
    solver_choice choice;
    if (numeric)
        choice.id = ALGO_GREG;
    else
        choice = choose_solver(settings.algorithm, n, K, cat_counts, targets, D,
                               bounds_can_bind(settings));

    std::vector<double> returned = g.mass;  // the solvers write the calibrated masses here
    std::vector<double> expanded(g.mass.size(), std::numeric_limits<double>::quiet_NaN());
    merged_numeric sums;
    std::vector<double> coefficients;
    calib_problem problem = build_problem(n, K, returned.data(), g.code_rows.data(), cat_counts,
                                          targets, settings, choice);
    problem.given_cells = &g.table;
    if (settings.bounds_on == BOUNDS_ON_INITIAL) {
        problem.bound_initial = g.mass.data();
        const double S = g.table.total_weight;
        problem.bound_initial_scale = std::isfinite(S) && S > 0 ? n / S : 1.0;
    }
    problem.cell_factors = expanded.data();
    if (numeric) {
        merge_numeric(M, *numeric, g, &sums);
        coefficients.assign(g.mass.size() + static_cast<std::size_t>(numeric->J), 0.0);
        problem.cell_numeric = &sums.record;
        problem.cell_coefficients = coefficients.data();
        problem.initial_weights = g.mass.data();  // the final check reads them
    }
    try {
        if (settings.max_deff > 0)
            solve_max_deff(problem, r);
        else
            solve_with_retry(settings, choice, problem, D, r);
    } catch (const calib_interrupted&) {
        calib_result_reset(result);
        if (result) {
            result->status = CALIB_NOCONV;
            copy_message(result->message, "interrupted");
        }
        throw;
    }

    if (numeric) {
        // The coefficients at the initial total: sum_c (alpha_c m_c + beta' s_c) = sum m.
        const std::size_t C = g.mass.size();
        const int J = numeric->J;
        double W = 0.0, S = 0.0;
        for (std::size_t c = 0; c < C; ++c) {
            double v = coefficients[c] * g.mass[c];
            for (int j = 0; j < J; ++j) v += coefficients[C + j] * sums.sums[j][c];
            W += v;
            S += g.mass[c];
        }
        const double scale = std::isfinite(W) && W != 0 ? S / W : 1.0;
        for (int c = 0; c < M; ++c)
            factors[c] = coefficients[static_cast<std::size_t>(g.cell_of[c])] * scale;
        for (int j = 0; j < J; ++j) beta[j] = coefficients[C + j] * scale;
        return r.status;
    }
    const std::vector<double> factor = cell_factors(g, expanded, returned, n);
    for (int c = 0; c < M; ++c)
        factors[c] = factor[static_cast<std::size_t>(g.cell_of[static_cast<std::size_t>(c)])];
    return r.status;
}

}  // namespace

int calibrate_cells(int M, int K, const int* const* codes, const std::int64_t* counts,
                    const double* masses, const int* cat_counts, const double* const* targets,
                    const calib_params* params, double* factors, calib_result* result) {
    return run_cells(M, K, codes, counts, masses, cat_counts, targets, nullptr, params, factors,
                     nullptr, result);
}

int calibrate_cells_numeric(int M, int K, const int* const* codes, const std::int64_t* counts,
                            const double* masses, const int* cat_counts,
                            const double* const* targets, const cell_numeric_totals* numeric,
                            const calib_params* params, double* alpha, double* beta,
                            calib_result* result) {
    return run_cells(M, K, codes, counts, masses, cat_counts, targets, numeric, params, alpha,
                     beta, result);
}

}  // namespace tlm
