// oris end to end through calibrate_weights (and oris_solve for its weight
// vector): path choice and its override, damping, set-up failures, the status
// mapping of unconverged, infeasible and degenerate runs, the log lines, the
// trajectory file and the bound handling of the final weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "base/cell_table.h"
#include "solvers/oris/oris.h"
#include "tests/cpp/fixtures.h"

using namespace tlm;
using tlm_test::problem_data;

namespace {

// `user` must be the vector that attach stored in log_user_data, and that vector must outlive the
// solve.
void collect(const char* line, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(line);
}

// Sends the log lines of verbosity `verbose` into `lines`.
void attach(calib_params& p, std::vector<std::string>& lines, int verbose) {
    p.verbose = verbose;
    p.log_fn = collect;
    p.log_user_data = &lines;
}

// Restores an environment variable when the test ends.
struct scoped_env {
    // The name is copied so that the destructor does not depend on the caller's string. The
    // constructor overwrites an existing value, and the destructor removes the variable. The
    // object has to stay alive until the solver has run.
    std::string name;
    scoped_env(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~scoped_env() { unsetenv(name.c_str()); }
};

// The start value 0.0 makes the sum run in double; an integer 0 would truncate each partial sum.
double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// rfind with position 0 looks for the prefix at the start of the line and nowhere else.
bool has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// n = 100 observations spread over `cells` cells of one margin, plus a
// second margin of two categories.
problem_data spread(int cells) {
    problem_data d;
    d.n = 100;
    d.cat_counts = {cells, 2};
    d.codes.assign(2, std::vector<int>(100));
    for (int i = 0; i < 100; ++i) {
        d.codes[0][i] = i % cells;
        // The second code changes after each full run through the first, so both margins combine
        // freely: 20 categories give 40 occupied cells and 30 give 60. The path tests rely on this
        // count being 2 * cells.
        d.codes[1][i] = (i / cells) % 2;
        // Slightly unequal weights from 1.00 to 1.06, so their mean is not 1 and the solver has
        // something to rescale.
        d.weights.push_back(1.0 + 0.01 * (i % 7));
    }
    d.targets = {std::vector<double>(cells, 1.0 / cells), {0.45, 0.55}};
    return d;
}

// Skewed targets on the random design of the fixtures: the weights must move a lot.
problem_data skewed(int n, unsigned seed) {
    problem_data d = tlm_test::random_problem(n, {2, 4, 5}, seed);
    // Replaces the targets of the fixture; the lengths must match the category counts 2, 4 and 5.
    d.targets = {{0.8, 0.2}, {0.55, 0.25, 0.15, 0.05}, {0.4, 0.3, 0.15, 0.1, 0.05}};
    return d;
}

calib_params oris_params() {
    calib_params p;
    p.algorithm = ALGO_ORIS;
    return p;
}

TEST(OrisSolve, TypicalRequestConvergesUnderTheAutomaticChoice) {
    // At most 2 * 4 * 5 = 40 cells for 1000 observations, a compression of at least 25, which
    // leads to the log path checked at the end.
    problem_data d = tlm_test::random_problem(1000, {2, 4, 5}, 3);
    calib_result r;
    // Without parameters the defaults apply, and they leave the choice of the algorithm to the
    // library.
    EXPECT_EQ(d.calibrate(nullptr, &r), CALIB_CONVERGED);
    EXPECT_EQ(r.algorithm_used, ALGO_ORIS);
    char expected[MESSAGE_SIZE];
    std::snprintf(expected, sizeof expected, "oris: %d iters, max_error=%.2e", r.iterations,
                  r.max_error);
    EXPECT_STREQ(r.message, expected);
    EXPECT_LT(r.max_error, 1e-6);
    EXPECT_NEAR(sum(d.weights), 1000.0, 1e-9);
    EXPECT_EQ(r.homotopy_levels_used, 1);
    // An alpha of 1 means that no step was damped.
    EXPECT_EQ(r.min_alpha_seen, 1.0);
    EXPECT_EQ(r.final_alpha, 1.0);
    EXPECT_EQ(r.convergence_iter, r.iterations);
    EXPECT_EQ(r.n_cells_active, 0);  // log path
}

struct path_case {
    const char* name;
    // Categories of the first margin; the table has twice as many cells.
    int cells;
    const char* force;  // TLM_ORIS_FORCE_PATH or null
    int algorithm;
    const char* first_line_start;
    const char* path;
};

class OrisPath : public ::testing::TestWithParam<path_case> {};

// Sixty cells compress 100 observations 1.7 times and take the linear path, forty compress them
// 2.5 times and take the log path. The environment variable overrides either choice.
TEST_P(OrisPath, ChoosesTheRepresentationFromTheCompression) {
    const path_case& c = GetParam();
    // Declared outside the `if` so that the variable stays set until calibrate has run.
    std::unique_ptr<scoped_env> env;
    if (c.force) env.reset(new scoped_env("TLM_ORIS_FORCE_PATH", c.force));
    problem_data d = spread(c.cells);
    std::vector<std::string> lines;
    calib_params p;
    p.algorithm = c.algorithm;
    attach(p, lines, 1);
    calib_result r;
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_CONVERGED);
    ASSERT_FALSE(lines.empty());
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "%sORIS: n=100 K=2 M_cell=%d compression=%.1fx path=%s", c.first_line_start,
                  c.cells * 2, 100.0 / (c.cells * 2), c.path);
    // The path line must be the first one logged at verbosity 1.
    EXPECT_EQ(lines[0], expected);
    // The count of active cells is positive on the linear path and 0 on the log path, which
    // confirms that the announced path was really taken.
    EXPECT_EQ(r.n_cells_active > 0, std::string(c.path) == "linear");
}

