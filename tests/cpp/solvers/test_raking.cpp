// raking (algorithm 3) through calibrate_weights, and raking_solve on its
// own where the entry's final check would hide what the solver claimed.
// Unbounded runs are held to the Kullback-Leibler point, checked two ways in
// the test: against cyclic exact projections written here, and by its
// optimality conditions (valid shares on target, log(w_i / d_i) one term per
// margin category, the missing code's term the targets' weighted mean of the
// others). Bounds that bind give weights inside them or an honest status;
// a problem with no calibrated point never ends with status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"
#include "solvers/solvers.h"
#include "tests/cpp/fixtures.h"

namespace {

using tlm_test::problem_data;

constexpr int RAKING = 3;  // the raking method's id

// ---------------------------------------------------------------- surveys

// A survey drawn from a fixed sequence: margin 0 uniform, each later margin
// copying margin 0's code (modulo its size) for about half the respondents,
// so that the margins interact and IPF needs many sweeps; a share `missing[k]`
// of the codes of margin k set to -1; log-uniform initial weights of spread
// `skew`; targets away from the sample shares.
struct survey_shape {
    int n;
    std::vector<int> cats;
    std::vector<double> missing;  // per margin
    double skew;
    unsigned seed;
};

struct sequence {
    std::uint32_t state;
    double next() {  // uniform in (0, 1), the same on every platform
        state = state * 1664525u + 1013904223u;
        return (static_cast<double>(state >> 8) + 0.5) / 16777216.0;
    }
};

problem_data make_survey(const survey_shape& s) {
    sequence u{s.seed};
    problem_data d;
    d.n = s.n;
    d.cat_counts = s.cats;
    const std::size_t N = static_cast<std::size_t>(s.n);
    for (std::size_t i = 0; i < N; ++i) d.weights.push_back(std::exp(s.skew * (2 * u.next() - 1)));
    for (std::size_t k = 0; k < s.cats.size(); ++k) {
        const int C = s.cats[k];
        std::vector<int> c(N);
        for (std::size_t i = 0; i < N; ++i) {
            const int own = std::min(C - 1, static_cast<int>(u.next() * C));
            c[i] = (k > 0 && u.next() < 0.5) ? d.codes[0][i] % C : own;
        }
        d.codes.push_back(c);
    }
    // Missing codes after the copies, so margin 0's -1 does not spread.
    for (std::size_t k = 0; k < s.cats.size(); ++k)
        for (std::size_t i = 0; i < N; ++i)
            if (u.next() < s.missing[k]) d.codes[k][i] = -1;
    for (const int C : s.cats) {
        std::vector<double> t(static_cast<std::size_t>(C));
        double sum = 0.0;
        for (int j = 0; j < C; ++j) sum += (t[static_cast<std::size_t>(j)] = 1.0 + 0.6 * j);
        for (double& v : t) v /= sum;
        d.targets.push_back(t);
    }
    return d;
}

// ---------------------------------------------------------------- checks

// The largest |share - target| over every margin and category, a margin's
// shares taken among the respondents with a valid code in it.
double valid_share_error(const problem_data& d, const std::vector<double>& w) {
    double worst = 0.0;
    for (int k = 0; k < d.K(); ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        std::vector<double> T(static_cast<std::size_t>(d.cat_counts[kk]), 0.0);
        double V = 0.0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            const int j = d.codes[kk][i];
            if (j < 0) continue;
            T[static_cast<std::size_t>(j)] += w[i];
            V += w[i];
        }
        for (std::size_t j = 0; j < T.size(); ++j)
            worst = std::max(worst, std::fabs(T[j] / V - d.targets[kk][j]));
    }
    return worst;
}

double total(const std::vector<double>& w) {
    double s = 0.0;
    for (const double v : w) s += v;
    return s;
}

