// Metrics of cell masses and the common stopping rule.
#include <gtest/gtest.h>

#include <cmath>

#include "base/metrics.h"

// The stopping test's vocabularies are scoped: their short names stay free
// in tlm (each declaration below would clash with an unscoped enumerator of
// that name), and the ids are the integers the settings take.
namespace tlm {
[[maybe_unused]] constexpr int MAX_ERR = -1, KL = -1, CHI2 = -1, L1_WEIGHT = -1;
[[maybe_unused]] constexpr int THRESHOLD = -1, IMPROVEMENT = -1, PLATEAU = -1;
[[maybe_unused]] constexpr int ANY = -1, ALL = -1;
}  // namespace tlm
static_assert(tlm::metric::max_err == 0 && tlm::metric::mean_err == 1 && tlm::metric::kl == 2 &&
                  tlm::metric::chi2 == 3 && tlm::metric::grake_norm == 4 &&
                  tlm::metric::l1_weight == 5 && tlm::metric::marginal_kl == 6 &&
                  tlm::N_METRICS == 7,
              "metric ids");
static_assert(tlm::rule::threshold == 0 && tlm::rule::improvement == 1 && tlm::rule::plateau == 2,
              "rule ids");
static_assert(tlm::stop_when::any == 0 && tlm::stop_when::all == 1, "stop_when ids");

using namespace tlm;

