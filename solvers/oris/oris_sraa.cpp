// The SRAA-m iteration of ORIS: Anderson-type extrapolation over the slot log
// factors with one sweep per evaluation, its own over-relaxation rule, the
// over-best guard, checks, and the scalar projection at the end of a level.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "base/cancel.h"
#include "solvers/oris/oris_state.h"

namespace tlm {
namespace {

// History and work vectors of one SRAA-m level over the S slot log factors.
struct sraa_work {
    sraa_history h;
    std::vector<double> g, f, z;
    int accepted = 0;  // accepted extrapolations, kept across emptyings

    explicit sraa_work(int S) : h(S) {
        try {
            g.assign(static_cast<std::size_t>(S), 0.0);
            f.assign(static_cast<std::size_t>(S), 0.0);
            z.assign(static_cast<std::size_t>(S), 0.0);
        } catch (const std::bad_alloc&) {
            throw std::runtime_error("SRAA: out of memory");
        }
    }
};

struct sraa_step {
    int evals = 1;
    int aa = 0;
    double err = INF;
    bool trip = false;  // linear trip in the plain sweep
};

// One SRAA-m step on x (slot log factors); x ends as the kept point.
sraa_step oris_sraa_step(oris_state& s, sraa_work& w, std::vector<double>& x) {
    const int S = s.S;
    sraa_step r;
    std::copy(x.begin(), x.end(), w.g.begin());
    bool trip = false;
    const double e_g = oris_sweep(s, w.g.data(), &trip);
    if (trip) {
        r.trip = true;
        return r;
    }
    r.err = e_g;
    for (int q = 0; q < S; ++q) w.f[q] = w.g[q] - x[q];
    const double rho = sraa_dot(w.f.data(), w.f.data(), S);
    double gamma[sraa_history::MEMORY];
    if (!sraa_record(w.h, x.data(), w.f.data(), rho) || w.h.count <= 1 ||
        !sraa_coefficients(w.h, w.f.data(), gamma)) {
        std::copy(w.g.begin(), w.g.end(), x.begin());
        return r;
    }
    for (int c = 0; c < S; ++c) w.z[c] = sraa_extrapolate(w.h, gamma, x[c], w.f[c], c);
    bool trip_z = false;
    const double e_z = oris_sweep(s, w.z.data(), &trip_z);
    r.evals = 2;
    if (std::isfinite(e_z) && std::isfinite(e_g) && e_z <= e_g) {
        std::copy(w.z.begin(), w.z.end(), x.begin());
        ++w.accepted;
        r.aa = 1;
        r.err = e_z;
    } else {
        w.h.clear();
        std::copy(w.g.begin(), w.g.end(), x.begin());
    }
    return r;
}

// The relaxation rule of the SRAA-m loop after a step that did not trip.
void relax(oris_state& s, const sraa_step& r, int f_evals) {
    const calib_problem& p = s.p;
    if (!p.sor_auto)
        s.sor.auto_active = false;
    else
        s.sor.auto_active = r.aa == 0;
    if (s.sor.auto_active && p.sor_enabled && f_evals >= p.sor_burnin)
        oris_sraa_relax(s.sor, p, r.err);
}

// The metric record of a check on masses Y of total T.
metric_record check_record(const oris_state& s, const double* Y, double T) {
    if (s.M <= ORIS_SPLIT_MIN) return cell_metrics(s.p, s.table, Y, T);
    const std::vector<int> offsets = margin_offsets(s.p.K, s.p.cat_counts);
    std::vector<double> totals;
    margin_totals_split(s.p, s.table, Y, offsets, totals);
    return metrics_from_totals(s.p, offsets, totals, T);
}

struct history_guard {
    oris_state& s;
    ~history_guard() { s.history = nullptr; }
};

// Check of the SRAA-m loop; returns true when the level ends (convergence or
// early level exit), with *converged telling which.
// The masses the level would return from the kept point x, and their total
// *T: projected into their boxes at the total n. Where no box binds they are
// the unprojected masses rescaled, and those are measured as they are. A
// sweep that started inside the boxes may still end outside them.
const double* level_masses(oris_state& s, const std::vector<double>& x, const sraa_step& r,
                           double* T) {
    if (s.log_path || (r.evals == 2 && r.aa == 0) || s.sweep_clamped)
        oris_rebuild_from(s, x.data());
    const double* Y = s.X_lin.data();
    bool outside = s.sweep_clamped;
    for (int c = 0; c < s.M && !outside; ++c)
        outside = s.X_lin[c] > s.U[c] || s.X_lin[c] < s.L[c];
    if (outside) {
        oris_scalar_projection(s.X_lin.data(), s.L.data(), s.U.data(), s.M, s.p.n, s.X_proj.data());
        Y = s.X_proj.data();
    }
    double total = 0.0;
    for (int c = 0; c < s.M; ++c) total += Y[c];
    *T = total;
    return Y;
}

bool sraa_check(oris_state& s, const std::vector<double>& x, const sraa_step& r, bool* converged) {
    const calib_problem& p = s.p;
    *converged = false;
    double T = 0.0;
    const double* Y = level_masses(s, x, r, &T);
    if (!(T > 0) || !std::isfinite(T)) return false;
    metric_record rec = check_record(s, Y, T);
    // The change since the previous check stands in for the weight change,
    // which the metric routine cannot know.
    double d = 0.0;
    for (int c = 0; c < s.M; ++c) d += std::fabs(Y[c] - s.X_prev[c]);
    rec[metric::l1_weight] = s.W > 0 ? d / s.W : d;
    s.X_prev.assign(Y, Y + s.M);
    const double v = rec[p.metric];
    const stopping_settings settings = stopping_settings_of(p);
    *converged = stopping_rule_met(v, &s.rule_ref, settings);
    if (*converged && p.absolute_tol > 0 && v < p.absolute_tol) s.abs_tol_flag = true;
    const bool early = !*converged && s.level < s.levels - 1 && rec[metric::max_err] < s.lv.tau;

    if (s.out.metric_first_check == INF) s.out.metric_first_check = v;
    if (std::isfinite(s.prev_check_value)) {
        s.out.metric_prev_check = s.prev_check_value;
        s.out.prev_check_iter = s.prev_check_iteration;
    }
    s.prev_check_value = v;
    s.prev_check_iteration = s.out.iterations;
    if (std::isfinite(v) && v < s.best.value) {
        std::vector<double>().swap(s.best.ratios);  // never two snapshots at once
        s.best.ratios = cell_ratios(s.cells, Y);
        s.best.objective = kl_objective(Y, s.X_init.data(), s.M, p.n);
        s.best.value = v;
        s.best.iter = s.out.iterations;
        s.best.best_x = x;
        s.best.have_x = true;
    }
    oris_record_trajectory(s, s.out.iterations, rec[metric::max_err]);
    return *converged || early;
}

// Whether the watched value v meets the stopping rule without a previous
// check to compare with: the absolute tolerance, or the threshold rule. The
// other rule tests compare with the previous check (the floor of the
// improvement test, 1e-15, is at the level of roundings, where the first
// step under it is an accident of them), so alone only the absolute
// tolerance can stop the run, and only where it alone suffices.
bool meets_tolerance_alone(const calib_problem& p, double v) {
    if (!std::isfinite(v)) return false;
    const stopping_settings settings = stopping_settings_of(p);
    if (settings.pct_tol > 0 && settings.rule != rule::threshold)
        return settings.absolute_tol > 0 && v < settings.absolute_tol &&
               settings.stop_when == stop_when::any;
    double prev = INF;
    return stopping_rule_met(v, &prev, settings);
}

// Between checks, on the last level: a step whose own error (that of the
// kept point's unprojected masses) meets the tolerance alone measures the
// masses the level would return, and when those meet it too the step becomes
// a check, which accepts it. Otherwise the run goes on without a record: the
// rule's reference, the best point and the trajectory stay on the checks'
// schedule. Returns true when the level ends.
bool sraa_measure(oris_state& s, const std::vector<double>& x, const sraa_step& r, bool* converged) {
    const calib_problem& p = s.p;
    if (p.metric != metric::max_err || !meets_tolerance_alone(p, r.err)) return false;
    double T = 0.0;
    const double* Y = level_masses(s, x, r, &T);
    if (!(T > 0) || !std::isfinite(T)) return false;
    if (!meets_tolerance_alone(p, check_record(s, Y, T)[metric::max_err])) return false;
    return sraa_check(s, x, r, converged);
}

}  // namespace

bool oris_sraa_is_check(int f_evals, int budget, int* next_check) {
    const bool check = f_evals == 1 || f_evals >= *next_check || f_evals >= budget;
    while (f_evals >= *next_check) *next_check += 10;
    return check;
}

void oris_run_sraa_level(oris_state& s) {
    const calib_problem& p = s.p;
    if (p.greedy_scheduler && p.verbose > 0)
        calib_log(p, "[oris] greedy scheduler disabled under SRAA-m; using round_robin");
    sraa_work work(s.S);
    s.history = &work.h;
    history_guard guard{s};
    std::vector<double> x = s.lambda;
    const int B = s.lv.budget;
    const bool last = s.level == s.levels - 1;
    int f_evals = 0;
    int next_check = 10;
    int strikes = 0;
    bool swept = false;
    s.sraa_min_error = INF;
    bool converged = false;
    while (B >= 1) {
        check_cancel(s.p);
        const sraa_step r = oris_sraa_step(s, work, x);
        f_evals += r.evals;
        swept = true;
        s.out.iterations = f_evals + s.iter_base;
        s.out.max_error = r.err;
        // On the linear path a sweep that tripped or whose masses overflowed
        // abandons the linear representation.
        if (r.trip || (!s.log_path && !std::isfinite(r.err))) {
            oris_reset_to_log(s);
            x = s.lambda;
            next_check = 10;
            f_evals = 0;
            strikes = 0;
            continue;
        }
        relax(s, r, f_evals);

        s.sraa_min_error = std::min(s.sraa_min_error, r.err);
        if (r.err > 1.1 * s.sraa_min_error) {
            if (++strikes > 4) {
                strikes = 0;
                if (s.best.have_x) {
                    x = s.best.best_x;
                    oris_rebuild_from(s, x.data());
                    work.h.clear();
                }
            }
        } else {
            strikes = 0;
        }

        bool ends = false;
        if (oris_sraa_is_check(f_evals, B, &next_check))
            ends = sraa_check(s, x, r, &converged);
        else if (last)
            ends = sraa_measure(s, x, r, &converged);
        calib_logf(p, 256, "ORIS[sraa] f_evals=%d errRp=%.3e aa=%d", f_evals, r.err, r.aa);
        if (ends || f_evals >= B) break;
    }
    if (converged && last) {
        s.out.status = CALIB_CONVERGED;
        s.out.convergence_iter = s.out.iterations;
    }
    if (s.sweep_clamped) oris_rebuild_from(s, x.data());
    oris_scalar_projection(s.X_lin.data(), s.L.data(), s.U.data(), s.M, p.n, s.X_proj.data());
    if (swept) s.have_projection = true;
}

void oris_scalar_projection(const double* X_lin, const double* L, const double* U, int M, double n,
                            double* X_proj) {
    auto total = [&](double sc) {
        double sum = 0.0;
        for (int c = 0; c < M; ++c) sum += std::min(U[c], std::max(L[c], sc * X_lin[c]));
        return sum;
    };
    double sc = 0.0;
    if (!(n <= total(0.0))) {
        double hi = 1.0;
        for (int t = 0; t < 200 && total(hi) < n; ++t) hi *= 2.0;
        if (total(hi) < n) {
            sc = hi;
        } else {
            double lo = 0.0;
            for (int t = 0; t < 100; ++t) {
                sc = 0.5 * (lo + hi);
                const double v = total(sc);
                if (std::fabs(v - n) <= 1e-12 * n) break;
                if (v < n)
                    lo = sc;
                else
                    hi = sc;
            }
        }
    }
    for (int c = 0; c < M; ++c) X_proj[c] = std::min(U[c], std::max(L[c], sc * X_lin[c]));
}

}  // namespace tlm
