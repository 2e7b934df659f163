// libFuzzer target for calibrate_weights: the input bytes choose the shape
// (n, K, category counts), the codes (-1 and out-of-range values included),
// the weights (zeros, huge, tiny, NaN, infinity), the targets (sums off by
// more and less than 1e-6), the algorithm id and every setting, inside and
// outside its valid range. Each call must return a status 0-5 with a
// terminated message; weights must be finite for statuses 0, 4 and 5 and
// untouched for status 3.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace {

// Seven of the sixteen choices are edge values; the other nine give an ordinary weight. Once the
// input bytes run out the provider returns the low end of each range, so every further weight
// drawn here is 0.
double pick_weight(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: return 0.0;
        // Two weights of this size are enough to overflow a plain sum to infinity.
        case 1: return 1e308;
        case 2: return 1e-300;
        case 3: return std::numeric_limits<double>::quiet_NaN();
        case 4: return std::numeric_limits<double>::infinity();
        case 5: return -1.0;
        // This is the smallest positive double, so halving it rounds to zero.
        case 6: return 5e-324;
        default: return in.ConsumeFloatingPointInRange<double>(0.01, 10.0);
    }
}

// Half of the choices ignore lo and hi and give NaN, an infinity, -1 or 0, so a caller's range
// limits only the other half.
double pick_real(FuzzedDataProvider& in, double lo, double hi) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        case 3: return -1.0;
        case 4: return 0.0;
        default: return in.ConsumeFloatingPointInRange<double>(lo, hi);
    }
}

// One draw in eight can be any int at all, so a setting whose size drives the run time should not
// be drawn through here.
int pick_int(FuzzedDataProvider& in, int lo, int hi) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeIntegral<int>();
    return in.ConsumeIntegralInRange<int>(lo, hi);
}

// Settings: mostly near their defaults, sometimes anywhere.
tlm::calib_params pick_settings(FuzzedDataProvider& in) {
    // A setting whose coin toss below comes up false keeps the default from calib_params. The
    // draws consume the input in order, so moving, adding or removing one changes what a saved
    // input means for everything after it.
    tlm::calib_params s;
    s.algorithm = in.ConsumeIntegralInRange<int>(-1, 12);
    // The ordinary ranges of the two weight bounds meet at 1, so they cross only when pick_real
    // returns one of its special values.
    if (in.ConsumeBool()) s.min_weight = pick_real(in, 0.0, 1.0);
    if (in.ConsumeBool()) s.max_weight = pick_real(in, 1.0, 10.0);
    // Budgets are honoured: a budget of a billion iterations on targets that
    // cannot be met is a long run, not a hang, so the budgets stay moderate.
    if (in.ConsumeBool())
        s.inner_max_iter = in.ConsumeIntegralInRange<int>(-3, 3000);
    else
        s.inner_max_iter = in.ConsumeIntegralInRange<int>(1, 200);
    if (in.ConsumeBool()) s.tol_abs = pick_real(in, 1e-14, 1e-2);
    if (in.ConsumeBool()) s.pct_tol = pick_real(in, 0.0, 0.01);
    if (in.ConsumeBool()) s.absolute_tol = pick_real(in, 0.0, 1e-3);
    if (in.ConsumeBool()) s.metric = pick_int(in, -1, 7);
    if (in.ConsumeBool()) s.rule = pick_int(in, -1, 3);
    if (in.ConsumeBool()) s.stop_when = pick_int(in, -1, 2);
    if (in.ConsumeBool()) s.bounds_mode = pick_int(in, -1, 3);
    if (in.ConsumeBool()) s.accelerate = pick_int(in, 0, 1);
    if (in.ConsumeBool()) s.scheduler = pick_int(in, 0, 2);
    if (in.ConsumeBool()) s.homotopy_levels = pick_int(in, 0, 4);
    // The start and end factors are drawn independently, so the schedule can rise, fall or stay
    // flat.
    if (in.ConsumeBool()) s.homotopy_start_factor = pick_real(in, 0.5, 3.0);
    if (in.ConsumeBool()) s.homotopy_end_factor = pick_real(in, 0.5, 3.0);
    if (in.ConsumeBool()) s.homotopy_budget_p = pick_real(in, 0.0, 1.0);
    if (in.ConsumeBool()) s.eta_mode = pick_int(in, 0, 2);
    if (in.ConsumeBool()) s.eta_start = pick_real(in, 0.0, 2.0);
    if (in.ConsumeBool()) s.eta_end = pick_real(in, 0.0, 2.0);
    if (in.ConsumeBool()) s.eta_schedule_power = pick_real(in, 0.0, 2.0);
    if (in.ConsumeBool()) s.sor_enabled = pick_int(in, 0, 1);
    if (in.ConsumeBool()) s.sor_auto = pick_int(in, 0, 1);
    // The initial omega is drawn without regard to the two limits after it and may lie outside
    // them, for example 0.2 with a minimum of 0.5.
    if (in.ConsumeBool()) s.sor_omega_init = pick_real(in, 0.1, 2.0);
    if (in.ConsumeBool()) s.sor_omega_min = pick_real(in, 0.1, 1.0);
    if (in.ConsumeBool()) s.sor_omega_max = pick_real(in, 1.0, 2.0);
    if (in.ConsumeBool()) s.sor_omega_fixed = pick_real(in, -1.0, 2.0);
    if (in.ConsumeBool()) s.sor_burnin = pick_int(in, -1, 50);
    if (in.ConsumeBool()) s.sor_omega_mode_id = pick_int(in, -1, 3);
    if (in.ConsumeBool()) s.capacity_penalty = pick_real(in, 0.0, 10.0);
    if (in.ConsumeBool()) s.newton_tsvd_ratio = pick_real(in, 0.0, 1e-4);
    if (in.ConsumeBool()) s.alm_penalty = pick_real(in, 0.0, 10.0);
    if (in.ConsumeBool()) s.ridge_lambda = pick_real(in, 0.0, 1.0);
    // This budget is drawn directly rather than through pick_int, which could return a value in
    // the billions.
    if (in.ConsumeBool()) s.outer_max_iter = in.ConsumeIntegralInRange<int>(-3, 3000);
    return s;
}