// The Kullback-Leibler point of the margins from weights d solves
//   log(w_i / d_i) = mu + sum_k sum_j lambda_kj (1[code_ik = j] - t_kj 1[code_ik valid]),
// the gradient of the divergence in the span of the constraint rows. The
// rows of a margin sum to zero over its categories, so its last one is left
// out. Returns the largest residual of the least-squares fit of log(w / d)
// on those columns (modified Gram-Schmidt, twice): zero, up to rounding,
// exactly when w has that form.
double kl_form_residual(const problem_data& d, const std::vector<double>& initial,
                        const std::vector<double>& w) {
    const std::size_t N = w.size();
    std::vector<std::vector<double>> columns;
    columns.emplace_back(N, 1.0);
    for (int k = 0; k < d.K(); ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        for (int j = 0; j + 1 < d.cat_counts[kk]; ++j) {
            std::vector<double> a(N, 0.0);
            for (std::size_t i = 0; i < N; ++i) {
                const int code = d.codes[kk][i];
                const double t = d.targets[kk][static_cast<std::size_t>(j)];
                if (code >= 0) a[i] = (code == j ? 1.0 : 0.0) - t;
            }
            columns.push_back(a);
        }
    }
    auto dot = [N](const std::vector<double>& a, const std::vector<double>& b) {
        double s = 0.0;
        for (std::size_t i = 0; i < N; ++i) s += a[i] * b[i];
        return s;
    };
    auto project_out = [&](std::vector<double>& v, const std::vector<std::vector<double>>& basis) {
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& q : basis) {
                const double c = dot(q, v);
                for (std::size_t i = 0; i < N; ++i) v[i] -= c * q[i];
            }
    };
    std::vector<std::vector<double>> basis;
    for (auto& a : columns) {
        const double before = std::sqrt(dot(a, a));
        project_out(a, basis);
        const double after = std::sqrt(dot(a, a));
        if (after <= 1e-10 * before) continue;  // dependent on the columns before it
        for (double& v : a) v /= after;
        basis.push_back(a);
    }
    std::vector<double> y(N);
    for (std::size_t i = 0; i < N; ++i) y[i] = std::log(w[i] / initial[i]);
    project_out(y, basis);
    double worst = 0.0;
    for (const double r : y) worst = std::max(worst, std::fabs(r));
    return worst;
}

// The Kullback-Leibler point by cyclic exact projections onto one margin at
// a time, total n. With category totals T_j, missing mass M and targets t_j
// (all positive), the projection scales category j by t_j V / T_j and the
// missing respondents by a, with kappa = prod_j (T_j / t_j)^t_j,
// a = n / (kappa + M) and V = n kappa / (kappa + M); without missing codes
// that is the plain IPF step brought to total n.
std::vector<double> kl_point_by_projections(const problem_data& d) {
    std::vector<double> w = tlm_test::in_mean_units(d.weights);
    const double n = static_cast<double>(d.n);
    for (int sweep = 0; sweep < 200000 && valid_share_error(d, w) > 1e-14; ++sweep) {
        for (int k = 0; k < d.K(); ++k) {
            const std::size_t kk = static_cast<std::size_t>(k);
            const std::vector<int>& code = d.codes[kk];
            const std::vector<double>& t = d.targets[kk];
            std::vector<double> T(t.size(), 0.0);
            double M = 0.0;
            for (std::size_t i = 0; i < w.size(); ++i)
                (code[i] < 0 ? M : T[static_cast<std::size_t>(code[i])]) += w[i];
            double log_kappa = 0.0;
            for (std::size_t j = 0; j < t.size(); ++j) log_kappa += t[j] * std::log(T[j] / t[j]);
            const double kappa = std::exp(log_kappa);
            const double a_missing = n / (kappa + M);
            const double V = n * kappa / (kappa + M);
            std::vector<double> factor(t.size());
            for (std::size_t j = 0; j < t.size(); ++j) factor[j] = t[j] * V / T[j];
            for (std::size_t i = 0; i < w.size(); ++i)
                w[i] *= code[i] < 0 ? a_missing : factor[static_cast<std::size_t>(code[i])];
        }
    }
    return w;
}

