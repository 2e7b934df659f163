// Constraint rows of the linear family: totals, residual, predictors and the
// normal matrix over cells (see calibration_rows.h for the rows themselves).
#include "solvers/linear/calibration_rows.h"

#include <algorithm>
#include <cmath>

#include "base/block_groups.h"
#include "base/linalg.h"
#include "base/parallel_blocks.h"

namespace tlm {
namespace {

// Slot coefficients with the left-out row at 0, and the target mean of each
// margin's coefficients.
void slot_coefficients(const calibration_rows& rows, const double* mu, std::vector<double>& coef,
                       std::vector<double>& mean) {
    coef.assign(mu, mu + rows.S);
    // The multiplier in this slot belongs to the total row, not to a category. It is cleared here
    // and row_predictors adds it separately as the base, so the last category of margin 0 acts as
    // the reference with coefficient 0.
    coef[static_cast<std::size_t>(rows.total_row)] = 0.0;
    mean.assign(static_cast<std::size_t>(rows.K), 0.0);
    // Shares 0.2, 0.3, 0.5 in margin 0 with mu 1, 2, 7 give coefficients 1, 2, 0 and mean 0.2 +
    // 0.6 = 0.8.
    for (int s = 0; s < rows.S; ++s)
        mean[static_cast<std::size_t>(rows.margin[static_cast<std::size_t>(s)])] +=
            rows.share[static_cast<std::size_t>(s)] * coef[static_cast<std::size_t>(s)];
}

}  // namespace

calibration_rows make_calibration_rows(const calib_problem& p, const cell_table& table) {
    calibration_rows rows;
    rows.K = p.K;
    rows.threads = resolve_threads(p.threads);
    rows.offsets.assign(static_cast<std::size_t>(p.K) + 1, 0);
    // Running sum of the category counts: counts 3 and 2 give offsets 0, 3, 5, hence S = 5 and
    // total_row = 2.
    for (int k = 0; k < p.K; ++k)
        rows.offsets[static_cast<std::size_t>(k) + 1] =
            rows.offsets[static_cast<std::size_t>(k)] + p.cat_counts[k];
    rows.S = rows.offsets.back();
    // Needs at least one margin, and at least one category in margin 0; otherwise the index would
    // be invalid.
    rows.total_row = p.cat_counts[0] - 1;
    rows.margin.resize(static_cast<std::size_t>(rows.S));
    rows.share.resize(static_cast<std::size_t>(rows.S));
    for (int k = 0; k < p.K; ++k) {
        double sum = 0.0;
        for (int j = 0; j < p.cat_counts[k]; ++j) sum += p.targets[k][j];
        for (int j = 0; j < p.cat_counts[k]; ++j) {
            const std::size_t s =
                static_cast<std::size_t>(rows.offsets[static_cast<std::size_t>(k)] + j);
            rows.margin[s] = k;
            // Targets 20 and 30 become 0.4 and 0.6. A margin whose targets do not sum to a
            // positive number gets zero shares instead of a division by zero.
            rows.share[s] = sum > 0 ? p.targets[k][j] / sum : 0.0;
        }
    }
    // One missing code settles the flag, so the loop condition skips the remaining margins; the
    // break inside only leaves the cell loop.
    for (int k = 0; k < p.K && !rows.any_missing; ++k) {
        with_margin_codes(table, k, [&](const auto* codes) {
            for (int c = 0; c < table.n_cells; ++c) {
                const int j = codes[c];
                if (j < 0 || j >= p.cat_counts[k]) {
                    rows.any_missing = true;
                    break;
                }
            }
        });
    }
    return rows;
}

void compute_row_totals(const calibration_rows& rows, const cell_table& table, const double* x,
                        row_totals* tot) {
    // One partial: W, then the S category totals.
    const std::size_t width = 1 + static_cast<std::size_t>(rows.S);
    std::vector<double> sums(width);
    sum_over_blocks(table.n_cells, rows.threads, width, sums.data(),
                    [&](std::int64_t from, std::int64_t to, double* part) {
                        double W = 0.0;
                        for (std::int64_t c = from; c < to; ++c) W += x[c];
                        part[0] = W;
                        for (int k = 0; k < rows.K; ++k) {
                            const int first = rows.offsets[static_cast<std::size_t>(k)];
                            const int count = rows.offsets[static_cast<std::size_t>(k) + 1] - first;
                            // The extra 1 skips the slot of W. The category slots are only added
                            // to, so they rely on the partial starting at zero.
                            double* T = part + 1 + first;
                            with_margin_codes(table, k, [&](const auto* codes) {
                                for (std::int64_t c = from; c < to; ++c) {
                                    const int j = codes[c];
                                    // A cell with a missing code still counts in W but in no
                                    // category of this margin, which is how V_k can fall below W.
                                    if (j >= 0 && j < count) T[j] += x[c];
                                }
                            });
                        }
                    });
    tot->W = sums[0];
    tot->T.assign(sums.begin() + 1, sums.end());
    tot->V.assign(static_cast<std::size_t>(rows.K), 0.0);
    for (int k = 0; k < rows.K; ++k) {
        const int first = rows.offsets[static_cast<std::size_t>(k)];
        const int count = rows.offsets[static_cast<std::size_t>(k) + 1] - first;
        const double* T = tot->T.data() + first;
        double V = 0.0;
        // Every valid cell lies in exactly one category of the margin, so its category totals add
        // up to the valid mass and no second pass over the cells is needed.
        for (int j = 0; j < count; ++j) V += T[j];
        tot->V[static_cast<std::size_t>(k)] = V;
    }
}

void row_residual(const calibration_rows& rows, const row_totals& tot, int n, double* r) {
    for (int s = 0; s < rows.S; ++s) {
        const std::size_t u = static_cast<std::size_t>(s);
        // With share 0.4, valid mass 50 and category mass 15 the residual is 20 - 15 = 5: positive
        // when the category is short of mass.
        r[s] = rows.share[u] * tot.V[static_cast<std::size_t>(rows.margin[u])] - tot.T[u];
    }
    // Must come after the loop, which has filled this slot with the residual of the left-out
    // category.
    r[rows.total_row] = n - tot.W;
}

double share_error(const calibration_rows& rows, const row_totals& tot) {
    double err = 0.0;
    // The left-out category is checked here like the others, since T and share hold a slot for it
    // too.
    for (int s = 0; s < rows.S; ++s) {
        const std::size_t u = static_cast<std::size_t>(s);
        const double V = tot.V[static_cast<std::size_t>(rows.margin[u])];
        const double e =
            V > 0 ? std::fabs(tot.T[u] / V - rows.share[u]) : (rows.share[u] > 0 ? 1.0 : 0.0);
        // Without this test a NaN would be lost, because the comparison below is false for it.
        if (e != e) return INF;  // a NaN share counts as the largest error
        if (e > err) err = e;
    }
    return err;
}

void row_predictors(const calibration_rows& rows, const cell_table& table, const double* mu,
                    double* eta) {
    std::vector<double> coef, mean;
    slot_coefficients(rows, mu, coef, mean);
    const double base = mu[rows.total_row];
    // Each cell's predictor is its own: the blocks may run in any order.
    for_each_block(table.n_cells, rows.threads, [&](std::int64_t, std::int64_t from,
                                                    std::int64_t to) {
        // The total row has z = 1 in every cell, so its multiplier is the common start to which
        // the margins then add.
        std::fill(eta + from, eta + to, base);
        for (int k = 0; k < rows.K; ++k) {
            const int first = rows.offsets[static_cast<std::size_t>(k)];
            const int count = rows.offsets[static_cast<std::size_t>(k) + 1] - first;
            const double* a = coef.data() + first;
            const double m = mean[static_cast<std::size_t>(k)];
            with_margin_codes(table, k, [&](const auto* codes) {
                for (std::int64_t c = from; c < to; ++c) {
                    const int j = codes[c];
                    // A missing code makes the margin's whole part of z zero, so neither the
                    // coefficient nor the mean applies. In the example of shares 0.2, 0.3, 0.5 and
                    // mu 1, 2, 7, a cell in the second category gets 7 + 2 - 0.8 = 8.2 from margin
                    // 0.
                    if (j >= 0 && j < count) eta[c] += a[j] - m;
                }
            });
        }
    });
}

int row_normal_matrix(const calibration_rows& rows, const cell_table& table, const double* d,
                      double* J) {
    const int S = rows.S, K = rows.K;
    // Tested before the S x S allocation. Both returns of 3 leave J unwritten, so the caller must
    // not use it then.
    if (S > MAX_DENSE_ORDER) return 3;
    std::vector<double> G(static_cast<std::size_t>(S) * S);
    // G covers all S category slots, the left-out one included; its diagonal holds the d mass of
    // each category.
    if (cell_gram(table, d, G.data(), rows.offsets.data(), K, S) != 0) return 3;

    // Validity blocks: H[s][k] = sum d [c in s][c valid in k], Q[k][l] = sum d
    // [valid in k][valid in l], g0 = sum d. Without missing codes every cell
    // is valid everywhere and they follow from G.
    const std::size_t KK = static_cast<std::size_t>(K);
    std::vector<double> H(static_cast<std::size_t>(S) * KK, 0.0), Q(KK * KK, 0.0);
    double g0 = 0.0;
    for (int c = 0; c < table.n_cells; ++c)
        if (d[c] > 0) g0 += d[c];
    if (!rows.any_missing) {
        // All cells of category s are valid in every margin l, so each entry of row s is simply
        // the mass of s.
        for (int s = 0; s < S; ++s)
            for (std::size_t l = 0; l < KK; ++l)
                H[static_cast<std::size_t>(s) * KK + l] = G[static_cast<std::size_t>(s) * S + s];
        std::fill(Q.begin(), Q.end(), g0);
    } else {
        std::vector<int> slot(KK);
        std::vector<char> valid(KK);
        for (int c = 0; c < table.n_cells; ++c) {
            const double dc = d[c];
            // Written as a negation so that a NaN weight is skipped along with zero and negative
            // ones.
            if (!(dc > 0)) continue;
            for (int k = 0; k < K; ++k) {
                const int count = rows.offsets[static_cast<std::size_t>(k) + 1] -
                                  rows.offsets[static_cast<std::size_t>(k)];
                const int j =
                    table.cell_codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)];
                valid[static_cast<std::size_t>(k)] = j >= 0 && j < count;
                // For a missing code this index may fall outside the margin; it is only used where
                // valid[k] is set.
                slot[static_cast<std::size_t>(k)] = rows.offsets[static_cast<std::size_t>(k)] + j;
            }
            for (std::size_t k = 0; k < KK; ++k) {
                if (!valid[k]) continue;
                for (std::size_t l = 0; l < KK; ++l) {
                    if (!valid[l]) continue;
                    Q[k * KK + l] += dc;
                    // A cell adds its weight to the row of its own category in margin k, once for
                    // each margin l where it is valid.
                    H[static_cast<std::size_t>(slot[k]) * KK + l] += dc;
                }
            }
        }
    }

    // J = P Ghat P' with z_s = a_s - t_s v_k(s) on the category rows and z = 1
    // on the total row.
    const int tr = rows.total_row;
    for (int s = 0; s < S; ++s) {
        const std::size_t us = static_cast<std::size_t>(s);
        const std::size_t ks = static_cast<std::size_t>(rows.margin[us]);
        const double ts = rows.share[us];
        // Only the lower triangle is computed; each value is then mirrored, which makes J exactly
        // symmetric.
        for (int q = 0; q <= s; ++q) {
            const std::size_t uq = static_cast<std::size_t>(q);
            const std::size_t kq = static_cast<std::size_t>(rows.margin[uq]);
            const double tq = rows.share[uq];
            // The last case multiplies out (a_s - t_s v)(a_q - t_q v) under the sum. For a margin
            // with category masses 4 and 6, shares 0.4 and 0.6 and no missing codes, the diagonal
            // entry of the first category, if it is not the total row, is 4 - 1.6 - 1.6 + 0.16 *
            // 10 = 2.4.
            double v;
            if (s == tr && q == tr)
                v = g0;
            else if (s == tr)
                v = G[uq * S + uq] - tq * Q[kq * KK + kq];
            else if (q == tr)
                v = G[us * S + us] - ts * Q[ks * KK + ks];
            else
                v = G[us * S + uq] - tq * H[us * KK + kq] - ts * H[uq * KK + ks] +
                    ts * tq * Q[ks * KK + kq];
            J[us * S + uq] = v;
            J[uq * S + us] = v;
        }
    }
    return 0;
}

}  // namespace tlm