// The ORIS family reads these afresh on every run.
void pick_environment(FuzzedDataProvider& in) {
    // A null entry means the variable is unset, which is a different case from holding an unusable
    // text.
    static const char* const paths[] = {nullptr, "linear", "log", "bogus"};
    static const char* const damping[] = {nullptr, "0.5", "1", "x"};
    const char* path = paths[in.ConsumeIntegralInRange<int>(0, 3)];
    const char* damp = damping[in.ConsumeIntegralInRange<int>(0, 3)];
    // The environment outlives a single input because libFuzzer runs many in one process. Without
    // the unsetenv branches, a value from an earlier input would carry over and a failure might
    // not repeat when its input is run alone.
    if (path)
        setenv("TLM_ORIS_FORCE_PATH", path, 1);
    else
        unsetenv("TLM_ORIS_FORCE_PATH");
    if (damp)
        setenv("TLM_ORIS_FORCE_DAMPING", damp, 1);
    else
        unsetenv("TLM_ORIS_FORCE_DAMPING");
}

// With TLM_FUZZ_PRINT set, a failing input is described on standard error.
void describe(int n, int K, const std::vector<int>& cats,
              const std::vector<std::vector<int>>& codes, const std::vector<double>& initial,
              const std::vector<std::vector<double>>& targets, const tlm::calib_params& s,
              int status, const tlm::calib_result& r, const std::vector<double>& weights) {
    if (!std::getenv("TLM_FUZZ_PRINT")) return;  // "before": also ahead of the call
    std::fprintf(stderr, "n=%d K=%d algorithm=%d status=%d message=%s\n", n, K, s.algorithm, status,
                 r.message);
    std::fprintf(
        stderr,
        "min_weight=%g max_weight=%g inner_max_iter=%d tol_abs=%g pct_tol=%g abs_tol=%g metric=%d "
        "rule=%d bounds_mode=%d accelerate=%d homotopy=%d eta_mode=%d scheduler=%d\n",
        s.min_weight, s.max_weight, s.inner_max_iter, s.tol_abs, s.pct_tol, s.absolute_tol,
        s.metric, s.rule, s.bounds_mode, s.accelerate, s.homotopy_levels, s.eta_mode, s.scheduler);
    std::fprintf(
        stderr,
        "stop_when=%d homotopy_start=%g homotopy_end=%g homotopy_p=%g eta_start=%g eta_end=%g "
        "eta_power=%g sor_enabled=%d sor_auto=%d sor_init=%g sor_min=%g sor_max=%g sor_fixed=%g "
        "sor_burnin=%d sor_mode=%d capacity_penalty=%g tsvd=%g alm=%g ridge=%g outer=%d\n",
        s.stop_when, s.homotopy_start_factor, s.homotopy_end_factor, s.homotopy_budget_p,
        s.eta_start, s.eta_end, s.eta_schedule_power, s.sor_enabled, s.sor_auto, s.sor_omega_init,
        s.sor_omega_min, s.sor_omega_max, s.sor_omega_fixed, s.sor_burnin, s.sor_omega_mode_id,
        s.capacity_penalty, s.newton_tsvd_ratio, s.alm_penalty, s.ridge_lambda, s.outer_max_iter);
    for (int k = 0; k < K; ++k) {
        std::fprintf(stderr, "margin %d (%d cats) codes:", k, cats[static_cast<std::size_t>(k)]);
        for (int i = 0; i < n; ++i)
            std::fprintf(stderr, " %d",
                         codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)]);
        std::fprintf(stderr, "\n  targets:");
        // Seventeen significant digits are enough to recover each double exactly, so a printed
        // case can be rebuilt by hand.
        for (double t : targets[static_cast<std::size_t>(k)]) std::fprintf(stderr, " %.17g", t);
        std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "weights in:");
    for (double w : initial) std::fprintf(stderr, " %.17g", w);
    std::fprintf(stderr, "\nweights out:");
    for (double w : weights) std::fprintf(stderr, " %.17g", w);
    std::fprintf(stderr, "\n");
}

