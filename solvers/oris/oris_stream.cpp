// The linear sweep of the SRAA-m iteration in streaming form, for problems
// without missing codes whose cells all have positive initial mass: K + 1
// passes over the cells per sweep. The first rebuilds the masses from the
// slot log factors block by block (every margin's factor summed in margin
// order), projects them into their boxes and gathers the first margin's
// masses; each margin's pass multiplies by its factors and gathers the next
// margin's masses; the last margin's pass also sums the totals of every
// margin for errRp. Every mass and every sum has the arithmetic of the sweep
// over the cell log factors (sums in cell order): the errors steer the
// over-relaxation, so even errRp's totals keep their order.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

constexpr int STREAM_BLOCK = 2048;  // cells per block of the rebuild
constexpr double BOX_ROOM = 1e-9;   // relative room that no rounding of a log mass reaches

// The projection of the rebuilt mass x of cell c (log factor lam) into its
// box, as the sweep over the log factors does it: clamped when its log mass
// leaves the logs of the box.
double project_exact(const oris_state& s, int c, double lam, double x, bool* clamped) {
    const double l = s.logX_init[c] + lam;
    double log_r = 0.0;
    if (std::isfinite(l)) {
        const double lp = std::min(std::max(l, std::log(s.L[c])), std::log(s.U[c]));
        log_r = lp - l;
    }
    if (log_r == 0.0) return x;
    *clamped = true;
    return std::min(std::max(x, s.L[c]), s.U[c]);
}

// lam[i] = the log factor of cell c0 + i (i < m), its slots summed in margin
// order from 0. With one-byte codes throughout, four cells at a time with
// their sums in registers; otherwise margin by margin over the block.
void block_log_factors(const oris_state& s, int c0, int m, double* lam) {
    const double* lambda = s.lambda.data();
    if (s.byte_codes) {
        const std::uint8_t* const* codes = s.byte_code_ptrs.data();
        int i = 0;
        for (; i + 4 <= m; i += 4) {
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (int k = 0; k < s.K; ++k) {
                const double* lk = lambda + s.off[k];
                const std::uint8_t* cc = codes[k] + c0 + i;
                a0 += lk[cc[0]];
                a1 += lk[cc[1]];
                a2 += lk[cc[2]];
                a3 += lk[cc[3]];
            }
            lam[i] = a0;
            lam[i + 1] = a1;
            lam[i + 2] = a2;
            lam[i + 3] = a3;
        }
        for (; i < m; ++i) {
            double a = 0.0;
            for (int k = 0; k < s.K; ++k) a += lambda[s.off[k] + codes[k][c0 + i]];
            lam[i] = a;
        }
        return;
    }
    std::fill(lam, lam + m, 0.0);
    for (int k = 0; k < s.K; ++k) {
        const double* lk = lambda + s.off[k];
        with_margin_codes(s.table, k, [&](const auto* codes) {
            const auto* cc = codes + c0;
            for (int i = 0; i < m; ++i) lam[i] += lk[cc[i]];
        });
    }
}

// Masses from the slot log factors, projected, and the first margin's
// masses without its factors (r0 = 1 / F) into B0.
void rebuild_pass(oris_state& s, const double* r0, double* B0) {
    const int M = s.M;
    const double* X_init = s.X_init.data();
    double* X_lin = s.X_lin.data();
    const double lo = s.inside_lo, hi = s.inside_hi;
    bool clamped = false;
    double lam[STREAM_BLOCK];
    for (int c0 = 0; c0 < M; c0 += STREAM_BLOCK) {
        const int m = std::min(STREAM_BLOCK, M - c0);
        block_log_factors(s, c0, m, lam);
        for (int i = 0; i < m; ++i) {
            const int c = c0 + i;
            double x = X_init[c] * std::exp(lam[i]);
            // Well inside every box the log test cannot clamp.
            if (!(x >= lo && x <= hi)) x = project_exact(s, c, lam[i], x, &clamped);
            X_lin[c] = x;
        }
        with_margin_codes(s.table, 0, [&](const auto* codes) {
            gather_in_order<true>(codes, c0, c0 + m, s.code_runs[0], r0, B0,
                                  [&](int c) { return X_lin[c]; });
        });
    }
    s.sweep_clamped = clamped;
}

