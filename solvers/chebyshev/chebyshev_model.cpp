// The minimax programme on the cells: its rows, the row operator G and its
// transpose, the Gram matrix of the Newton system, and the share metrics
// among the valid observations of each margin.
#include "solvers/chebyshev/chebyshev_model.h"

#include <algorithm>
#include <cmath>

#include "base/linalg.h"

namespace tlm {

cheb_model build_model(const calib_problem& p, const cell_problem& cp) {
    cheb_model m;
    m.K = p.K;
    m.offsets = margin_offsets(p.K, p.cat_counts);
    m.R = m.offsets.back();
    m.row_margin.resize(static_cast<std::size_t>(m.R));
    m.share.resize(static_cast<std::size_t>(m.R));
    for (int k = 0; k < p.K; ++k)
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            const std::size_t r =
                static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)] + j);
            m.row_margin[r] = k;
            m.share[r] = p.targets[k][j];
        }
    const double N = p.n;
    const int cells = cp.table.n_cells;
    // A category of target 0 is weighted out: its cells stay at 0 and out of
    // the programme, unless a lower box keeps them above 0 or the other cells'
    // boxes cannot hold the total without them.
    std::vector<char> out(static_cast<std::size_t>(cells), 0);
    for (int k = 0; k < p.K; ++k) {
        const int C = p.cat_counts[k];
        with_codes(cp.table.cell_codes[static_cast<std::size_t>(k)], [&](const auto* codes) {
            for (int c = 0; c < cells; ++c) {
                const int j = codes[c];
                if (j < C && p.targets[k][j] == 0.0 && !(cp.L[static_cast<std::size_t>(c)] > 0))
                    out[static_cast<std::size_t>(c)] = 1;
            }
        });
    }
    double room = 0.0;
    for (int c = 0; c < cells; ++c)
        if (cp.X_init[static_cast<std::size_t>(c)] > 0 && !out[static_cast<std::size_t>(c)])
            room += cp.U[static_cast<std::size_t>(c)];
    const bool drop = room >= N;
    for (int c = 0; c < cells; ++c)
        if (cp.X_init[static_cast<std::size_t>(c)] > 0 && !(drop && out[static_cast<std::size_t>(c)]))
            m.table_cell.push_back(c);
    m.M = static_cast<int>(m.table_cell.size());
    m.counts.assign(p.cat_counts, p.cat_counts + p.K);
    m.cells.n_cells = m.M;
    m.cells.cell_codes.resize(static_cast<std::size_t>(m.K));
    for (int k = 0; k < m.K; ++k) {
        const margin_codes& from = cp.table.cell_codes[static_cast<std::size_t>(k)];
        margin_codes& to = m.cells.cell_codes[static_cast<std::size_t>(k)];
        to.reset(from.width, static_cast<std::size_t>(m.M));
        const int C = p.cat_counts[k];
        with_codes(from, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i) {
                const int j = codes[m.table_cell[static_cast<std::size_t>(i)]];
                to.set(static_cast<std::size_t>(i), j);
                if (j >= C) m.any_missing = true;
            }
        });
    }
    m.L.resize(static_cast<std::size_t>(m.M));
    m.U.resize(static_cast<std::size_t>(m.M));
    m.X_init.resize(static_cast<std::size_t>(m.M));
    for (int i = 0; i < m.M; ++i) {
        const std::size_t c = static_cast<std::size_t>(m.table_cell[static_cast<std::size_t>(i)]);
        const double U = std::min(cp.U[c], 1e300);
        m.L[static_cast<std::size_t>(i)] = cp.L[c] / N;
        m.U[static_cast<std::size_t>(i)] = U / N;
        m.X_init[static_cast<std::size_t>(i)] = cp.X_init[c] / N;
    }
    // A bound a million times the whole mass never binds; keeping it would put
    // slacks of 1e300 into the complementarity and swamp it.
    constexpr double BOX_LIMIT = 1e6;
    m.lower.resize(static_cast<std::size_t>(m.M));
    m.upper.resize(static_cast<std::size_t>(m.M));
    for (int i = 0; i < m.M; ++i) {
        m.lower[static_cast<std::size_t>(i)] = m.L[static_cast<std::size_t>(i)] >= -BOX_LIMIT;
        m.upper[static_cast<std::size_t>(i)] = m.U[static_cast<std::size_t>(i)] <= BOX_LIMIT;
        m.n_box_pairs +=
            m.lower[static_cast<std::size_t>(i)] + m.upper[static_cast<std::size_t>(i)];
    }
    return m;
}

