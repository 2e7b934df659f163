// The linear sweep of the SRAA-m iteration in streaming form, for problems
// without missing codes whose cells all have positive initial mass: K + 1
// passes over the cells per sweep. The first rebuilds the masses from the
// slot log factors block by block (every margin's factor summed in margin
// order), projects them into their boxes and gathers the first margin's
// masses; each margin's pass multiplies by its factors and gathers the next
// margin's masses; the last margin's pass also sums the totals of every
// margin for errRp. The arithmetic of every mass is that of the sweep over
// the cell log factors; above STREAM_SPLIT_MIN cells the sums run in four
// interleaved sets combined at the end.
#include <algorithm>
#include <cmath>

#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

constexpr int STREAM_BLOCK = 2048;       // cells per block of the rebuild and the last pass
constexpr int STREAM_SPLIT_MIN = 32768;  // above this many cells the sums are split four ways
constexpr double BOX_ROOM = 1e-9;        // relative room that no rounding of a log mass reaches

// N sums in W interleaved sets: cell c adds into set c mod W.
template <int W>
struct split_sums {
    double* a;  // W x n sums
    int n;      // sums per set

    void clear() const { std::fill(a, a + static_cast<std::size_t>(W) * n, 0.0); }
    void add(int c, int q, double v) const { a[static_cast<std::size_t>(c & (W - 1)) * n + q] += v; }
    double total(int q) const {
        if (W == 1) return a[q];
        return (a[q] + a[n + q]) + (a[2 * n + q] + a[3 * n + q]);
    }
};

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
        std::fill(lam, lam + m, 0.0);
        for (int k = 0; k < s.K; ++k) {
            const double* lk = s.lambda.data() + s.off[k];
            with_margin_codes(s.table, k, [&](const auto* codes) {
                const auto* cc = codes + c0;
                for (int i = 0; i < m; ++i) lam[i] += lk[cc[i]];
            });
        }
        for (int i = 0; i < m; ++i) {
            const int c = c0 + i;
            double x = X_init[c] * std::exp(lam[i]);
            // Well inside every box the log test cannot clamp.
            if (!(x >= lo && x <= hi)) x = project_exact(s, c, lam[i], x, &clamped);
            X_lin[c] = x;
        }
        with_margin_codes(s.table, 0, [&](const auto* codes) {
            for (int c = c0; c < c0 + m; ++c) {
                const int q = codes[c];
                B0[q] += X_lin[c] * r0[q];
            }
        });
    }
    s.sweep_clamped = clamped;
}

// Margin k's pass: every mass times its category's multiplier, gathered by
// the next margin's categories (times nr) into NB.
void multiply_gather_pass(oris_state& s, int k, const double* mult, int next, const double* nr,
                          double* NB) {
    const int M = s.M;
    double* X_lin = s.X_lin.data();
    with_margin_codes(s.table, k, [&](const auto* codes) {
        with_margin_codes(s.table, next, [&](const auto* next_codes) {
            for (int c = 0; c < M; ++c) {
                const double x = X_lin[c] * mult[codes[c]];
                X_lin[c] = x;
                const int q = next_codes[c];
                NB[q] += x * nr[q];
            }
        });
    });
}

// The last margin's pass: masses times its multipliers, their total into
// T and every margin's category totals into tot (slot layout).
template <int W>
void multiply_totals_pass(oris_state& s, int k, const double* mult, const split_sums<W>& tot,
                          const split_sums<W>& T) {
    const int M = s.M;
    double* X_lin = s.X_lin.data();
    for (int c0 = 0; c0 < M; c0 += STREAM_BLOCK) {
        const int m = std::min(STREAM_BLOCK, M - c0);
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = c0; c < c0 + m; ++c) X_lin[c] *= mult[codes[c]];
        });
        // The total in registers (the sums may alias the masses for the compiler).
        double t[W];
        for (int w = 0; w < W; ++w) t[w] = T.a[w];
        for (int c = c0; c < c0 + m; ++c) t[c & (W - 1)] += X_lin[c];
        for (int w = 0; w < W; ++w) T.a[w] = t[w];
        for (int q = 0; q < s.K; ++q) {
            const int b = s.off[q];
            with_margin_codes(s.table, q, [&](const auto* codes) {
                for (int c = c0; c < c0 + m; ++c) tot.add(c, b + codes[c], X_lin[c]);
            });
        }
    }
}

template <int W>
double stream_sweep(oris_state& s, double* x, bool* trip) {
    const calib_problem& p = s.p;
    const int K = s.K;
    double* B = s.scratch_zero.data();  // the current margin's masses, gathered by the pass before
    double* r = s.scratch_one_a.data();
    double* mult = s.scratch_one_b.data();
    double* nr = s.next_r.data();
    const split_sums<W> tot{s.stream_sums.data(), s.S};
    const split_sums<W> T{s.stream_sums.data() + static_cast<std::size_t>(W) * s.S, 1};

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
            tot.clear();
            T.clear();
            multiply_totals_pass<W>(s, k, mult, tot, T);
        }
    }
    std::copy(s.lambda.begin(), s.lambda.end(), x);

    const double total = T.total(0);
    if (!(total > 0) || !std::isfinite(total)) return INF;
    double err = 0.0;
    for (int k = 0; k < K; ++k) {
        const double* t = p.targets[k];
        const int b = s.off[k];
        double e = 0.0;
        for (int j = 0; j < p.cat_counts[k]; ++j)
            raise_max(e, std::fabs(tot.total(b + j) / total - t[j]));  // NaN sticks
        raise_max(err, e);
    }
    return err;
}

}  // namespace

void oris_stream_setup(oris_state& s) {
    bool ok = !s.log_path && s.M > 0 && s.K > 0;
    for (int k = 0; ok && k < s.K; ++k)
        ok = s.p.cat_counts[k] >= 1 && s.slot_count[s.off[k] + s.p.cat_counts[k]] == 0;
    for (int c = 0; ok && c < s.M; ++c) ok = s.X_init[c] > 0;
    s.stream_sweep = ok;
    if (ok) {
        s.stream_sums.assign(4 * (static_cast<std::size_t>(s.S) + 1), 0.0);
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
    return s.M > STREAM_SPLIT_MIN ? stream_sweep<4>(s, x, trip) : stream_sweep<1>(s, x, trip);
}

}  // namespace tlm
