// Weighted normal equations of the outcome on the margin dummies, gathered in
// one pass over the observations that also checks every category code.
//
// A code of -1 is a missing value: the observation takes no part in that
// margin. The calibration holds each category's share among the observations
// valid in the margin, so the margin's regressors are then the calibration's
// own constraint directions d_kj - s_kj v_k (d_kj the dummy of category j,
// v_k the indicator of a valid code, s_kj the weighted share of j among the
// valid observations, which calibrated weights give as the target). A margin
// without missing codes keeps its plain dummies.
#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "deff/deff_steps.h"

namespace tlm {

namespace {

// Largest number of category combinations gathered through a dense cell array.
constexpr std::uint64_t MAX_DENSE_CELLS = std::uint64_t{1} << 20;

// Reports the first code outside its margin's range, scanning observations in
// order and margins within each.
int report_bad_code(const deff_inputs& in, char* detail) {
    for (int i = 0; i < in.n; ++i) {
        const int* row =
            in.data_codes + static_cast<std::size_t>(i) * static_cast<std::size_t>(in.K);
        for (int k = 0; k < in.K; ++k) {
            if (row[k] < -1 || row[k] >= in.cat_counts[k]) {
                std::snprintf(detail, DEFF_DETAIL_SIZE, "data_codes[%d,%d]=%d out of range [0,%d)",
                              i, k, row[k], in.cat_counts[k]);
                return DEFF_INVALID;
            }
        }
    }
    return DEFF_OK;
}

// Every code is a category of its margin or the missing code -1.
bool codes_in_range(const int* row, const int* counts, int K) {
    bool ok = true;
    for (int k = 0; k < K; ++k)
        ok &= static_cast<unsigned>(row[k] + 1) < static_cast<unsigned>(counts[k] + 1);
    return ok;
}

// Margins in which some observation has the missing code.
std::vector<char> margins_with_missing(const deff_inputs& in) {
    std::vector<char> missing(static_cast<std::size_t>(in.K), 0);
    const std::size_t K = static_cast<std::size_t>(in.K);
    for (int i = 0; i < in.n; ++i) {
        const int* row = in.data_codes + static_cast<std::size_t>(i) * K;
        for (std::size_t k = 0; k < K; ++k)
            if (row[k] == -1) missing[k] = 1;
    }
    return missing;
}

// Sums over one indicator column per category, reference categories included,
// and one more per margin with missing codes (its missing level, after the
// categories): G (P x P, lower triangle, row >= column) of w, and g (P) of
// w (y - y_mean).
struct indicator_sums {
    std::size_t P = 0;
    std::vector<std::size_t> offset;  // first column of each margin
    std::vector<std::size_t> levels;  // columns of each margin: categories, and the missing level
    std::vector<double> G, g;
    double sum_dy = 0.0, sum_dy2 = 0.0;