// The override is case-sensitive: "LOG" is not recognised, so sixty cells keep their automatic
// linear path.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrisPath,
    ::testing::Values(path_case{"sixty_cells_linear", 30, nullptr, ALGO_ORIS, "", "linear"},
                      path_case{"forty_cells_log", 20, nullptr, ALGO_ORIS, "", "log"},
                      path_case{"forced_log", 30, "log", ALGO_ORIS, "", "log"},
                      path_case{"forced_linear", 20, "linear", ALGO_ORIS, "", "linear"},
                      path_case{"capitals_ignored", 30, "LOG", ALGO_ORIS, "", "linear"},
                      path_case{"automatic_prefix", 20, nullptr, ALGO_AUTO, "[AUTO->ORIS] ",
                                "log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrisSolve, ForcedDampingHalvesEveryStep) {
    scoped_env env("TLM_ORIS_FORCE_DAMPING", "on");
    problem_data d = skewed(500, 4);
    calib_params p = oris_params();
    calib_result r;
    d.calibrate(&p, &r);
    // Minimum and final value agree, so the forced 0.5 held to the end; whether the run converges
    // does not matter here.
    EXPECT_EQ(r.min_alpha_seen, 0.5);
    EXPECT_EQ(r.final_alpha, 0.5);
}

TEST(OrisSolve, StarvedCategoryDampsTheIteration) {
    // A category with a positive target whose mass is below 1e-15 of the
    // total is starved at every update of its margin.
    problem_data d = spread(20);
    // Category 0 holds five observations, together 5e-18 of a total near 98 but with a target of
    // 1/20, so it is starved without being empty.
    for (int i = 0; i < d.n; ++i)
        if (d.codes[0][i] == 0) d.weights[i] = 1e-18;
    calib_params p = oris_params();
    // Seven iterations exceed the cap of five, so a missing cap would show as a smaller alpha, 1 /
    // 4.5.
    p.inner_max_iter = 7;
    // A zero pct_tol switches off the relative-change rule, which could otherwise stop the run
    // before five starvations.
    p.pct_tol = 0;
    calib_result r;
    d.calibrate(&p, &r);
    EXPECT_DOUBLE_EQ(r.min_alpha_seen, 1.0 / 3.5);  // capped at five starvations
    EXPECT_DOUBLE_EQ(r.final_alpha, 1.0 / 3.5);
}

TEST(OrisSolve, EtaScheduleScalesTheDampingButNeverAmplifiesIt) {
    struct eta_case {
        double start, end, min_alpha;
    };
    const double NaN = std::nan("");
    // A start of 0.5 halves the strength from 0.5 to 0.25, giving 1 / (1 + 5 * 0.25) = 1 / 2.25. A
    // negative or NaN start leaves the strength at 0.5 and gives the usual 1 / 3.5.
    const eta_case cases[] = {
        {0.5, 0.5, 1.0 / 2.25}, {-1.0, 1.0, 1.0 / 3.5}, {NaN, 1.0, 1.0 / 3.5}};
    for (const eta_case& c : cases) {
        problem_data d = spread(20);
        for (int i = 0; i < d.n; ++i)
            if (d.codes[0][i] == 0) d.weights[i] = 1e-18;
        calib_params p = oris_params();
        p.homotopy_levels = 2;
        p.inner_max_iter = 20;
        p.pct_tol = 0;
        p.eta_mode = 1;
        p.eta_start = c.start;
        p.eta_end = c.end;
        calib_result r;
        d.calibrate(&p, &r);
        EXPECT_DOUBLE_EQ(r.min_alpha_seen, c.min_alpha) << c.start;
        // Guards against a NaN from the schedule spreading through the damping into the weights.
        for (double w : d.weights) ASSERT_TRUE(std::isfinite(w));
    }
}

TEST(OrisSolve, SetUpFailuresEndBeforeIterating) {
    problem_data d = spread(20);
    const std::vector<double> before = d.weights;
    calib_params p = oris_params();
    p.homotopy_levels = 2;
    // The first level would have the upper weight 0.5 * 1.0 = 0.5, below the lower bound 0.6, so
    // its box would be empty.
    p.homotopy_start_factor = 0.5;
    p.min_weight = 0.6;
    p.max_weight = 1.0;
    calib_result r;
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_INVALID);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.homotopy_levels_used, 0);
    // An invalid request leaves the caller's weights exactly as they were, without rescaling.
    EXPECT_EQ(d.weights, before);

    p = oris_params();
    p.min_weight = 2.0;  // sum of the lower bounds 200 > n
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_INFEASIBLE);
    const std::vector<double> expected = tlm_test::in_mean_units(before);
    // Unlike the invalid request, an infeasible one hands back the initial weights in units of
    // their mean.
    for (int i = 0; i < d.n; ++i) ASSERT_NEAR(d.weights[i], expected[i], 1e-14);
}