namespace {

// Row sums of v margin by margin: u[row] += v over the valid cells, valid[k]
// the sum over the cells valid in margin k, both in cell order.
void row_sums(const cheb_model& m, const double* v, double* u, double* valid) {
    for (int k = 0; k < m.K; ++k) {
        const int C = m.counts[static_cast<std::size_t>(k)];
        double* uk = u + m.offsets[static_cast<std::size_t>(k)];
        double vk = 0.0;
        with_margin_codes(m.cells, k, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i) {
                const int j = codes[i];
                if (j < C) {
                    uk[j] += v[i];
                    vk += v[i];
                }
            }
        });
        valid[k] = vk;
    }
}

}  // namespace

void apply_rows(const cheb_model& m, const double* v, double* u) {
    std::vector<double> valid(static_cast<std::size_t>(m.K), 0.0);
    std::fill(u, u + m.R, 0.0);
    row_sums(m, v, u, valid.data());
    for (int r = 0; r < m.R; ++r)
        u[r] -= m.share[static_cast<std::size_t>(r)] *
                valid[static_cast<std::size_t>(m.row_margin[static_cast<std::size_t>(r)])];
}

void apply_rows_transposed(const cheb_model& m, const double* y, double* out) {
    // (G^T y)_c = sum over the margins where c is valid of y_row - sum_j share_kj y_kj,
    // added margin after margin.
    std::vector<double> mean(static_cast<std::size_t>(m.K), 0.0);
    for (int r = 0; r < m.R; ++r)
        mean[static_cast<std::size_t>(m.row_margin[static_cast<std::size_t>(r)])] +=
            m.share[static_cast<std::size_t>(r)] * y[r];
    std::fill(out, out + m.M, 0.0);
    for (int k = 0; k < m.K; ++k) {
        const int C = m.counts[static_cast<std::size_t>(k)];
        const double* yk = y + m.offsets[static_cast<std::size_t>(k)];
        const double mk = mean[static_cast<std::size_t>(k)];
        with_margin_codes(m.cells, k, [&](const auto* codes) {
            for (int i = 0; i < m.M; ++i) {
                const int j = codes[i];
                if (j < C) out[i] += yk[j] - mk;
            }
        });
    }
}

