// The ORIS margin kernels (linear and log representation), the sweep over all
// margins used by SRAA-m, and the restart in log space after a linear trip.
#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/oris/oris_state.h"

namespace tlm {

double oris_exponent(const oris_state& s, int k) {
    const calib_problem& p = s.p;
    double a = 1.0;
    if (p.sor_enabled) {
        if (s.sor.auto_active)
            a = s.sor.omega[k];
        else
            a = p.sor_omega_fixed > 0 ? p.sor_omega_fixed : s.sor.omega[k];
    }
    return s.alpha != 1.0 ? s.alpha * a : a;
}

namespace {

// A margin with missing codes: the exact projection onto its constraints
// multiplies category j by kappa t_j / r_j, kappa = prod_j (r_j / t_j)^t_j
// over t_j > 0 (r_j the current masses), and leaves the missing cells as they
// are; rescaled to keep the total at W, category j receives the mass
// t_j W kappa / (kappa + M), M the missing mass, and the missing cells take
// the t-weighted mean of the categories' log-factor changes (a weighted
// geometric mean of their factors). Keeping the valid total at W instead
// would make the end point depend on the order of the margins. Moves the
// margin's missing slot and its cells' log factors by delta.
void shift_missing_slot(oris_state& s, int k, double delta) {
    const int slot = s.off[k] + s.p.cat_counts[k];
    s.lambda[slot] += delta;
    s.F[slot] = std::exp(s.lambda[slot]);
    for (int c : s.slot_cells[slot]) {
        s.Lambda[c] += delta;
        if (delta > 0) {
            const double v = s.logX_init[c] + s.Lambda[c];
            if (std::isfinite(v) && v > s.max_log_X_tilde) s.max_log_X_tilde = v;
        }
    }
}

// Log of the projected mass of every slot of margin k (-infinity for a slot
// without cells of positive mass) into s.slot_sum, as log-sum-exps so that no
// cell mass is ever formed: one pass for the slots' largest logs, one for the
// sums, each in increasing cell order.
void log_projected_masses(oris_state& s, int k) {
    const int G = s.p.cat_counts[k] + 1;
    double* top = s.slot_max.data() + s.off[k];
    double* sum = s.slot_sum.data() + s.off[k];
    for (int q = 0; q < G; ++q) {
        top[q] = -INF;
        sum[q] = 0.0;
    }
    const double* X_init = s.X_init.data();
    const double* rho = s.rho.data();
    const double* logX_init = s.logX_init.data();
    const double* log_rho = s.log_rho.data();
    const double* Lambda = s.Lambda.data();
    with_margin_codes(s.table, k, [&](const auto* codes) {
        for (int c = 0; c < s.M; ++c)
            if (X_init[c] > 0 && rho[c] > 0) {
                const int q = codes[c];
                top[q] = std::max(top[q], logX_init[c] + log_rho[c] + Lambda[c]);
            }
        for (int c = 0; c < s.M; ++c) {
            if (!(X_init[c] > 0 && rho[c] > 0)) continue;
            const int q = codes[c];
            if (!std::isfinite(top[q])) continue;
            const double l = logX_init[c] + log_rho[c] + Lambda[c];
            if (std::isfinite(l)) sum[q] += std::exp(l - top[q]);
        }
    });
    for (int q = 0; q < G; ++q) sum[q] = std::isfinite(top[q]) ? top[q] + std::log(sum[q]) : -INF;
}

}  // namespace

namespace {

// Every cell of category j < C takes shift[j] (when not 0) into its Lambda,
// raising max_log_X_tilde where the shift is upward; with mult, its linear
// mass is multiplied by mult[j] as well (cells of initial mass 0 stay 0).
// With GATHER, the new linear masses are also gathered by their category in
// the next margin (next, next_C), each times next_r of its category.
template <bool GATHER>
void shift_cell_logs(oris_state& s, const margin_codes& margin, int C, const double* shift,
                     const double* mult, int next_index = -1, int next_C = 0,
                     const double* next_r = nullptr, double* next_B = nullptr) {
    const margin_codes* next = GATHER ? &s.table.cell_codes[next_index] : nullptr;
    const double* X_init = s.X_init.data();
    double* X_lin = s.X_lin.data();
    double* Lambda = s.Lambda.data();
    const double* logX_init = s.logX_init.data();
    double top = s.max_log_X_tilde;
    // Cell c of category j takes its category's shift.
    auto shift_cell = [&](int c, int j) {
        const double d = shift[j];
        if (d != 0.0) {
            Lambda[c] += d;
            if (d > 0) {
                const double v = logX_init[c] + Lambda[c];
                if (std::isfinite(v) && v > top) top = v;
            }
        }
    };
    auto pass = [&](const auto* codes, const auto* next_codes) {
        for (int c = 0; c < s.M; ++c) {
            const int j = codes[c];
            if (j < C) {
                shift_cell(c, j);
                if (mult && X_init[c] > 0) X_lin[c] *= mult[j];
            }
            if (GATHER) {
                const int q = next_codes[c];
                if (q < next_C && X_init[c] > 0) next_B[q] += X_lin[c] * next_r[q];
            }
        }
    };
    // Without missing codes or empty cells no cell needs a guard, and the
    // next margin's masses are gathered in runs where its codes allow.
    // Every cell takes its shift (adding 0 leaves a log factor as it is, and
    // none is -0) and the largest log mass is taken without branches: the
    // signs of the shifts alternate from cell to cell.
    auto plain_pass = [&](const auto* codes, const auto* next_codes) {
        gather_in_order<true>(next_codes, 0, s.M, s.code_runs[next_index], next_r, next_B,
                              [&](int c) {
                                  const int j = codes[c];
                                  const double d = shift[j];
                                  const double l = Lambda[c] + d;
                                  Lambda[c] = l;
                                  const double v = logX_init[c] + l;
                                  top = std::max(top, d > 0 && std::isfinite(v) ? v : -INF);
                                  X_lin[c] *= mult[j];
                                  return X_lin[c];
                              });
    };
    with_codes(margin, [&](const auto* codes) {
        if constexpr (GATHER)
            with_codes(*next, [&](const auto* next_codes) {
                if (s.plain_cells && mult)
                    plain_pass(codes, next_codes);
                else
                    pass(codes, next_codes);
            });
        else
            pass(codes, codes);
    });
    s.max_log_X_tilde = top;
}

}  // namespace

bool oris_linear_factors(oris_state& s, int k, const double* B, const double* r, double W_k,
                         bool has_missing, double* mult, double* shift, double* log_sum,
                         double* weight_sum) {
    const int C = s.p.cat_counts[k];
    const int b = s.off[k];
    const double* t = s.p.targets[k];
    const double e = oris_exponent(s, k);
    for (int j = 0; j < C; ++j) {
        const int slot = b + j;
        if (B[j] >= s.theta_lin && std::isfinite(B[j])) {
            if (t[j] > 0) s.starve[slot] = 0;
            double F_new = t[j] * W_k / B[j];
            if (!std::isfinite(F_new) || F_new > s.F_cap) return true;
            if (e != 1.0) {
                F_new = std::pow(F_new, e) * std::pow(s.F[slot], 1.0 - e);
                if (!std::isfinite(F_new) || F_new > s.F_cap) return true;
            }
            mult[j] = F_new * r[j];
            if (has_missing && t[j] > 0 && mult[j] > 0 && std::isfinite(mult[j])) {
                *log_sum += t[j] * std::log(mult[j]);
                *weight_sum += t[j];
            }
            s.F[slot] = F_new;
            if (F_new > 0) {
                const double log_new = std::log(F_new);
                const double delta = log_new - s.lambda[slot];
                s.lambda[slot] = log_new;
                if (shift && std::fabs(delta) > 1e-12) shift[j] = delta;
            }
        } else {
            if (t[j] > 0) ++s.starve[slot];
            mult[j] = 1.0;
        }
    }
    return false;
}

bool oris_update_linear(oris_state& s, int k, int next) {
    const calib_problem& p = s.p;
    const int C = p.cat_counts[k];
    const int b = s.off[k];
    const double* t = p.targets[k];
    const margin_codes& codes = s.table.cell_codes[k];
    double* B = s.scratch_zero.data();
    double* r = s.scratch_one_a.data();
    double* mult = s.scratch_one_b.data();
    for (int j = 0; j < C; ++j) r[j] = 1.0 / s.F[b + j];
    const double* X_init = s.X_init.data();
    double* X_lin = s.X_lin.data();
    if (s.carried_margin == k) {
        for (int j = 0; j < C; ++j) B[j] = s.next_B[static_cast<std::size_t>(j)];
    } else {
        for (int j = 0; j < C; ++j) B[j] = 0.0;
        with_codes(codes, [&](const auto* cc) {
            if (s.plain_cells) {
                gather_in_order<true>(cc, 0, s.M, s.code_runs[k], r, B,
                                      [&](int c) { return X_lin[c]; });
                return;
            }
            for (int c = 0; c < s.M; ++c) {
                const int j = cc[c];
                if (j < C && X_init[c] > 0) B[j] += X_lin[c] * r[j];
            }
        });
    }
    s.carried_margin = -1;
    // The margin's error before its update: its category masses are B_j F_j.
    {
        std::vector<double> mass(static_cast<std::size_t>(C));
        for (int j = 0; j < C; ++j) mass[static_cast<std::size_t>(j)] = B[j] * s.F[b + j];
        oris_raise_step_error(s, k, mass.data());
    }
    const bool has_missing = !s.slot_cells[b + C].empty();
    double W_k = s.W;  // mass the margin's categories share out
    if (has_missing) {
        double missing = 0.0;
        for (int c : s.slot_cells[b + C])
            if (X_init[c] > 0) missing += X_lin[c];
        double log_kappa = 0.0, weight = 0.0;
        for (int j = 0; j < C; ++j) {
            const double mass = B[j] * s.F[b + j];
            if (t[j] > 0 && mass > 0 && std::isfinite(mass)) {
                log_kappa += t[j] * std::log(mass / t[j]);
                weight += t[j];
            }
        }
        if (weight > 0) W_k = s.W * std::exp(-std::log1p(missing * std::exp(-log_kappa / weight)));
    }
    double log_sum = 0.0, weight_sum = 0.0;  // t-weighted log multipliers
    // Change of each category's log factor, given to its cells' Lambda in
    // one streaming pass over the codes (with the multiply below, or before
    // an early return).
    std::vector<double> shift(static_cast<std::size_t>(C), 0.0);
    if (oris_linear_factors(s, k, B, r, W_k, has_missing, mult, shift.data(), &log_sum,
                            &weight_sum)) {
        shift_cell_logs<false>(s, codes, C, shift.data(), nullptr);
        return true;
    }
    // Without missing codes in this margin its pass leaves every linear mass
    // final for the next margin, which then needs no pass of its own.
    if (next >= 0 && !has_missing) {
        const int nC = p.cat_counts[next];
        double* nB = s.next_B.data();
        double* nr = s.next_r.data();
        for (int j = 0; j < nC; ++j) {
            nB[j] = 0.0;
            nr[j] = 1.0 / s.F[s.off[next] + j];
        }
        shift_cell_logs<true>(s, codes, C, shift.data(), mult, next, nC, nr,
                              nB);
        s.carried_margin = next;
        return false;
    }
    shift_cell_logs<false>(s, codes, C, shift.data(), mult);
    if (has_missing && weight_sum > 0) {
        const double delta = log_sum / weight_sum;
        const double m = std::exp(delta);
        shift_missing_slot(s, k, delta);
        for (int c : s.slot_cells[b + C])
            if (X_init[c] > 0) X_lin[c] *= m;
    }
    return false;
}

void oris_update_log(oris_state& s, int k) {
    const calib_problem& p = s.p;
    const int C = p.cat_counts[k];
    const int b = s.off[k];
    const double* t = p.targets[k];
    const double e = oris_exponent(s, k);
    const bool has_missing = !s.slot_cells[b + C].empty();
    double log_W_k = 0.0;  // log of the mass the categories share out, beyond W
    if (has_missing) {
        log_projected_masses(s, k);
        const double* l_slot = s.slot_sum.data() + b;
        double log_kappa = 0.0, weight = 0.0;
        for (int j = 0; j < C; ++j) {
            const double l = l_slot[j];
            if (t[j] > 0 && std::isfinite(l)) {
                log_kappa += t[j] * (l - std::log(t[j]));
                weight += t[j];
            }
        }
        const double log_missing = l_slot[C];
        if (weight > 0 && std::isfinite(log_missing))
            log_W_k = -std::log1p(std::exp(log_missing - log_kappa / weight));
    }
    // Log of each category's projected mass without its own factor, D_j, as
    // a log-sum-exp over its cells: one pass over the codes for the largest
    // term of every category, one for the sums (each category's cells in
    // increasing order). Categories hold disjoint cells, so every D_j comes
    // from the masses before this margin's update.
    const double* lam = s.lambda.data() + b;
    double* d_max = s.slot_max.data() + b;
    double* d_sum = s.slot_sum.data() + b;
    for (int j = 0; j <= C; ++j) {
        d_max[j] = -INF;
        d_sum[j] = 0.0;
    }
    const double* X_init = s.X_init.data();
    const double* rho = s.rho.data();
    const double* logX_init = s.logX_init.data();
    const double* log_rho = s.log_rho.data();
    double* Lambda = s.Lambda.data();
    with_margin_codes(s.table, k, [&](const auto* codes) {
        for (int c = 0; c < s.M; ++c) {
            const int j = codes[c];
            if (j >= C || !(X_init[c] > 0 && rho[c] > 0)) continue;
            const double v = logX_init[c] + log_rho[c] + Lambda[c] - lam[j];
            if (v > d_max[j]) d_max[j] = v;
        }
        for (int c = 0; c < s.M; ++c) {
            const int j = codes[c];
            if (j >= C || !(X_init[c] > 0 && rho[c] > 0) || !std::isfinite(d_max[j])) continue;
            const double v = logX_init[c] + log_rho[c] + Lambda[c] - lam[j];
            if (std::isfinite(v)) d_sum[j] += std::exp(v - d_max[j]);
        }
    });
    // The margin's error before its update: category j's log mass is
    // D_j + lambda_j.
    {
        std::vector<double> mass(static_cast<std::size_t>(C), 0.0);
        double top = -INF;
        for (int j = 0; j < C; ++j) {
            const double l = std::isfinite(d_max[j]) && s.slot_count[b + j] > 0
                                 ? d_max[j] + std::log(d_sum[j]) + lam[j]
                                 : -INF;
            mass[static_cast<std::size_t>(j)] = l;
            top = std::max(top, l);
        }
        for (auto& m : mass) m = std::isfinite(top) ? std::exp(m - top) : 0.0;
        oris_raise_step_error(s, k, mass.data());
    }
    double log_sum = 0.0, weight_sum = 0.0;  // t-weighted log-factor changes
    std::vector<double> shift(static_cast<std::size_t>(C), 0.0);
    bool any_shift = false;
    for (int j = 0; j < C; ++j) {
        const int slot = b + j;
        if (s.slot_count[slot] == 0) {
            if (t[j] > 0) ++s.starve[slot];
            continue;
        }
        const double D = std::isfinite(d_max[j]) ? d_max[j] + std::log(d_sum[j]) : -INF;
        if (std::isfinite(D) && D >= s.theta_log) {
            if (t[j] > 0) s.starve[slot] = 0;
            const double lam_old = s.lambda[slot];
            double lam_new = std::log(t[j] * s.W) - D;
            if (has_missing) lam_new += log_W_k;
            if (e != 1.0) lam_new = (1.0 - e) * lam_old + e * lam_new;
            const double delta = lam_new - lam_old;
            s.lambda[slot] = lam_new;
            if (std::fabs(delta) > 1e-12) {
                shift[static_cast<std::size_t>(j)] = delta;
                any_shift = true;
            }
            if (has_missing && t[j] > 0 && std::isfinite(delta)) {
                log_sum += t[j] * delta;
                weight_sum += t[j];
            }
        } else if (t[j] > 0) {
            ++s.starve[slot];
        }
    }
    if (any_shift) {
        const double* d = shift.data();
        with_margin_codes(s.table, k, [&](const auto* codes) {
            for (int c = 0; c < s.M; ++c) {
                const int j = codes[c];
                if (j < C && d[j] != 0.0) Lambda[c] += d[j];
            }
        });
    }
    if (has_missing && weight_sum > 0) shift_missing_slot(s, k, log_sum / weight_sum);
}

void oris_rebuild_from(oris_state& s, const double* x) {
    for (int q = 0; q < s.S; ++q) {
        s.lambda[q] = x[q];
        s.F[q] = std::exp(x[q]);
    }
    // Block by block, so that each cell's log factor (its slots summed in
    // margin order) stays in cache while the margins add into it.
    constexpr int BLOCK = 2048;
    const int M = s.M;
    double* Lambda = s.Lambda.data();
    s.max_log_X_tilde = ORIS_NO_LOG_MAX;
    for (int c0 = 0; c0 < M; c0 += BLOCK) {
        const int c1 = std::min(M, c0 + BLOCK);
        std::fill(Lambda + c0, Lambda + c1, 0.0);
        for (int k = 0; k < s.K; ++k) {
            const double* lam = s.lambda.data() + s.off[k];
            with_margin_codes(s.table, k, [&](const auto* codes) {
                for (int c = c0; c < c1; ++c) Lambda[c] += lam[codes[c]];
            });
        }
        for (int c = c0; c < c1; ++c) {
            if (s.X_init[c] > 0) {
                s.X_lin[c] = s.X_init[c] * std::exp(Lambda[c]);
                const double v = s.logX_init[c] + Lambda[c];
                if (std::isfinite(v) && v > s.max_log_X_tilde) s.max_log_X_tilde = v;
            } else {
                s.X_lin[c] = 0.0;
            }
        }
    }
}

double oris_margin_error(oris_state& s, int k, const double* Y, double T) {
    const int C = s.p.cat_counts[k];
    if (C < 1) return 0.0;
    if (!(T > 0) || !std::isfinite(T)) return INF;
    double* tot = s.totals.data();
    for (int j = 0; j < C; ++j) tot[j] = 0.0;
    double missing = 0.0;
    with_margin_codes(s.table, k, [&](const auto* codes) {
        for (int c = 0; c < s.M; ++c) {
            const int j = codes[c];
            if (j < C)
                tot[j] += Y[c];
            else
                missing += Y[c];
        }
    });
    const double* t = s.p.targets[k];
    const double V = oris_valid_total(tot, C, missing, T);
    if (!(V > 0)) return 0.0;
    double err = 0.0;
    for (int j = 0; j < C; ++j) raise_max(err, std::fabs(tot[j] / V - t[j]));  // NaN sticks
    return err;
}

double oris_valid_total(const double* tot, int C, double missing, double T) {
    if (missing == 0.0) return T;
    double V = 0.0;
    for (int j = 0; j < C; ++j) V += tot[j];
    return V;
}

double oris_plain_totals(oris_state& s, double* Y, double* tot, int k, const double* mult) {
    constexpr int BLOCK = 2048;
    std::fill(tot, tot + s.S, 0.0);
    double T = 0.0;
    for (int c0 = 0; c0 < s.M; c0 += BLOCK) {
        const int c1 = std::min(s.M, c0 + BLOCK);
        if (mult)
            with_margin_codes(s.table, k, [&](const auto* codes) {
                for (int c = c0; c < c1; ++c) Y[c] *= mult[codes[c]];
            });
        for (int c = c0; c < c1; ++c) T += Y[c];
        for (int q = 0; q < s.K; ++q)
            with_margin_codes(s.table, q, [&](const auto* codes) {
                gather_in_order<false>(codes, c0, c1, s.code_runs[q], nullptr, tot + s.off[q],
                                       [&](int c) { return Y[c]; });
            });
    }
    return T;
}

double oris_plain_errors(const oris_state& s, const double* tot, double T) {
    if (!(T > 0) || !std::isfinite(T)) return INF;
    double err = 0.0;
    for (int k = 0; k < s.K; ++k) {
        const double* t = s.p.targets[k];
        const int b = s.off[k];
        double e = 0.0;
        for (int j = 0; j < s.p.cat_counts[k]; ++j)
            raise_max(e, std::fabs(tot[b + j] / T - t[j]));  // NaN sticks
        raise_max(err, e);
    }
    return err;
}

double oris_max_error(oris_state& s, const double* Y) {
    if (s.plain_cells) {
        double* tot = s.stream_totals.data();
        // Without multipliers the masses are only read.
        return oris_plain_errors(s, tot, oris_plain_totals(s, const_cast<double*>(Y), tot));
    }
    double T = 0.0;
    for (int c = 0; c < s.M; ++c) T += Y[c];
    if (s.M == 0 || !(T > 0) || !std::isfinite(T)) return INF;
    double err = 0.0;
    for (int k = 0; k < s.K; ++k) raise_max(err, oris_margin_error(s, k, Y, T));
    return err;
}

namespace {

// The bound projection at the start of a sweep: the cap factors of the masses
// that the slot log factors give, so that the margin updates measure the
// masses the cells will hold inside their boxes and the map's fixed point
// meets the targets there (bounded raking's point). On the linear path the
// masses become the projected ones. Unbounded cells keep cap factor 1.
void sweep_projection(oris_state& s) {
    bool clamped = false;
    for (int c = 0; c < s.M; ++c) {
        double log_r = 0.0;
        if (s.X_init[c] > 0) {
            const double l = s.logX_init[c] + s.Lambda[c];
            if (std::isfinite(l)) {
                const double lp = std::min(std::max(l, std::log(s.L[c])), std::log(s.U[c]));
                log_r = lp - l;
            }
        }
        if (log_r != 0.0) {
            clamped = true;
            if (s.log_path) s.log_rho[c] = log_r;
            s.rho[c] = std::exp(log_r);
            if (!s.log_path) s.X_lin[c] = std::min(std::max(s.X_lin[c], s.L[c]), s.U[c]);
        } else {
            if (s.log_path) s.log_rho[c] = 0.0;
            s.rho[c] = 1.0;
        }
    }
    s.sweep_clamped = clamped;
}

}  // namespace

double oris_sweep(oris_state& s, double* x, bool* trip) {
    if (!s.log_path && s.stream_sweep) return oris_stream_sweep(s, x, trip);
    *trip = false;
    oris_rebuild_from(s, x);
    sweep_projection(s);
    if (!s.log_path) {
        for (int k = 0; k < s.K; ++k) {
            const int exact = oris_missing_step(s, k);
            if (exact == 2 || (exact == 0 && oris_update_linear(s, k, k + 1 < s.K ? k + 1 : -1))) {
                std::copy(s.lambda.begin(), s.lambda.end(), x);
                *trip = true;
                return INF;
            }
        }
        std::copy(s.lambda.begin(), s.lambda.end(), x);
        return oris_max_error(s, s.X_lin.data());
    }
    s.X = s.X_lin;
    for (int k = 0; k < s.K; ++k)
        if (oris_missing_step(s, k) == 0) oris_update_log(s, k);
    for (int c = 0; c < s.M; ++c) {
        const double v = s.X_init[c] > 0 ? s.X_init[c] * std::exp(s.Lambda[c]) : 0.0;
        s.X[c] = s.sweep_clamped ? std::min(std::max(v, s.L[c]), s.U[c]) : v;
    }
    std::copy(s.lambda.begin(), s.lambda.end(), x);
    return oris_max_error(s, s.X.data());
}

void oris_log_arrays(oris_state& s) {
    s.X.assign(static_cast<std::size_t>(s.M), 0.0);
    s.log_rho.assign(static_cast<std::size_t>(s.M), 0.0);
}

void oris_reset_to_log(oris_state& s) {
    s.linear_abandoned = true;
    s.log_path = true;
    if (s.history) s.history->clear();
    std::fill(s.X_lin.begin(), s.X_lin.end(), 0.0);
    std::fill(s.lambda.begin(), s.lambda.end(), 0.0);
    std::fill(s.Lambda.begin(), s.Lambda.end(), 0.0);
    oris_soft_zero_duals(s);
    s.max_log_X_tilde = ORIS_NO_LOG_MAX;
    std::fill(s.rho.begin(), s.rho.end(), 1.0);
    s.log_rho.assign(static_cast<std::size_t>(s.M), 0.0);
    std::fill(s.F.begin(), s.F.end(), 1.0);
    s.X = s.X_init;
    s.X_proj = s.X_init;
    s.X_prev = s.X_init;
    s.have_projection = true;
    std::fill(s.starve.begin(), s.starve.end(), 0);
    s.best.clear();
    s.sraa_min_error = INF;
    s.prev_check_value = INF;
    s.prev_check_iteration = -1;
    calib_log(s.p, "ORIS: linear-space overflow trip; fallback to log-space.");
}

}  // namespace tlm