tlm::calib_params tight(double min_weight, double max_weight) {
    tlm::calib_params p;
    p.algorithm = RAKING;
    p.min_weight = min_weight;
    p.max_weight = max_weight;
    p.pct_tol = 0.0;
    p.absolute_tol = 1e-12;
    p.tol_abs = 1e-12;
    p.inner_max_iter = 20000;
    return p;
}

// ---------------------------------------------------------------- unbounded

struct unbounded_case {
    const char* name;
    survey_shape shape;
    int scheduler;   // 1: greedy margin order
    int accelerate;  // 1: SRAA-m
};

const std::vector<unbounded_case> unbounded_cases = {
    {"two margins", {400, {2, 3}, {0, 0}, 1.0, 11}, 0, 0},
    {"three margins", {2000, {3, 4, 5}, {0, 0, 0}, 1.5, 12}, 0, 0},
    {"three margins, greedy order", {2000, {3, 4, 5}, {0, 0, 0}, 1.5, 12}, 1, 0},
    {"three margins, SRAA-m", {2000, {3, 4, 5}, {0, 0, 0}, 1.5, 12}, 0, 1},
    {"missing in two of three margins", {1500, {3, 2, 4}, {0, 0.05, 0.15}, 1.2, 13}, 0, 0},
    {"missing in every margin", {1500, {2, 3, 3}, {0.1, 0.2, 0.05}, 1.2, 14}, 0, 0},
    {"missing in every margin, SRAA-m", {1500, {2, 3, 3}, {0.1, 0.2, 0.05}, 1.2, 14}, 0, 1},
};

TEST(Raking, UnboundedRunsEndAtTheKullbackLeiblerPoint) {
    for (const unbounded_case& c : unbounded_cases) {
        SCOPED_TRACE(c.name);
        problem_data d = make_survey(c.shape);
        const std::vector<double> initial = d.weights;
        const std::vector<double> expected = kl_point_by_projections(d);
        ASSERT_LT(valid_share_error(d, expected), 1e-13);
        // The reference has the optimality form too, and the initial weights
        // are far from the targets, so that a run that stopped early is caught.
        ASSERT_LT(kl_form_residual(d, initial, expected), 1e-9);
        ASSERT_GT(valid_share_error(d, tlm_test::in_mean_units(initial)), 0.05);

        tlm::calib_params params = tight(0.0, tlm::INF);
        params.scheduler = c.scheduler;
        params.accelerate = c.accelerate;
        tlm::calib_result result;
        ASSERT_EQ(d.calibrate(&params, &result), tlm::CALIB_CONVERGED) << result.message;
        EXPECT_EQ(result.algorithm_used, RAKING);

        EXPECT_NEAR(total(d.weights), d.n, 1e-9 * d.n);
        const double error = valid_share_error(d, d.weights);
        EXPECT_LT(error, 1e-11);
        EXPECT_NEAR(result.max_error, error, 1e-13);
        EXPECT_LT(kl_form_residual(d, initial, d.weights), 1e-9);
        double worst = 0.0;
        for (std::size_t i = 0; i < expected.size(); ++i)
            worst = std::max(worst, std::fabs(d.weights[i] / expected[i] - 1.0));
        EXPECT_LT(worst, 1e-8);
    }
}