// Margin k's pass: every mass times its category's multiplier, gathered by
// the next margin's categories (times nr) into NB.
void multiply_gather_pass(oris_state& s, int k, const double* mult, int next, const double* nr,
                          double* NB) {
    double* X_lin = s.X_lin.data();
    with_margin_codes(s.table, k, [&](const auto* codes) {
        with_margin_codes(s.table, next, [&](const auto* next_codes) {
            gather_in_order<true>(next_codes, 0, s.M, s.code_runs[next], nr, NB, [&](int c) {
                const double x = X_lin[c] * mult[codes[c]];
                X_lin[c] = x;
                return x;
            });
        });
    });
}

double stream_sweep(oris_state& s, double* x, bool* trip) {
    const calib_problem& p = s.p;
    const int K = s.K;
    double* B = s.scratch_zero.data();  // the current margin's masses, gathered by the pass before
    double* r = s.scratch_one_a.data();
    double* mult = s.scratch_one_b.data();
    double* nr = s.next_r.data();
    double* tot = s.stream_totals.data();
    double total = 0.0;

    for (int q = 0; q < s.S; ++q) {
        s.lambda[q] = x[q];
        s.F[q] = std::exp(x[q]);
    }
    s.carried_margin = -1;
    for (int j = 0; j < p.cat_counts[0]; ++j) {
        r[j] = 1.0 / s.F[s.off[0] + j];
        B[j] = 0.0;
    }
    rebuild_pass(s, r, B);

    for (int k = 0; k < K; ++k) {
        const int C = p.cat_counts[k];
        for (int j = 0; j < C; ++j) r[j] = 1.0 / s.F[s.off[k] + j];
        double log_sum = 0.0, weight_sum = 0.0;
        if (oris_linear_factors(s, k, B, r, s.W, false, mult, nullptr, &log_sum, &weight_sum)) {
            std::copy(s.lambda.begin(), s.lambda.end(), x);
            *trip = true;
            return INF;
        }
        if (k + 1 < K) {
            const int next = k + 1;
            for (int j = 0; j < p.cat_counts[next]; ++j) {
                nr[j] = 1.0 / s.F[s.off[next] + j];
                B[j] = 0.0;
            }
            multiply_gather_pass(s, k, mult, next, nr, B);
        } else {
            // The last margin's pass also sums every margin's totals.
            total = oris_plain_totals(s, s.X_lin.data(), tot, k, mult);
        }
    }
    std::copy(s.lambda.begin(), s.lambda.end(), x);
    return oris_plain_errors(s, tot, total);
}

}  // namespace

void oris_stream_setup(oris_state& s) {
    bool ok = s.M > 0 && s.K > 0;
    for (int k = 0; ok && k < s.K; ++k)
        ok = s.p.cat_counts[k] >= 1 && s.slot_count[s.off[k] + s.p.cat_counts[k]] == 0;
    for (int c = 0; ok && c < s.M; ++c) ok = s.X_init[c] > 0;
    s.plain_cells = ok;
    s.stream_sweep = ok && !s.log_path;
    if (ok) {
        // A margin whose codes change at most once in four cells counts as
        // coming in runs.
        s.code_runs.assign(static_cast<std::size_t>(s.K), 0);
        for (int k = 0; k < s.K; ++k) {
            int changes = 0;
            with_margin_codes(s.table, k, [&](const auto* codes) {
                for (int c = 1; c < s.M; ++c) changes += codes[c] != codes[c - 1];
            });
            s.code_runs[k] = changes <= s.M / 4;
        }
        s.stream_totals.assign(static_cast<std::size_t>(s.S), 0.0);
        s.byte_codes = true;
        s.byte_code_ptrs.clear();
        for (int k = 0; k < s.K; ++k) {
            const margin_codes& mc = s.table.cell_codes[static_cast<std::size_t>(k)];
            s.byte_codes = s.byte_codes && mc.width == 1;
            s.byte_code_ptrs.push_back(mc.width == 1 ? mc.u8.data() : nullptr);
        }
    }
}

void oris_stream_level(oris_state& s) {
    if (!s.stream_sweep) return;
    double L_max = 0.0, U_min = INF;
    for (int c = 0; c < s.M; ++c) {
        L_max = std::max(L_max, s.L[c]);
        U_min = std::min(U_min, s.U[c]);
    }
    s.inside_lo = L_max * (1.0 + BOX_ROOM);
    s.inside_hi = U_min * (1.0 - BOX_ROOM);
}

double oris_stream_sweep(oris_state& s, double* x, bool* trip) {
    *trip = false;
    return stream_sweep(s, x, trip);
}

}  // namespace tlm