    // Adds mass x and outcome mass xdy of one category combination. Columns
    // of later margins are larger, so the pairs (cols[a], cols[c]) with c <= a
    // lie in the lower triangle.
    void add(const std::size_t* cols, std::size_t K, double x, double xdy) {
        for (std::size_t a = 0; a < K; ++a) {
            double* Ga = G.data() + cols[a] * P;
            for (std::size_t c = 0; c < a; ++c) Ga[cols[c]] += x;
            Ga[cols[a]] += x;
            g[cols[a]] += xdy;
        }
    }
};

// Column of a code within its margin: the category, or the missing level.
std::size_t level_of(int code, std::size_t levels) {
    return code >= 0 ? static_cast<std::size_t>(code) : levels - 1;
}

// Every observation adds itself to K(K+1)/2 entries of G.
int gather_by_observation(const deff_inputs& in, double y_mean, indicator_sums& s, char* detail) {
    const std::size_t K = static_cast<std::size_t>(in.K);
    std::vector<std::size_t> cols(K);
    for (int i = 0; i < in.n; ++i) {
        const int* row = in.data_codes + static_cast<std::size_t>(i) * K;
        if (!codes_in_range(row, in.cat_counts, in.K)) return report_bad_code(in, detail);
        const double wi = in.weights[i];
        const double dy = in.outcome[i] - y_mean;
        const double wdy = wi * dy;
        s.sum_dy += wdy;
        s.sum_dy2 += wdy * dy;
        for (std::size_t k = 0; k < K; ++k) cols[k] = s.offset[k] + level_of(row[k], s.levels[k]);
        s.add(cols.data(), K, wi, wdy);
    }
    return DEFF_OK;
}

// Every observation adds itself to one of M category combinations (mixed
// radix, margin 0 fastest); G then takes M K(K+1)/2 updates. Far fewer
// scattered updates per observation than gathering G directly.
int gather_by_cell(const deff_inputs& in, double y_mean, std::size_t M, indicator_sums& s,
                   char* detail) {
    const std::size_t K = static_cast<std::size_t>(in.K);
    std::vector<std::size_t> stride(K);
    std::size_t step = 1;
    for (std::size_t k = 0; k < K; ++k) {
        stride[k] = step;
        step *= s.levels[k];
    }
    std::vector<double> mass(M, 0.0), outcome_mass(M, 0.0);
    for (int i = 0; i < in.n; ++i) {
        const int* row = in.data_codes + static_cast<std::size_t>(i) * K;
        if (!codes_in_range(row, in.cat_counts, in.K)) return report_bad_code(in, detail);
        std::size_t cell = 0;
        for (std::size_t k = 0; k < K; ++k) cell += level_of(row[k], s.levels[k]) * stride[k];
        const double wi = in.weights[i];
        const double dy = in.outcome[i] - y_mean;
        const double wdy = wi * dy;
        s.sum_dy += wdy;
        s.sum_dy2 += wdy * dy;
        mass[cell] += wi;
        outcome_mass[cell] += wdy;
    }
    std::vector<std::size_t> cols(K);
    for (std::size_t cell = 0; cell < M; ++cell) {
        if (mass[cell] == 0.0 && outcome_mass[cell] == 0.0) continue;
        std::size_t rest = cell;
        for (std::size_t k = 0; k < K; ++k) {
            cols[k] = s.offset[k] + rest % s.levels[k];
            rest /= s.levels[k];
        }
        s.add(cols.data(), K, mass[cell], outcome_mass[cell]);
    }
    return DEFF_OK;
}

// Number of level combinations when a dense cell array pays: no more than
// the observations and MAX_DENSE_CELLS; 0 otherwise.
std::size_t dense_cell_count(const deff_inputs& in, const std::vector<std::size_t>& levels) {
    std::uint64_t M = 1;
    const std::uint64_t limit =
        std::min<std::uint64_t>(MAX_DENSE_CELLS, static_cast<std::uint64_t>(in.n));
    for (int k = 0; k < in.K; ++k) {
        M *= static_cast<std::uint64_t>(levels[static_cast<std::size_t>(k)]);
        if (M > limit) return 0;
    }
    return static_cast<std::size_t>(M);
}

// The centred normal equations of regressors that are linear combinations of
// the indicator columns: regressor r is sum_a L[r][a] x column a, each row
// of L given as (column, coefficient) pairs.
void combined_equations(const indicator_sums& s,
                        const std::vector<std::vector<std::pair<std::size_t, double>>>& L, double S,
                        double mean_dy, normal_equations* ne) {
    const std::size_t P = s.P;
    const std::size_t p = L.size();
    auto G = [&](std::size_t a, std::size_t b) { return a >= b ? s.G[a * P + b] : s.G[b * P + a]; };
    std::vector<double> mass(p, 0.0), cross(p, 0.0);
    for (std::size_t r = 0; r < p; ++r)
        for (const auto& [a, c] : L[r]) {
            mass[r] += c * s.G[a * P + a];
            cross[r] += c * s.g[a];
        }
    ne->A.assign(p * p, 0.0);
    ne->b.assign(p, 0.0);
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t q = 0; q <= r; ++q) {
            double v = 0.0;
            for (const auto& [a, ca] : L[r])
                for (const auto& [b, cb] : L[q]) v += ca * cb * G(a, b);
            v -= mass[r] * mass[q] / S;
            ne->A[r * p + q] = v;
            ne->A[q * p + r] = v;
        }
        ne->b[r] = cross[r] - mean_dy * mass[r];
    }
}

}  // namespace

