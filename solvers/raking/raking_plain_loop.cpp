// raking's plain loop: one IPF sweep per iteration, the metrics and the best
// point at every check sweep, and the stop when the stopping rule accepts or
// the run stalls. Between check sweeps a sweep whose margins came close to
// their targets measures itself, and the run stops there when the watched
// metric meets the tolerance on its own: the tolerance is what a run
// promises, the check schedule is not.
#include <cmath>

#include "base/cancel.h"
#include "base/logging.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

// What a measured sweep records: the best point, the weight change since the
// last measured sweep, the metric fields. Returns the watched metric.
double record_measure(raking_state& s, metric_record& m, double e, int sweep, int budget) {
    const calib_problem& p = s.p;
    s.out.max_error = e;
    const double D = kl_objective(s.x.data(), s.X_init.data(), s.table.n_cells, p.n);
    if (p.metric == metric::max_err && e < s.best_value) {
        s.best_value = e;
        s.best_sweep = sweep;
        s.best_objective = D;
    }
    m[metric::l1_weight] = raking_weight_change(s, s.x.data());
    s.last_metrics = m;
    s.have_last_metrics = true;
    if (p.metric == metric::l1_weight && sweep != budget) {
        m[metric::mean_err] = m[metric::kl] = m[metric::chi2] = m[metric::grake_norm] =
            m[metric::marginal_kl] = 0.0;
    } else if (p.metric != metric::max_err) {
        const double v = m[static_cast<std::size_t>(p.metric)];
        if (std::isfinite(v) && v < s.best_value) {
            s.best_value = v;
            s.best_sweep = sweep;
            s.best_objective = D;
        }
    }
    s.out.mean_error = m[metric::mean_err];
    s.out.kl = m[metric::kl];
    s.out.chi2 = m[metric::chi2];
    s.out.l1_weight_change = m[metric::l1_weight];
    s.out.grake_norm = m[metric::grake_norm];
    calib_logf(p, 128, "raking iter %d: errRp=%.2e", sweep, e);
    return m[static_cast<std::size_t>(p.metric)];
}

}  // namespace

void raking_plain_loop(raking_state& s) {
    const calib_problem& p = s.p;
    const int budget = p.inner_max_iter;
    metric_record m{};
    double* x = s.x.data();
    double* y = s.y.empty() ? x : s.y.data();  // one array when no box can bind
    s.measure_below = raking_value_threshold(p);
    for (int sweep = 1; sweep <= budget; ++sweep) {
        check_cancel(p);
        s.out.iterations = sweep;
        const bool check = is_check_point(sweep, budget);
        const double e = raking_sweep(s, x, y, &m, check);
        if (!check) {
            // A sweep between checks that measured itself: accepted on the
            // tolerance alone, or the run goes on as if it had not measured.
            if (std::isnan(e)) continue;
            const double v = record_measure(s, m, e, sweep, budget);
            if (raking_accepts(s, v, e, sweep, true)) return;
            continue;
        }
        const double v = record_measure(s, m, e, sweep, budget);
        if (raking_accepts(s, v, e, sweep)) return;
        if (raking_stalled(s, v)) {
            s.out.status = CALIB_STALLED;
            calib_logf(
                p, 256,
                "raking: stalled for %d consecutive checks (metric=%.2e); aborting at iter %d.",
                s.stall_count, v, sweep);
            return;
        }
    }
}

}  // namespace tlm