TEST(OrisSolve, NoIterationLeavesTheInitialWeightsRescaled) {
    // The plain and the accelerated iteration must treat an empty budget alike.
    for (int accelerate : {0, 1}) {
        problem_data d = skewed(400, 5);
        const std::vector<double> before = d.weights;
        calib_params p = oris_params();
        p.inner_max_iter = 0;
        p.accelerate = accelerate;
        calib_result r;
        // With a budget of 0 the result is a stall, not an exhausted budget.
        EXPECT_EQ(d.calibrate(&p, &r), CALIB_STALLED) << accelerate;
        EXPECT_EQ(r.iterations, 0);
        // No check has taken place, so there is no best iteration to report.
        EXPECT_EQ(r.best_iter, -1);
        const double f = d.n / sum(before);
        for (int i = 0; i < d.n; ++i) EXPECT_NEAR(d.weights[i], before[i] * f, 1e-12);
    }
}

TEST(OrisSolve, UnconvergedRunReportsBudgetExhaustedAndTheStallHintToTheSink) {
    problem_data d = skewed(600, 6);
    std::vector<std::string> lines;
    calib_params p = oris_params();
    p.inner_max_iter = 1;
    // Verbosity 0 silences the progress lines, yet the stall hint still reaches the sink; it is
    // the one line expected below.
    attach(p, lines, 0);
    calib_result r;
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_BUDGET_EXHAUSTED);
    EXPECT_EQ(r.convergence_iter, -1);
    EXPECT_EQ(r.best_iter, 1);
    // Makes sure the error is at least ten times the default pct_tol of 0.001, so the run is far
    // from its targets when the hint is compared.
    ASSERT_GT(r.max_error, 0.01);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "PCT convergence stall: pct_change < %.3g but max_error=%.3g (%.0fx pct_tol). "
                  "Possible contradictory or infeasible targets.",
                  0.001, r.max_error, r.max_error / 0.001);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], expected);
    EXPECT_NEAR(sum(d.weights), 600.0, 1e-9);
}

