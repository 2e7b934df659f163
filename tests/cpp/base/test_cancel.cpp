// The cancel hook: every method stops at its first poll when the hook asks,
// throws calib_interrupted and leaves the caller's weights (or factors) as
// they were; a hook that never asks changes nothing; polls are throttled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "solvers/solvers.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;
using tlm_test::same_bits;

namespace {

// Counter and stop rule in one object, handed to the library as the hook's untyped user pointer.
// It must outlive the run that polls it, so each test keeps it on the stack beside the call.
struct hook_state {
    int calls = 0;
    int stop_at = 0;  // the call that asks to stop (0: never)
};

// Counts the poll before deciding, so stop_at = 1 asks on the very first call (calls becomes 1,
// and 1 >= 1). With >= the request stays on for later polls, so a run that ignored it would show
// up as calls above 1.
bool counting_hook(void* user_data) {
    auto* h = static_cast<hook_state*>(user_data);
    ++h->calls;
    return h->stop_at > 0 && h->calls >= h->stop_at;
}

// One run through the public entry: a method and weight bounds to run it with.
struct method_case {
    const char* name;
    int algorithm;  // negative: the method of -algorithm with acceleration
    double min_weight;
    double max_weight;
};

std::vector<method_case> methods() {
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {"auto", ALGO_AUTO, 0.0, inf},
        {"auto bounded", ALGO_AUTO, 0.3, 2.5},
        {"oris", ALGO_ORIS, 0.0, 3.0},
        {"oris accelerated", -ALGO_ORIS, 0.0, 3.0},
        {"raking", ALGO_RAKING, 0.0, 3.0},
        {"raking accelerated", -ALGO_RAKING, 0.0, 3.0},
        {"sinkhorn", ALGO_SINKHORN, 0.0, 3.0},
        {"chebyshev", ALGO_CHEBYSHEV, 0.0, 3.0},
        {"greg", ALGO_GREG, 0.0, 5.0},
        {"oris_soft", ALGO_ORIS_SOFT, 0.0, 3.0},
        {"greenkhorn", ALGO_GREENKHORN, 0.0, inf},
        {"logit", ALGO_LOGIT, 0.2, 4.0},
        {"newton_kl", ALGO_NEWTON_KL, 0.0, 3.0},
    };
}

// Splits the signed code into method and acceleration flag: -ALGO_RAKING becomes algorithm
// ALGO_RAKING with accelerate 1. A method whose code is 0 could not be marked this way.
calib_params params_of(const method_case& c) {
    calib_params p;
    p.algorithm = c.algorithm < 0 ? -c.algorithm : c.algorithm;
    p.accelerate = c.algorithm < 0 ? 1 : 0;
    p.min_weight = c.min_weight;
    p.max_weight = c.max_weight;
    return p;
}

}  // namespace

TEST(Cancel, EveryMethodStopsAndHandsBackTheInitialWeights) {
    for (const method_case& c : methods()) {
        SCOPED_TRACE(c.name);
        problem_data d = tlm_test::random_problem(600, {2, 3, 4}, 23);
        // Copied before the call because calibrate works on d.weights in place.
        const std::vector<double> initial = d.weights;
        calib_params params = params_of(c);
        hook_state hook{0, 1};
        params.cancel_fn = counting_hook;
        params.cancel_user_data = &hook;
        calib_result r;
        EXPECT_THROW(d.calibrate(&params, &r), calib_interrupted);
        // Exactly one call: 0 would mean the method never polled, 2 or more that it went on after
        // being asked to stop.
        EXPECT_EQ(hook.calls, 1);
        EXPECT_TRUE(same_bits(initial, d.weights));  // in place: the initial weights again
        // The result record must be filled in even though the call ends in an exception.
        EXPECT_EQ(r.status, CALIB_NOCONV);
        EXPECT_EQ(std::string(r.message), "interrupted");

        // Apart: the output holds the initial weights, the input is untouched.
        hook = hook_state{0, 1};
        // Filled with -1 so that a match with the initial weights proves the interrupted call
        // wrote the output.
        std::vector<double> out(initial.size(), -1.0);
        d.bind();
        EXPECT_THROW(calibrate_weights_into(d.n, d.K(), d.weights.data(), out.data(),
                                            d.code_ptrs.data(), d.cat_counts.data(),
                                            d.target_ptrs.data(), &params, &r),
                     calib_interrupted);
        EXPECT_TRUE(same_bits(initial, out));
        EXPECT_TRUE(same_bits(initial, d.weights));
    }
}