void assemble_row_matrix(const cheb_model& m, const double* D, const double* inv_omega,
                         std::vector<double>& P) {
    // G_rc = [c in r] - share_r [c valid in margin(r)], so (G D G^T)_{rr'} =
    //   AA_{rr'} - share_r' AB_{r k'} - share_r AB_{r' k} + share_r share_r' BB_{k k'}
    // with AA the D-mass of the cells in both rows, AB of the cells in row r and
    // valid in margin k', BB of the cells valid in both margins.
    const int R = m.R, K = m.K;
    const std::size_t RR = static_cast<std::size_t>(R) * static_cast<std::size_t>(R);
    P.assign(RR, 0.0);
    std::vector<double> AB(static_cast<std::size_t>(R) * K, 0.0);
    std::vector<double> BB(static_cast<std::size_t>(K) * K, 0.0);
    if (!m.any_missing) {
        // Every cell is valid in every margin: AB is the row's own mass and
        // BB the whole mass; AA comes from the pair sums of the codes.
        std::vector<double> d(static_cast<std::size_t>(m.M));
        double all = 0.0;
        for (int i = 0; i < m.M; ++i) {
            d[static_cast<std::size_t>(i)] = D[i] > 0 ? D[i] : 0.0;
            if (D[i] > 0) all += D[i];
        }
        const code_pair_sums sums = sum_code_pairs(m.cells, d.data(), K, m.counts.data());
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < m.counts[static_cast<std::size_t>(k)]; ++j) {
                const std::size_t r = static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)] + j);
                const double own = sums.total(k, j);
                P[r * R + r] = own;
                for (int l = 0; l < K; ++l) AB[r * K + static_cast<std::size_t>(l)] = own;
                for (int l = 0; l < k; ++l)
                    for (int i = 0; i < m.counts[static_cast<std::size_t>(l)]; ++i) {
                        const std::size_t q =
                            static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(l)] + i);
                        const double v = sums.pair(k, l, j, i);
                        P[r * R + q] = v;
                        P[q * R + r] = v;
                    }
            }
        std::fill(BB.begin(), BB.end(), all);
    } else {
        std::vector<int> present, rows(static_cast<std::size_t>(K));
        present.reserve(static_cast<std::size_t>(K));
        for (int i = 0; i < m.M; ++i) {
            const double d = D[i];
            if (!(d > 0)) continue;
            present.clear();
            for (int k = 0; k < K; ++k) {
                const int j = m.cells.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
                if (j < m.counts[static_cast<std::size_t>(k)]) {
                    rows[static_cast<std::size_t>(k)] = m.offsets[static_cast<std::size_t>(k)] + j;
                    present.push_back(k);
                }
            }
            for (int a : present) {
                const std::size_t ra = static_cast<std::size_t>(rows[static_cast<std::size_t>(a)]);
                for (int b : present) {
                    P[ra * R + static_cast<std::size_t>(rows[static_cast<std::size_t>(b)])] += d;
                    AB[ra * K + static_cast<std::size_t>(b)] += d;
                    BB[static_cast<std::size_t>(a) * K + static_cast<std::size_t>(b)] += d;
                }
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        const int k = m.row_margin[static_cast<std::size_t>(r)];
        const double sr = m.share[static_cast<std::size_t>(r)];
        for (int q = 0; q < R; ++q) {
            const int kq = m.row_margin[static_cast<std::size_t>(q)];
            const double sq = m.share[static_cast<std::size_t>(q)];
            P[static_cast<std::size_t>(r) * R + q] +=
                -sq * AB[static_cast<std::size_t>(r) * K + kq] -
                sr * AB[static_cast<std::size_t>(q) * K + k] +
                sr * sq * BB[static_cast<std::size_t>(k) * K + kq];
        }
        P[static_cast<std::size_t>(r) * R + r] += inv_omega[r];
    }
}

metric_record share_metrics(const calib_problem& p, const cheb_model& m, const double* x) {
    metric_record rec{};
    const double N = p.n;
    std::vector<double> T(static_cast<std::size_t>(m.R), 0.0);
    std::vector<double> V(static_cast<std::size_t>(m.K), 0.0);
    row_sums(m, x, T.data(), V.data());
    double err_sum = 0.0;
    for (int k = 0; k < m.K; ++k) {
        const double Vk = V[static_cast<std::size_t>(k)];
        double margin_max = 0.0, kl_k = 0.0;
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            const std::size_t r =
                static_cast<std::size_t>(m.offsets[static_cast<std::size_t>(k)] + j);
            const double t = m.share[r];
            const double share = Vk > 0 ? T[r] / Vk : 0.0;
            const double e = std::fabs(share - t);
            // NaN raises the maxima: a broken state never reads as exact.
            if (std::isnan(e) || e > rec[metric::max_err]) rec[metric::max_err] = e;
            if (std::isnan(e) || e > margin_max) margin_max = e;
            if (t > 0) kl_k += t * std::log((t + 1e-10) / (share + 1e-10));
            const double total = N * T[r], expected = N * Vk * t;
            if (expected > 1e-10)
                rec[metric::chi2] += (total - expected) * (total - expected) / expected;
            const double g = std::fabs(total - expected) / (std::fabs(expected) + 1.0);
            if (std::isnan(g) || g > rec[metric::grake_norm]) rec[metric::grake_norm] = g;
        }
        err_sum += margin_max;
        if (std::isnan(kl_k) || kl_k > rec[metric::kl]) rec[metric::kl] = kl_k;
        rec[metric::marginal_kl] += kl_k;
    }
    if (m.K > 0) rec[metric::mean_err] = err_sum / m.K;
    return rec;
}

}  // namespace tlm