TEST(OrisSolve, CategoryWithoutObservationsIsReportedInfeasible) {
    problem_data d = spread(20);
    // The codes of spread are 0 and 1, so the third category has a target but no observation, and
    // no scaling can give it mass.
    d.cat_counts[1] = 3;
    d.targets[1] = {0.45, 0.55 - 1e-12, 1e-12};  // small enough to pass validation
    std::vector<std::string> lines;
    calib_params p = oris_params();
    attach(p, lines, 1);
    calib_result r;
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_INFEASIBLE);
    ASSERT_GE(lines.size(), 2u);
    // The summary comes last but one and the list of cells last, so both are addressed from the
    // end.
    EXPECT_EQ(lines[lines.size() - 2].rfind("ORIS infeasible in ", 0), 0u);
    // Margin and category are counted from 1 here: index 1 becomes margin 2 and index 2 becomes
    // category 3.
    EXPECT_EQ(lines.back(), "ORIS persistent infeasible cells: margin=2 cat=3");
}

TEST(OrisSolve, LogFactorOverflowStopsWithFiniteWeights) {
    // Over-relaxation far beyond 2 makes the log factors diverge.
    problem_data d = skewed(800, 7);
    std::vector<std::string> lines;
    calib_params p = oris_params();
    p.max_weight = INF;
    // The automatic choice has to be off for the fixed factor below to be used.
    p.sor_auto = 0;
    p.sor_omega_fixed = 5.0;
    attach(p, lines, 2);
    calib_result r;
    const int status = d.calibrate(&p, &r);
    // Either unconverged status will do; what matters is that the diverged run is not called
    // converged.
    EXPECT_TRUE(status == CALIB_BUDGET_EXHAUSTED || status == CALIB_STALLED) << status;
    // The error reported is that of the finite weights handed back.
    EXPECT_TRUE(std::isfinite(r.max_error));
    EXPECT_GT(r.max_error, p.tol_abs);
    // Shows that the run really ended through the overflow and not through a rule or the budget.
    EXPECT_TRUE(has_prefix(lines, "ORIS: log-factor overflow (max_log_X_tilde="));
    for (double w : d.weights) ASSERT_TRUE(std::isfinite(w));
    EXPECT_NEAR(sum(d.weights), 800.0, 1e-9);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(OrisSolve, TrajectoryFileHoldsTheCheckRowsOfTheRequests) {
    const std::string path = ::testing::TempDir() + "oris_trajectory.csv";
    // Removes a file left by an earlier run, so the rows read below come from this one.
    std::remove(path.c_str());
    // Out of order, repeated, empty, non-numeric and too large on purpose: just 5 and 25 lead to
    // rows, and these appear at the next checks, 10 and 30.
    scoped_env at("TLM_TRAJECTORY_AT", "25,5,abc,,5,99999999999");
    scoped_env out("TLM_TRAJECTORY_OUT", path.c_str());
    problem_data d = skewed(500, 8);
    std::vector<std::string> lines;
    calib_params p = oris_params();
    p.inner_max_iter = 30;
    p.pct_tol = 0;  // no rule: the run uses its whole budget
    attach(p, lines, 1);
    calib_result r;
    d.calibrate(&p, &r);
    std::string at10, at30;
    for (const auto& l : lines) {
        // The prefix is 20 characters long, so what remains is the printed error.
        if (l.rfind("ORIS iter 10: errRp=", 0) == 0) at10 = l.substr(20);
        if (l.rfind("ORIS iter 30: errRp=", 0) == 0) at30 = l.substr(20);
    }
    const std::string text = read_file(path);
    std::istringstream rows(text);
    std::string header, row10, row30, extra;
    std::getline(rows, header);
    std::getline(rows, row10);
    std::getline(rows, row30);
    EXPECT_EQ(header, "iter,errRp");
    // A further row would mean that the repeated 5 or the huge request had been recorded.
    EXPECT_FALSE(std::getline(rows, extra));
    // Asserted, not just expected, because the parsing below skips three characters and must not
    // run past a shorter string.
    ASSERT_EQ(row10.rfind("10,", 0), 0u);
    ASSERT_EQ(row30.rfind("30,", 0), 0u);
    char buf[32];
    // The file value is brought to the four digits of the log line, since the two are written with
    // different precision.
    std::snprintf(buf, sizeof buf, "%.3e", std::strtod(row10.c_str() + 3, nullptr));
    EXPECT_EQ(at10, buf);
    std::snprintf(buf, sizeof buf, "%.3e", std::strtod(row30.c_str() + 3, nullptr));
    EXPECT_EQ(at30, buf);
    std::remove(path.c_str());
}

TEST(OrisSolve, UnwritableTrajectoryFileIsIgnored) {
    scoped_env at("TLM_TRAJECTORY_AT", "1");
    scoped_env out("TLM_TRAJECTORY_OUT", "/nonexistent-dir-oris/x.csv");
    problem_data d = spread(20);
    calib_params p = oris_params();
    calib_result r;
    // A trajectory that cannot be written must change neither the status nor the run.
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_CONVERGED);
    EXPECT_FALSE(std::ifstream("/nonexistent-dir-oris/x.csv").good());
}