// Each solver function on its own polls inside its own loop (through the
// entry, a solver run after another one, such as chebyshev after its ORIS
// pilot, could lean on the first one's poll).
TEST(Cancel, EverySolverPollsInItsOwnLoop) {
    struct solver_case {
        const char* name;
        // A plain function pointer, so chebyshev_solve, which takes a second argument, goes in
        // through a lambda without captures.
        solver_outcome (*run)(const calib_problem&);
        double max_weight;
        bool accelerate;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const solver_case solvers[] = {
        {"oris", oris_solve, 3.0, false},
        {"oris accelerated", oris_solve, 3.0, true},
        {"raking", raking_solve, 3.0, false},
        {"raking accelerated", raking_solve, 3.0, true},
        {"sinkhorn", sinkhorn_solve, 3.0, false},
        {"greenkhorn", greenkhorn_solve, inf, false},
        {"greg", greg_solve, 5.0, false},
        {"logit", logit_solve, 4.0, false},
        {"newton_kl", newton_kl_solve, 3.0, false},
        {"chebyshev", [](const calib_problem& p) { return chebyshev_solve(p, nullptr); }, 3.0, false},
    };
    for (const solver_case& c : solvers) {
        SCOPED_TRACE(c.name);
        problem_data d = tlm_test::random_problem(600, {2, 3, 4}, 31);
        calib_problem p = d.problem();
        p.max_weight = c.max_weight;
        // The plain and accelerated rows share one function and differ only in this flag.
        p.accelerate = c.accelerate;
        hook_state hook{0, 1};
        p.cancel_fn = counting_hook;
        p.cancel_user_data = &hook;
        EXPECT_THROW(c.run(p), calib_interrupted);
        EXPECT_EQ(hook.calls, 1);
    }
}

// Runs each method twice on the same data, first without a hook and then with one that only
// counts, and compares status, iterations, message and weights.
TEST(Cancel, AHookThatNeverAsksChangesNothing) {
    for (const method_case& c : methods()) {
        SCOPED_TRACE(c.name);
        problem_data d = tlm_test::random_problem(600, {2, 3, 4}, 29);
        const std::vector<double> initial = d.weights;
        calib_params params = params_of(c);
        calib_result plain;
        const int s1 = d.calibrate(&params, &plain);
        const std::vector<double> plain_weights = d.weights;

        // The first run overwrote the weights; without this reset the second would start from
        // calibrated ones and the comparison would mean nothing.
        d.weights = initial;
        hook_state hook;
        params.cancel_fn = counting_hook;
        params.cancel_user_data = &hook;
        calib_result hooked;
        const int s2 = d.calibrate(&params, &hooked);
        EXPECT_EQ(s1, s2);
        EXPECT_EQ(plain.iterations, hooked.iterations);
        EXPECT_EQ(std::string(plain.message), std::string(hooked.message));
        EXPECT_TRUE(same_bits(plain_weights, d.weights));
        // Without this check the test would also pass for a method that ignores the hook.
        EXPECT_GE(hook.calls, 1);  // the method polled
    }
}

TEST(Cancel, CellsStopWithoutWritingTheFactors) {
    // Three cells of one margin with two categories.
    const int codes0[] = {0, 1, 0};
    const int* codes[] = {codes0};
    const std::int64_t counts[] = {10, 20, 30};
    const double masses[] = {10.0, 20.0, 30.0};
    const int cats[] = {2};
    // The masses start off target, so there is work to interrupt: category 0 holds 10 + 30 = 40 of
    // 60 and category 1 holds 20, while both should hold 30. Scaling by category would take
    // factors 0.75 and 1.5.
    const double t0[] = {0.5, 0.5};
    const double* targets[] = {t0};
    for (int algorithm : {ALGO_AUTO, ALGO_RAKING, ALGO_ORIS, ALGO_NEWTON_KL}) {
        SCOPED_TRACE(algorithm);
        calib_params params;
        params.algorithm = algorithm;
        hook_state hook{0, 1};
        params.cancel_fn = counting_hook;
        params.cancel_user_data = &hook;
        // A value no calibration would give, so any write to the factors shows. Unlike the weights
        // output above, this one must stay untouched on a stop.
        std::vector<double> factors(3, -7.0);
        calib_result r;
        EXPECT_THROW(calibrate_cells(3, 1, codes, counts, masses, cats, targets, &params,
                                     factors.data(), &r),
                     calib_interrupted);
        EXPECT_EQ(factors, std::vector<double>(3, -7.0));
        EXPECT_EQ(std::string(r.message), "interrupted");
    }
}

TEST(Cancel, PollsAreThrottled) {
    hook_state hook;
    // Carried from call to call as the throttle's state; a fresh value each time would defeat the
    // test.
    std::int64_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) check_cancel(counting_hook, &hook, next);
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_GE(hook.calls, 1);
    // The bound grows with the measured time, so a slow machine does not fail it: one immediate
    // poll, one per whole interval, and one for the fraction the cast drops. A loop lasting 2.5
    // intervals may poll up to 1 + 2 + 1 = 4 times.
    EXPECT_LE(hook.calls, 1 + static_cast<int>(elapsed_ms / CANCEL_POLL_MS) + 1);
    check_cancel(nullptr, nullptr, next);  // no hook: nothing to ask
}