// A respondent missing in one margin still counts in the others: among
// respondents who share their codes in the other margins, the factor of one
// missing in margin k is the targets' weighted geometric mean of the
// factors of those in each category of k, not the factor of any category.
TEST(Raking, AMissingCodeLeavesTheRespondentOutOfThatMarginOnly) {
    problem_data d;
    d.n = 8;
    d.cat_counts = {2, 2};
    // Margin 0 complete; in margin 1 respondents 6 and 7 are missing.
    d.codes = {{0, 0, 1, 1, 0, 0, 1, 1}, {0, 1, 0, 1, 0, 1, -1, -1}};
    d.weights = {1.0, 2.0, 1.5, 0.5, 1.0, 1.0, 2.5, 1.0};
    d.targets = {{0.3, 0.7}, {0.6, 0.4}};
    const std::vector<double> initial = d.weights;
    tlm::calib_params params = tight(0.0, tlm::INF);
    tlm::calib_result result;
    ASSERT_EQ(d.calibrate(&params, &result), tlm::CALIB_CONVERGED) << result.message;
    EXPECT_LT(valid_share_error(d, d.weights), 1e-11);
    std::vector<double> f(8);
    for (std::size_t i = 0; i < 8; ++i) f[i] = d.weights[i] / initial[i];
    // Respondents with the same codes share one factor.
    EXPECT_NEAR(f[0] / f[4], 1.0, 1e-10);
    EXPECT_NEAR(f[1] / f[5], 1.0, 1e-10);
    EXPECT_NEAR(f[6] / f[7], 1.0, 1e-10);
    // Respondents 6 and 7 take margin 0's category 1 term and, for margin 1,
    // 0.6 log f(category 0) + 0.4 log f(category 1) relative to the others of
    // category 1 in margin 0 (respondents 2 and 3).
    const double mean_log = 0.6 * std::log(f[2]) + 0.4 * std::log(f[3]);
    EXPECT_NEAR(std::log(f[6]), mean_log, 1e-9);
    // In margin 1 the valid shares are on target and the missing
    // respondents are not counted in its total.
    const double V1 = total(d.weights) - d.weights[6] - d.weights[7];
    EXPECT_NEAR((d.weights[0] + d.weights[2] + d.weights[4]) / V1, 0.6, 1e-11);
    EXPECT_NEAR((d.weights[0] + d.weights[1] + d.weights[4] + d.weights[5]) / total(d.weights), 0.3,
                1e-11);
    const std::vector<double> expected = kl_point_by_projections(d);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(d.weights[i] / expected[i], 1.0, 1e-9) << i;
}

// ---------------------------------------------------------------- bounded

// Feasible by construction: a witness w* inside [lo, hi] (mean units) gives
// the targets, its valid shares; the initial weights scatter around it, so
// that the unbounded Kullback-Leibler point leaves the bounds.
struct bounded_case {
    const char* name;
    survey_shape shape;
    double scatter;    // log-spread of the initial weights around the witness
    double lo, hi;     // bounds, in units of the mean weight
    int bounds_mode;   // 0 counts weights outside, 1 and 2 enforce the bounds
};

const std::vector<bounded_case> bounded_cases = {
    {"max_weight binds, clamped", {1500, {3, 4}, {0, 0}, 0.5, 21}, 1.2, 0.0, 1.8, 1},
    {"max_weight binds, mode 2", {1500, {3, 4}, {0, 0}, 0.5, 21}, 1.2, 0.0, 1.8, 2},
    {"both bounds bind, clamped", {2000, {2, 3, 4}, {0, 0, 0}, 0.4, 22}, 1.0, 0.45, 1.7, 1},
    {"both bind, missing codes", {2000, {2, 3, 4}, {0, 0.1, 0.05}, 0.4, 23}, 1.0, 0.45, 1.7, 1},
    {"max_weight binds, only counted", {1500, {3, 4}, {0, 0}, 0.5, 24}, 1.2, 0.0, 1.8, 0},
};

problem_data witness_survey(const bounded_case& c, std::vector<double>* witness) {
    problem_data d = make_survey(c.shape);
    // The witness: the drawn weights, inside [0.6, 1.6] of their mean.
    std::vector<double> w = tlm_test::in_mean_units(d.weights);
    for (double& v : w) v = std::min(1.6, std::max(0.6, v));
    w = tlm_test::in_mean_units(w);
    for (int k = 0; k < d.K(); ++k) {
        const std::size_t kk = static_cast<std::size_t>(k);
        std::vector<double>& t = d.targets[kk];
        std::fill(t.begin(), t.end(), 0.0);
        double V = 0.0;
        for (std::size_t i = 0; i < w.size(); ++i)
            if (d.codes[kk][i] >= 0) {
                t[static_cast<std::size_t>(d.codes[kk][i])] += w[i];
                V += w[i];
            }
        for (double& v : t) v /= V;
    }
    sequence u{c.shape.seed * 7u + 1u};
    for (std::size_t i = 0; i < w.size(); ++i)
        d.weights[i] = w[i] * std::exp(c.scatter * (2 * u.next() - 1));
    *witness = w;
    return d;
}