// Tight upper bound: the targets cannot be met, the error settles and the
// relative-change rule stops the run on its plateau, far from the targets:
// that is a stall, not a convergence, whatever the bounds mode.
struct bounds_case {
    const char* name;
    // 0 counts weights outside the bounds and leaves them, 1 and 2 clip them.
    int bounds_mode;
    int status;
};

class OrisBounds : public ::testing::TestWithParam<bounds_case> {};

TEST_P(OrisBounds, FinalWeightsFollowTheBoundsMode) {
    const bounds_case& c = GetParam();
    problem_data d = skewed(1000, 9);
    calib_params p = oris_params();
    p.max_weight = 1.6;
    p.bounds_mode = c.bounds_mode;
    calib_result r;
    // The status is the same in the three modes, so clipping the final weights must not hide the
    // stall.
    EXPECT_EQ(d.calibrate(&p, &r), c.status);
    EXPECT_GT(r.max_error, 1e-3);
    double top = 0.0;
    for (double w : d.weights) top = std::max(top, w);
    if (c.bounds_mode == 0) {
        EXPECT_GT(r.n_bounds_violated, 0);
        EXPECT_EQ(r.n_bounds_clamped, 0);
        // The solver bounds the mean weight of a cell, so single observations can still exceed 1.6
        // while the total stays at n.
        EXPECT_GT(top, 1.6);
        EXPECT_NEAR(sum(d.weights), 1000.0, 1e-9);
    } else {
        EXPECT_EQ(r.n_bounds_violated, 0);
        EXPECT_GT(r.n_bounds_clamped, 0);
        // Compared without a tolerance, since a clipped weight equals the bound. The sum is not
        // checked in this branch, because clipping takes mass away.
        EXPECT_LE(top, 1.6);
    }
    EXPECT_EQ(r.convergence_iter, c.status == CALIB_STALLED ? -1 : r.iterations);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrisBounds,
                         ::testing::Values(bounds_case{"count_only", 0, CALIB_STALLED},
                                           bounds_case{"clip_and_demote", 1, CALIB_STALLED},
                                           bounds_case{"clip", 2, CALIB_STALLED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrisSolve, ScaleOfTheInputWeightsDoesNotMatter) {
    // The bounds are in units of the mean weight, whatever the input scale.
    problem_data a = skewed(700, 10);
    problem_data b = a;
    // With bounds read in raw units, 1.8 would cut off nearly all of these weights, and status and
    // iteration count would differ between the two runs.
    for (double& w : b.weights) w *= 2500.0;
    calib_params p = oris_params();
    p.max_weight = 1.8;
    calib_result ra, rb;
    EXPECT_EQ(a.calibrate(&p, &ra), b.calibrate(&p, &rb));
    EXPECT_EQ(ra.iterations, rb.iterations);
    // The tolerance is relative, so small weights are held to the same accuracy as large ones.
    for (int i = 0; i < a.n; ++i) ASSERT_NEAR(a.weights[i], b.weights[i], 1e-9 * a.weights[i]);
}

TEST(OrisSolve, GreedySchedulerCountsItsMarginUpdates) {
    problem_data d = skewed(500, 12);
    calib_params p = oris_params();
    p.scheduler = 1;
    calib_result r;
    // The improvement rule stops the greedy sweeps short of tol_abs here: an
    // honest stall, whose margin updates are counted all the same.
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_STALLED) << r.message;
    EXPECT_GT(r.max_error, p.tol_abs);
    EXPECT_GT(r.greedy_sweeps_taken, 0);
    // The design has three margins, and the count may not exceed one update per margin and
    // iteration.
    EXPECT_LE(r.greedy_sweeps_taken, 3 * r.iterations);
}

// The problem refers to the data of d, and oris_solve writes the weights back into it. So d is
// taken by reference and has to outlive the problem.
calib_problem problem_of(problem_data& d) {
    calib_problem p = d.problem();
    p.max_weight = 5.0;
    p.inner_max_iter = 500;
    return p;
}

TEST(OrisSolve, WritesTheWeightsOfTheBestSnapshotWhenAsked) {
    // The best check is taken at the fixed point too: the snapshot's weights
    // are the calibrated weights, summing to n.
    problem_data f = skewed(600, 13);
    calib_problem r = problem_of(f);
    r.max_weight = INF;
    // The reference run without a snapshot; f.weights now holds the calibrated weights for the
    // comparison below.
    ASSERT_EQ(oris_solve(r).status, CALIB_CONVERGED);

    problem_data d = skewed(600, 13);
    calib_problem p = problem_of(d);
    p.max_weight = INF;
    p.best_snapshot_weights = true;
    const solver_outcome o = oris_solve(p);
    ASSERT_EQ(o.status, CALIB_CONVERGED);
    EXPECT_TRUE(o.weights.empty());  // no second copy of the weights
    EXPECT_GE(o.best_iter, 1);
    EXPECT_LT(o.best_error, 1e-12);
    EXPECT_NEAR(sum(d.weights), 600.0, 1e-9);
    for (int i = 0; i < d.n; ++i) EXPECT_NEAR(d.weights[i], f.weights[i], 1e-9 * f.weights[i]);

    // Without a snapshot: zeros.
    problem_data e = skewed(600, 13);
    calib_problem q = problem_of(e);
    // With no iteration there is no check and so no snapshot. Asking for the snapshot then gives
    // zeros, not the rescaled initial weights of an ordinary run with an empty budget.
    q.inner_max_iter = 0;
    q.best_snapshot_weights = true;
    oris_solve(q);
    EXPECT_EQ(e.weights, std::vector<double>(600, 0.0));
}

}  // namespace