int build_normal_equations(const deff_inputs& in, const std::vector<int>& offsets,
                           const weight_sums& sums, double y_mean, normal_equations* ne,
                           char* detail) {
    const std::size_t K = static_cast<std::size_t>(in.K);
    const int* counts = in.cat_counts;
    if (ne == nullptr) {
        for (int i = 0; i < in.n; ++i)
            if (!codes_in_range(in.data_codes + static_cast<std::size_t>(i) * K, counts, in.K))
                return report_bad_code(in, detail);
        return DEFF_OK;
    }

    const std::vector<char> missing = margins_with_missing(in);
    bool any_missing = false;
    indicator_sums s;
    s.offset.resize(K);
    s.levels.resize(K);
    for (std::size_t k = 0; k < K; ++k) {
        s.offset[k] = s.P;
        s.levels[k] = static_cast<std::size_t>(counts[k]) + (missing[k] ? 1 : 0);
        s.P += s.levels[k];
        any_missing = any_missing || missing[k];
    }
    s.G.assign(s.P * s.P, 0.0);
    s.g.assign(s.P, 0.0);
    const std::size_t M = dense_cell_count(in, s.levels);
    const int status = M > 0 ? gather_by_cell(in, y_mean, M, s, detail)
                             : gather_by_observation(in, y_mean, s, detail);
    if (status != DEFF_OK) return status;

    ne->sum_dy = s.sum_dy;
    ne->sum_dy2 = s.sum_dy2;
    const double S = sums.sum;
    const double mean_dy = s.sum_dy / S;
    const std::size_t p = static_cast<std::size_t>(ne->p);
    const std::size_t P = s.P;
    if (any_missing) {
        // Regressor (k, j) for j >= 1: the dummy, minus s_kj times the valid
        // indicator (the sum of the margin's category dummies) where the
        // margin has missing codes.
        std::vector<std::vector<std::pair<std::size_t, double>>> L(p);
        for (std::size_t k = 0; k < K; ++k) {
            const std::size_t C = static_cast<std::size_t>(counts[k]);
            double V = 0.0;
            for (std::size_t j = 0; j < C; ++j) V += s.G[(s.offset[k] + j) * P + s.offset[k] + j];
            for (std::size_t j = 1; j < C; ++j) {
                auto& row = L[static_cast<std::size_t>(offsets[k]) + j - 1];
                const std::size_t col = s.offset[k] + j;
                if (!missing[k]) {
                    row.emplace_back(col, 1.0);
                    continue;
                }
                const double share = V > 0 ? s.G[col * P + col] / V : 0.0;
                for (std::size_t q = 0; q < C; ++q)
                    row.emplace_back(s.offset[k] + q, (q == j ? 1.0 : 0.0) - share);
            }
        }
        combined_equations(s, L, S, mean_dy, ne);
        return DEFF_OK;
    }

    // Keep the dummy columns (categories 1.. of every margin) and centre
    // them: subtracting the weighted column means puts the intercept into the
    // fit without another column.
    std::vector<std::size_t> full(p);
    for (std::size_t k = 0; k < K; ++k)
        for (int c = 1; c < counts[k]; ++c)
            full[static_cast<std::size_t>(offsets[k] + c - 1)] =
                s.offset[k] + static_cast<std::size_t>(c);
    std::vector<double> mass(p);
    for (std::size_t j = 0; j < p; ++j) mass[j] = s.G[full[j] * P + full[j]];
    ne->A.assign(p * p, 0.0);
    ne->b.assign(p, 0.0);
    for (std::size_t r = 0; r < p; ++r) {
        for (std::size_t j = 0; j < r; ++j) {
            const double v = s.G[full[r] * P + full[j]] - mass[r] * mass[j] / S;
            ne->A[r * p + j] = v;
            ne->A[j * p + r] = v;
        }
        ne->A[r * p + r] = mass[r] * (S - mass[r]) / S;
        ne->b[r] = s.g[full[r]] - mean_dy * mass[r];
    }
    return DEFF_OK;
}

}  // namespace tlm