// What a run claims, held to the weights it returned: status 0 only with
// the targets met and, bounds enforced, every weight inside them; any other
// status only when one of the two fails. The count of weights outside is
// theirs.
void expect_honest(const bounded_case& c, const problem_data& d, int status, double max_error,
                   int n_bounds_violated) {
    EXPECT_NEAR(total(d.weights), d.n, 1e-9 * d.n);
    const double error = valid_share_error(d, d.weights);
    EXPECT_NEAR(max_error, error, 1e-12 + 1e-6 * error);
    int outside = 0, clearly_outside = 0;
    for (const double w : d.weights) {
        outside += (w < c.lo * (1 - 1e-9) || w > c.hi * (1 + 1e-9)) ? 1 : 0;
        clearly_outside += (w < c.lo * (1 - 1e-6) || w > c.hi * (1 + 1e-6)) ? 1 : 0;
    }
    EXPECT_GE(n_bounds_violated, clearly_outside);
    EXPECT_LE(n_bounds_violated, outside);
    const bool bounds_kept = c.bounds_mode == 0 || outside == 0;
    if (status == tlm::CALIB_CONVERGED) {
        EXPECT_LE(error, 1e-9);
        EXPECT_TRUE(bounds_kept) << outside << " weights outside";
    } else {
        EXPECT_TRUE(error > 1e-9 || !bounds_kept) << "status " << status << ", error " << error;
    }
}

TEST(Raking, BoundsThatBindGiveWeightsInsideThemOrAnHonestStatus) {
    for (const bounded_case& c : bounded_cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> witness;
        const problem_data start = witness_survey(c, &witness);
        ASSERT_GE(*std::min_element(witness.begin(), witness.end()), c.lo);
        ASSERT_LE(*std::max_element(witness.begin(), witness.end()), c.hi);
        ASSERT_LT(valid_share_error(start, witness), 1e-14);
        const std::vector<double> free_point = kl_point_by_projections(start);
        ASSERT_GT(*std::max_element(free_point.begin(), free_point.end()), c.hi);
        if (c.lo > 0) {
            ASSERT_LT(*std::min_element(free_point.begin(), free_point.end()), c.lo);
        }
        {
            problem_data d = start;
            tlm::calib_params params = tight(c.lo, c.hi);
            params.absolute_tol = 1e-9;
            params.tol_abs = 1e-9;
            params.bounds_mode = c.bounds_mode;
            tlm::calib_result result;
            const int status = d.calibrate(&params, &result);
            // The witness shows a calibrated point inside the bounds: neither
            // infeasible nor invalid.
            EXPECT_TRUE(status == tlm::CALIB_CONVERGED || status == tlm::CALIB_NOCONV ||
                        status == tlm::CALIB_BUDGET_EXHAUSTED || status == tlm::CALIB_STALLED)
                << status << " " << result.message;
            EXPECT_EQ(result.status, status);
            expect_honest(c, d, status, result.max_error, result.n_bounds_violated);
            // Counted, not clamped: the weights may stay outside.
            if (c.bounds_mode == 0) {
                EXPECT_EQ(result.n_bounds_clamped, 0);
            }
        }
        {
            // The solver's own claim, before the entry's final check.
            problem_data d = start;
            tlm::calib_problem p = d.problem();
            p.min_weight = c.lo;
            p.max_weight = c.hi;
            p.bounds_mode = c.bounds_mode;
            p.pct_tol = 0.0;
            p.absolute_tol = 1e-9;
            p.tol_abs = 1e-9;
            p.inner_max_iter = 20000;
            const tlm::solver_outcome out = tlm::raking_solve(p);
            expect_honest(c, d, out.status, out.max_error, out.n_bounds_violated);
        }
    }
}

// ---------------------------------------------------------------- infeasible