namespace {

TEST(CellMetrics, OneMarginWorkedExample) {
    // Two cells, one per category, shares 0.4 and 0.6 against 0.5 / 0.5.
    cell_table t;
    t.n_cells = 2;
    t.cell_codes = make_cell_codes({{0, 1}});
    const int cats[] = {2};
    const double tg[] = {0.5, 0.5};
    const double* targets[] = {tg};
    calib_problem p;
    p.K = 1;
    p.cat_counts = cats;
    p.targets = targets;
    const double X[] = {4.0, 6.0};
    const metric_record m = cell_metrics(p, t, X, 10.0);
    EXPECT_NEAR(m[metric::max_err], 0.1, 1e-15);
    EXPECT_NEAR(m[metric::mean_err], 0.1, 1e-15);
    const double kl = 0.5 * std::log(0.5 / 0.4) + 0.5 * std::log(0.5 / 0.6);
    EXPECT_NEAR(m[metric::kl], kl, 1e-9);
    EXPECT_NEAR(m[metric::marginal_kl], kl, 1e-9);
    EXPECT_NEAR(m[metric::chi2], 1.0 / 5 + 1.0 / 5, 1e-12);
    EXPECT_NEAR(m[metric::grake_norm], 1.0 / 6.0, 1e-12);
    EXPECT_EQ(m[metric::l1_weight], 0.0);
}

TEST(CellMetrics, MissingAndEmptyCategoriesAndMeanOverMargins) {
    // Margin 0: cell 1 is missing, so the margin's shares are among cell 0
    // alone (7 of 7); category 1 is empty with target 0.
    // Margin 1: shares 0.7 / 0.3 against 0.5 / 0.5.
    cell_table t;
    t.n_cells = 2;
    t.cell_codes = make_cell_codes({{0, 2}, {0, 1}});
    const int cats[] = {2, 2};
    const double t0[] = {1.0, 0.0};
    const double t1[] = {0.5, 0.5};
    const double* targets[] = {t0, t1};
    calib_problem p;
    p.K = 2;
    p.cat_counts = cats;
    p.targets = targets;
    const double X[] = {7.0, 3.0};
    const metric_record m = cell_metrics(p, t, X, 10.0);
    EXPECT_NEAR(m[metric::max_err], 0.2, 1e-15);  // margin 1; margin 0 is met among its valid cells
    EXPECT_NEAR(m[metric::mean_err], (0.0 + 0.2) / 2, 1e-15);  // per-margin maxima averaged
    const double kl1 = 0.5 * std::log((0.5 + 1e-10) / (0.7 + 1e-10)) +
                       0.5 * std::log((0.5 + 1e-10) / (0.3 + 1e-10));
    EXPECT_NEAR(m[metric::kl], kl1, 1e-14);
    EXPECT_NEAR(m[metric::marginal_kl], kl1, 1e-14);
    EXPECT_NEAR(m[metric::chi2], 0.8 + 0.8, 1e-12);  // margin 0 expects 7 x 1.0 = 7 and has it
    EXPECT_NEAR(m[metric::grake_norm], 2.0 / 6.0, 1e-12);
}

TEST(CellMetrics, SharesAmongValidCellsOfEachMargin) {
    // Margin 0 has 2 of its 10 units missing: shares 3/8 and 5/8 against
    // 0.375 / 0.625 are met exactly. Margin 1 is complete.
    cell_table t;
    t.n_cells = 3;
    t.cell_codes = make_cell_codes({{0, 1, 2}, {0, 1, 1}});
    const int cats[] = {2, 2};
    const double t0[] = {0.375, 0.625};
    const double t1[] = {0.3, 0.7};
    const double* targets[] = {t0, t1};
    calib_problem p;
    p.K = 2;
    p.cat_counts = cats;
    p.targets = targets;
    const double X[] = {3.0, 5.0, 2.0};
    const metric_record m = cell_metrics(p, t, X, 10.0);
    EXPECT_NEAR(m[metric::max_err], 0.0, 1e-15);
    EXPECT_NEAR(m[metric::chi2], 0.0, 1e-15);
    EXPECT_NEAR(m[metric::grake_norm], 0.0, 1e-15);

    // The observation form agrees: the same masses as observation weights.
    const int g0[] = {0, 1, -1};
    const int g1[] = {0, 1, 1};
    const int* ids[] = {g0, g1};
    p.n = 3;
    p.group_ids = ids;
    const metric_record w = weight_metrics(p, X);
    for (int id = 0; id < N_METRICS; ++id) EXPECT_NEAR(w[id], m[id], 1e-15) << id;
}

TEST(CellMetrics, NanShareIsAnError) {
    // A NaN mass makes every error NaN instead of leaving the maximum at 0.
    cell_table t;
    t.n_cells = 2;
    t.cell_codes = make_cell_codes({{0, 1}});
    const int cats[] = {2};
    const double tg[] = {0.5, 0.5};
    const double* targets[] = {tg};
    calib_problem p;
    p.K = 1;
    p.cat_counts = cats;
    p.targets = targets;
    const double X[] = {std::nan(""), 1.0};
    const metric_record m = cell_metrics(p, t, X, 1.0);
    EXPECT_TRUE(std::isnan(m[metric::max_err]));
    EXPECT_TRUE(std::isnan(m[metric::mean_err]));
    EXPECT_TRUE(std::isnan(m[metric::grake_norm]));
    double prev = INF;
    stopping_settings s;
    s.pct_tol = 0;
    EXPECT_FALSE(stopping_rule_met(m[metric::max_err], &prev, s));
}

struct rule_case {
    const char* name;
    int rule, stop_when;
    double pct, absolute;
    double prev, v;
    bool converged;
};

class StoppingRule : public ::testing::TestWithParam<rule_case> {};

TEST_P(StoppingRule, Decision) {
    const auto& c = GetParam();
    stopping_settings s;
    s.rule = c.rule;
    s.stop_when = c.stop_when;
    s.pct_tol = c.pct;
    s.absolute_tol = c.absolute;
    double prev = c.prev;
    EXPECT_EQ(stopping_rule_met(c.v, &prev, s), c.converged);
    EXPECT_EQ(prev, c.pct > 0 && std::isfinite(c.v) ? c.v : c.prev);
}

const rule_case rule_cases[] = {
    {"improvement_first_check", rule::improvement, stop_when::any, 1e-3, 0, INF, 0.5, false},
    {"improvement_first_check_tiny", rule::improvement, stop_when::any, 1e-3, 0, INF, 1e-16, true},
    {"improvement_small_change", rule::improvement, stop_when::any, 1e-3, 0, 1.0, 0.9995, true},
    {"improvement_one_percent", rule::improvement, stop_when::any, 1e-3, 0, 1.0, 0.99, false},
    {"plateau_small_drop", rule::plateau, stop_when::any, 1e-3, 0, 1.0, 0.9995, true},
    {"plateau_growth", rule::plateau, stop_when::any, 1e-3, 0, 1.0, 1.05, true},
    {"plateau_real_drop", rule::plateau, stop_when::any, 1e-3, 0, 1.0, 0.95, false},
    {"threshold_uses_pct_tol", rule::threshold, stop_when::any, 1e-3, 0, INF, 9e-4, true},
    {"all_needs_both", rule::improvement, stop_when::all, 1e-3, 0.01, 5e-3 / 0.98, 5e-3, false},
    {"any_takes_either", rule::improvement, stop_when::any, 1e-3, 0.01, 5e-3 / 0.98, 5e-3, true},
    {"tol_abs_passes", rule::improvement, stop_when::any, 0, 0, INF, 5e-7, true},
    {"tol_abs_fails", rule::improvement, stop_when::any, 0, 0, INF, 2e-6, false},
    {"absolute_only", rule::improvement, stop_when::any, -1, 0.01, INF, 5e-3, true},
    {"nan_never_moves_prev", rule::improvement, stop_when::any, 1e-3, 0, 1.0, std::nan(""), false},
};

INSTANTIATE_TEST_SUITE_P(Metrics, StoppingRule, ::testing::ValuesIn(rule_cases),
                         [](const ::testing::TestParamInfo<rule_case>& i) {
                             return std::string(i.param.name);
                         });

TEST(StoppingRule, ReportedTolerance) {
    stopping_settings s;
    s.tol_abs = 1e-6;
    s.pct_tol = -1;
    s.absolute_tol = 0.01;
    EXPECT_EQ(reported_tolerance(s), 1e-6);  // only A decided, yet tol_abs is reported
    s.pct_tol = 0;
    EXPECT_EQ(reported_tolerance(s), 0.01);
    s.pct_tol = 0.002;
    EXPECT_EQ(reported_tolerance(s), 0.002);
}

}  // namespace
