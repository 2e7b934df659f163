// Raking's convergence decision and stall rule, and the weight change a
// check measures for them. Compared with the common
// stopping rule, an acceptance resting on the rule test or on tol_abs alone
// also needs errRp <= 0.01, unreachable targets forbid every acceptance, and
// prev stays put when the rule test passes but acceptance is refused.
#include <cmath>

#include "base/logging.h"
#include "solvers/raking/raking_state.h"

namespace tlm {
namespace {

void accept(raking_state& s, int iter) {
    const calib_problem& p = s.p;
    s.out.status = CALIB_CONVERGED;
    s.out.convergence_metric = p.metric;
    s.out.convergence_rule = p.rule;
    s.out.convergence_iter = iter;
    s.out.convergence_tol = reported_tolerance(stopping_settings_of(p));
}

}  // namespace

bool raking_accepts(raking_state& s, double v, double e, int iter, bool value_only) {
    const calib_problem& p = s.p;
    const double A = p.absolute_tol;
    const double P = p.pct_tol;
    const bool allowed = !s.infeasible_targets;
    auto guarded = [&]() { return e <= 0.01 && allowed; };
    auto final_test = [&]() { return (A > v || e <= 0.01) && allowed; };
    // Between checks there is no previous value to compare with, and the
    // one of the last check stays for the next.
    const double kept_prev = s.prev;
    const double prev = value_only ? INF : s.prev;
    auto passes = [&]() { return std::isfinite(v) && rule_test_passes(v, prev, p.rule, P); };

    bool ok = false;
    if (A <= 0 && P <= 0) {
        ok = p.tol_abs > v && guarded();
    } else if (A > 0 && P <= 0) {
        ok = A > v && final_test();
    } else if (A <= 0) {
        if (!std::isfinite(v)) return false;
        if (passes())
            ok = guarded();
        else
            s.prev = v;
    } else {
        // A non-finite value never accepts: c is false and, under stop_when::any, the
        // failed rule test leaves prev as it was.
        const bool c = A > v;
        if (!std::isfinite(v)) return false;
        if (passes()) {
            if (p.stop_when == stop_when::all && !c)
                s.prev = v;
            else
                ok = final_test();
        } else {
            s.prev = v;
            if (p.stop_when == stop_when::any && c) ok = final_test();
        }
    }
    if (value_only) s.prev = kept_prev;
    if (ok) accept(s, iter);
    return ok;
}

double raking_value_threshold(const calib_problem& p) {
    if (p.metric != metric::max_err && p.metric != metric::mean_err) return 0.0;
    return value_only_threshold(stopping_settings_of(p));
}

bool raking_stalled(raking_state& s, double w) {
    const double P = s.p.pct_tol;
    if (!std::isfinite(s.stall_reference) || w < (1.0 - P) * s.stall_reference) {
        s.stall_reference = w;
        s.stall_count = 0;
        return false;
    }
    ++s.stall_count;
    return s.stall_count >= 5;
}

double raking_weight_change(raking_state& s, const double* x) {
    double change = 0.0;
    for (int c = 0; c < s.table.n_cells; ++c) {
        change += std::fabs(x[c] - s.snapshot[static_cast<std::size_t>(c)]);
        s.snapshot[static_cast<std::size_t>(c)] = x[c];
    }
    return change / s.p.n;
}

}  // namespace tlm