namespace {

// (iteration, errRp) of the "ORIS iter %d: errRp=%.3e" check lines.
std::vector<std::pair<int, double>> check_lines(const std::vector<std::string>& lines) {
    std::vector<std::pair<int, double>> out;
    for (const auto& l : lines) {
        int it = 0;
        double e = 0.0;
        // Both numbers must be read for a line to count, which drops the path line and other
        // messages. The errors carry the four digits printed in the log.
        if (std::sscanf(l.c_str(), "ORIS iter %d: errRp=%lf", &it, &e) == 2)
            out.emplace_back(it, e);
    }
    return out;
}

TEST(OrisLevelsRun, SecondLevelContinuesTheIterationCountAfterAnEarlyExit) {
    problem_data d = tlm_test::random_problem(800, {2, 4, 5}, 14);
    std::vector<std::string> lines;
    calib_params p = oris_params();
    p.homotopy_levels = 2;
    // The exponent 0 gives both levels the same share.
    p.homotopy_budget_p = 0.0;  // 200 iterations: 100 per level
    p.inner_max_iter = 200;
    p.pct_tol = 0;  // the last level uses its whole budget
    p.max_weight = INF;
    attach(p, lines, 1);
    calib_result r;
    d.calibrate(&p, &r);
    const auto checks = check_lines(lines);
    // The first level ends at its first check below 1e-5; the second starts
    // right after it and checks at the tens and at its last iteration.
    std::size_t k = 0;
    while (k < checks.size() && !(checks[k].second < 1e-5)) ++k;
    // Fails when no check fell below 1e-5 or none followed it; otherwise the indexing below would
    // leave the vector.
    ASSERT_LT(k + 1, checks.size());
    const int base = checks[k].first;
    // A first level that ended at 100 would have used its whole budget and would prove nothing
    // about an early exit.
    ASSERT_LT(base, 100);
    std::vector<int> second, expected;
    for (std::size_t j = k + 1; j < checks.size(); ++j) second.push_back(checks[j].first);
    // The second level gets its own 100 iterations; what the first left over is not added. With
    // base = 30 it runs from 31 to 130 and checks at 40, 50 and so on up to 130.
    for (int it = base + 1; it <= base + 100; ++it)
        if (it % 10 == 0 || it == base + 100) expected.push_back(it);
    EXPECT_EQ(second, expected);
    EXPECT_EQ(r.iterations, base + 100);
    EXPECT_EQ(r.homotopy_levels_used, 2);
}

TEST(OrisSraaRun, SingleEvaluationBudgetChecksOnceAndProjects) {
    problem_data d = skewed(500, 15);
    calib_params p = oris_params();
    p.accelerate = 1;
    // One evaluation is both the first and the last of the budget, yet it must produce a single
    // check whose error is reported.
    p.inner_max_iter = 1;
    p.min_weight = 0.2;
    p.max_weight = 2.0;
    calib_result r;
    EXPECT_EQ(d.calibrate(&p, &r), CALIB_BUDGET_EXHAUSTED);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.best_iter, 1);
    EXPECT_TRUE(std::isfinite(r.metric_first_check));
    // The projection keeps every cell's mean weight inside the bounds.
    calib_problem q = d.problem();
    cell_table table;
    // The table is rebuilt from the calibrated weights in d, independently of the solver's own.
    ASSERT_EQ(build_cell_table(q.n, q.K, q.group_ids, q.cat_counts, d.weights.data(), &table), 0);
    const std::vector<double> X = cell_masses(table, d.weights.data());
    for (int c = 0; c < table.n_cells; ++c) {
        // The bounds apply to the mass of a cell, that is to max_weight times its number of
        // observations; the factor allows for rounding.
        EXPECT_LE(X[c], 2.0 * table.n_per_cell[c] * (1 + 1e-12));
        EXPECT_GE(X[c], 0.2 * table.n_per_cell[c] * (1 - 1e-12));
    }
    EXPECT_NEAR(sum(d.weights), 500.0, 1e-9);
}

TEST(OrisSraaRun, GreedySchedulerIsDisabledOncePerLevel) {
    problem_data d = skewed(500, 16);
    std::vector<std::string> lines;
    calib_params p = oris_params();
    p.accelerate = 1;
    p.scheduler = 1;
    p.homotopy_levels = 2;
    p.max_weight = INF;
    p.inner_max_iter = 40;
    attach(p, lines, 1);
    calib_result r;
    d.calibrate(&p, &r);
    int disabled = 0, steps = 0;
    for (const auto& l : lines) {
        // Each comparison adds 0 or 1, so the sums count the matching lines.
        disabled += l == "[oris] greedy scheduler disabled under SRAA-m; using round_robin";
        steps += l.rfind("ORIS[sraa] f_evals=", 0) == 0;
    }
    // Counted against the levels really used, as the run may not reach the second.
    EXPECT_EQ(disabled, r.homotopy_levels_used);
    // At least one acceleration line shows that the accelerated iteration ran and the message was
    // not printed for nothing.
    EXPECT_GT(steps, 0);
    // The request for the greedy scheduler leaves no trace in the count, which confirms the switch
    // to round robin.
    EXPECT_EQ(r.greedy_sweeps_taken, 0);
}

}  // namespace