// Problems with no calibrated point: bounds the targets cannot reach, and
// margins that contradict each other with no bounds at all.
struct infeasible_case {
    const char* name;
    double lo, hi;
    int bounds_mode;
    void (*make)(problem_data&);
};

// Margin 0: category 0 holds 10 % of the respondents.
void small_category(problem_data& d) {
    for (int i = 0; i < d.n; ++i) d.codes[0][static_cast<std::size_t>(i)] = (i % 10 == 0) ? 0 : 1;
}

const std::vector<infeasible_case> infeasible_cases = {
    // 10 % of the respondents to carry half the weight: mean weight 5 > 1.5.
    {"max_weight below what a target needs", 0.0, 1.5, 1,
     [](problem_data& d) {
         small_category(d);
         d.targets[0] = {0.5, 0.5};
     }},
    {"max_weight below what a target needs, only counted", 0.0, 1.5, 0,
     [](problem_data& d) {
         small_category(d);
         d.targets[0] = {0.5, 0.5};
     }},
    // 90 % of the respondents to carry 20 % of the weight: mean weight 0.22 < 0.8.
    {"min_weight above what a target allows", 0.8, 5.0, 1,
     [](problem_data& d) {
         small_category(d);
         d.targets[0] = {0.8, 0.2};
     }},
    // Margin 1 repeats margin 0 with other targets.
    {"two margins with the same codes, other targets", 0.0, tlm::INF, 0,
     [](problem_data& d) {
         d.codes[1] = d.codes[0];
         d.targets[0] = {0.3, 0.7};
         d.targets[1] = {0.6, 0.4};
     }},
    // Margin 0's category 0 lies inside margin 1's category 0, yet its target is larger.
    {"a nested category with the larger target", 0.0, tlm::INF, 0,
     [](problem_data& d) {
         for (std::size_t i = 0; i < d.codes[0].size(); ++i)
             if (d.codes[0][i] == 0) d.codes[1][i] = 0;
         d.targets[0] = {0.5, 0.5};
         d.targets[1] = {0.2, 0.8};
     }},
};

problem_data infeasible_survey(const infeasible_case& c) {
    problem_data d = make_survey({600, {2, 2}, {0, 0}, 0.5, 31});
    c.make(d);
    return d;
}

TEST(Raking, AProblemWithNoCalibratedPointNeverEndsConverged) {
    for (const infeasible_case& c : infeasible_cases) {
        SCOPED_TRACE(c.name);
        {
            problem_data d = infeasible_survey(c);
            tlm::calib_params params = tight(c.lo, c.hi);
            params.absolute_tol = 1e-9;
            params.tol_abs = 1e-9;
            params.inner_max_iter = 3000;
            params.bounds_mode = c.bounds_mode;
            tlm::calib_result result;
            const int status = d.calibrate(&params, &result);
            EXPECT_NE(status, tlm::CALIB_CONVERGED) << result.message;
            EXPECT_NE(status, tlm::CALIB_INVALID) << result.message;
            EXPECT_EQ(result.status, status);
            for (const double w : d.weights) ASSERT_TRUE(std::isfinite(w));
            if (status != tlm::CALIB_INFEASIBLE) {
                // Weights came back: the error reported is theirs.
                const double error = valid_share_error(d, d.weights);
                EXPECT_GT(error, 1e-3);
                EXPECT_NEAR(result.max_error, error, 1e-12 + 1e-6 * error);
            }
        }
        {
            // The solver itself, before the entry's final check.
            problem_data d = infeasible_survey(c);
            tlm::calib_problem p = d.problem();
            p.min_weight = c.lo;
            p.max_weight = c.hi;
            p.bounds_mode = c.bounds_mode;
            p.pct_tol = 0.0;
            p.absolute_tol = 1e-9;
            p.tol_abs = 1e-9;
            p.inner_max_iter = 3000;
            const tlm::solver_outcome out = tlm::raking_solve(p);
            EXPECT_NE(out.status, tlm::CALIB_CONVERGED) << out.message;
            for (const double w : d.weights) ASSERT_TRUE(std::isfinite(w));
        }
    }
}

}  // namespace