bool all_finite(const std::vector<double>& w) {
    for (double v : w)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

// One input is one complete problem: shape, codes, weights, targets, settings and environment are
// drawn in that order, then calibrate_weights runs once and its result is checked. A breach ends
// in abort, which libFuzzer records as a crash together with the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int n = in.ConsumeIntegralInRange<int>(1, 60);
    const int K = in.ConsumeIntegralInRange<int>(1, 6);
    std::vector<int> cats(static_cast<std::size_t>(K));
    // The coin toss decides whether an empty margin is possible, so margins with no categories do
    // occur but stay uncommon.
    for (int& c : cats) c = in.ConsumeIntegralInRange<int>(in.ConsumeBool() ? 0 : 1, 6);

    std::vector<std::vector<int>> codes(static_cast<std::size_t>(K),
                                        std::vector<int>(static_cast<std::size_t>(n)));
    for (int k = 0; k < K; ++k) {
        for (int i = 0; i < n; ++i) {
            // Of the 32 values, 0 gives -1, 1 gives a code from -3 to 8, 2 to 19 give a random
            // valid code, and the rest keep the cyclic default. With 3 categories that default
            // runs 0, 1, 2, 0, 1, 2 over the rows.
            const int pick = in.ConsumeIntegralInRange<int>(0, 31);
            // An empty margin gets code 0, which is out of range for it; the test also avoids a
            // modulo by zero.
            int code =
                cats[static_cast<std::size_t>(k)] > 0 ? i % cats[static_cast<std::size_t>(k)] : 0;
            if (pick == 0)
                code = -1;
            else if (pick == 1)
                code = in.ConsumeIntegralInRange<int>(-3, 8);
            else if (pick < 20 && cats[static_cast<std::size_t>(k)] > 0)
                code = in.ConsumeIntegralInRange<int>(0, cats[static_cast<std::size_t>(k)] - 1);
            codes[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] = code;
        }
    }
    std::vector<double> weights(static_cast<std::size_t>(n));
    // When this is true the whole vector is ordinary, so some inputs get past the weights and
    // exercise the solvers themselves.
    const bool plain = in.ConsumeBool();
    for (double& w : weights)
        w = plain ? in.ConsumeFloatingPointInRange<double>(0.1, 5.0) : pick_weight(in);

    std::vector<std::vector<double>> targets(static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        const int C = std::max(cats[static_cast<std::size_t>(k)], 0);
        auto& t = targets[static_cast<std::size_t>(k)];
        t.assign(static_cast<std::size_t>(C), 0.0);
        double sum = 0.0;
        for (double& v : t) sum += (v = in.ConsumeFloatingPointInRange<double>(0.0, 1.0));
        // The shares are scaled to add up to 1. If every draw was 0, the first category takes the
        // whole share instead of dividing by zero.
        if (sum > 0)
            for (double& v : t) v /= sum;
        else if (C > 0)
            t[0] = 1.0;
        // Four of the sixteen values disturb the normalised targets; the other twelve leave them
        // as they are.
        switch (in.ConsumeIntegralInRange<int>(0, 15)) {
            case 0:
                if (C > 0) t[0] += 2e-6;
                break;
            case 1:
                if (C > 0) t[0] += 5e-7;
                break;
            case 2:
                if (C > 0) t[0] = std::numeric_limits<double>::quiet_NaN();
                break;
            case 3:
                // The first category's share moves to the second, so the sum is unchanged while
                // one target becomes exactly zero: 0.2, 0.3, 0.5 turns into 0, 0.5, 0.5. The
                // addition has to come before the reset.
                if (C > 1) {
                    t[1] += t[0];
                    t[0] = 0.0;
                }
                break;
            default: break;
        }
    }
    tlm::calib_params settings = pick_settings(in);
    pick_environment(in);

    // These arrays point into codes and targets, so neither may be resized before the call
    // returns. An empty margin's target pointer may be null.
    std::vector<const int*> id_ptrs;
    std::vector<const double*> target_ptrs;
    for (int k = 0; k < K; ++k) {
        id_ptrs.push_back(codes[static_cast<std::size_t>(k)].data());
        target_ptrs.push_back(targets[static_cast<std::size_t>(k)].data());
    }
    // The call overwrites weights, so the comparison for status 3 needs this copy.
    const std::vector<double> initial = weights;
    tlm::calib_result result;
    const char* print = std::getenv("TLM_FUZZ_PRINT");
    // A crash or hang inside the call would never reach the later describe, so this mode prints
    // the problem first. The -1 marks a status not yet known, and the weights out are still the
    // weights in.
    if (print && std::strcmp(print, "before") == 0)
        describe(n, K, cats, codes, initial, targets, settings, -1, result, weights);
    const int status = tlm::calibrate_weights(n, K, weights.data(), id_ptrs.data(), cats.data(),
                                              target_ptrs.data(), &settings, &result);
    // This repeats the conditions of the aborts below so that the case is described before the
    // process ends. Change both together: a condition found only below would abort without a
    // description, and one found only here would print and carry on.
    const bool broken = status != result.status || status < 0 || status > 5 ||
                        std::memchr(result.message, '\0', sizeof result.message) == nullptr ||
                        ((status == 0 || status == 4 || status == 5) && !all_finite(weights)) ||
                        (status == 3 && std::memcmp(weights.data(), initial.data(),
                                                    sizeof(double) * initial.size()) != 0);
    if (broken) describe(n, K, cats, codes, initial, targets, settings, status, result, weights);
    if (status != result.status || status < 0 || status > 5) std::abort();
    if (std::memchr(result.message, '\0', sizeof result.message) == nullptr) std::abort();
    // Statuses 1 and 2 place no demand on the weights here.
    if ((status == 0 || status == 4 || status == 5) && !all_finite(weights)) std::abort();
    // The comparison is by bytes because the initial weights may hold NaN, which is unequal to
    // itself and would look like a change under ==.
    if (status == 3 &&
        std::memcmp(weights.data(), initial.data(), sizeof(double) * initial.size()) != 0)
        std::abort();
    return 0;
}
