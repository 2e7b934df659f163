// Margin shares, the seven metrics and the common stopping-rule predicate.
//
// A margin's shares are taken among the observations with a valid code in
// that margin: share[k][j] = T[k][j] / V[k], with V[k] the total mass of the
// observations (cells) whose code in margin k is valid. An observation with a
// missing code in margin k takes no part in margin k. When margin k has no
// missing mass, V[k] is the total W itself.
#pragma once

#include <array>
#include <vector>

#include "base/cell_table.h"
#include "base/problem.h"

namespace tlm {

// Indexed by metric_id.
using metric_record = std::array<double, N_METRICS>;

// Category totals of every margin, laid out margin after margin (category j
// of margin k at offset_k + j, offsets from margin_offsets), followed by one
// entry per margin holding the mass with a missing code in that margin (at
// offsets.back() + k). A totals vector without those K trailing entries is
// read as having no missing mass.
std::vector<int> margin_offsets(int K, const int* cat_counts);
void margin_totals(const calib_problem& problem, const cell_table& table, const double* X,
                   const std::vector<int>& offsets, std::vector<double>& totals);
// The same totals in split partial sums (base/cell_kernels.h): equal to
// margin_totals up to rounding, faster where consecutive cells share a
// category. For large tables.
void margin_totals_split(const calib_problem& problem, const cell_table& table, const double* X,
                         const std::vector<int>& offsets, std::vector<double>& totals);

// Sum of the observation weights, in the order weight_totals sums them.
double weight_total(const double* w, int n);

// The same totals summed over observation weights w and the group codes.
void weight_totals(const calib_problem& problem, const double* w, const std::vector<int>& offsets,
                   std::vector<double>& totals);

// Mass of the observations valid in margin k: W when the margin has no
// missing mass, else the sum of its category totals.
double valid_total(const calib_problem& problem, const std::vector<int>& offsets,
                   const std::vector<double>& totals, int k, double W);

// Raises m to e; a NaN e makes m NaN for good, so a NaN error is never lost.
inline void raise_max(double& m, double e) {
    if (e > m || e != e) m = e;
}

// The metric record of category totals, W being the total mass (W > 0).
metric_record metrics_from_totals(const calib_problem& problem, const std::vector<int>& offsets,
                                  const std::vector<double>& totals, double W);

// Largest |T[k][j] / V[k] - target| over all margins and categories (errRp);
// NaN when any share is NaN.
double max_share_error(const calib_problem& problem, const std::vector<int>& offsets,
                       const std::vector<double>& totals, double W);

// Metrics of cell masses X (total W > 0). Entry metric::l1_weight is left 0. With
// split, the category totals are margin_totals_split's.
metric_record cell_metrics(const calib_problem& problem, const cell_table& table, const double* X,
                           double W, bool split = false);

// Metrics of observation weights w, over their own total. Entry metric::l1_weight is
// left 0. One pass over the observations and their codes.
metric_record weight_metrics(const calib_problem& problem, const double* w);
// The same with their total W (weight_total) already summed.
metric_record weight_metrics(const calib_problem& problem, const double* w, double W);

struct stopping_settings {
    double tol_abs = 1e-6;      // threshold when pct_tol and absolute_tol are both off
    double pct_tol = 0.001;     // rule tolerance; <= 0 switches the rule test off
    double absolute_tol = 0.0;  // absolute threshold; <= 0 switches it off
    int rule = rule::improvement;    // a rule::id
    int stop_when = stop_when::any;  // a stop_when::id: any or all of the absolute and rule tests
};

stopping_settings stopping_settings_of(const calib_problem& problem);

// Common stopping decision for the watched value v. prev is the value at the
// previous check (+infinity at first) and is updated in place.
bool stopping_rule_met(double v, double* prev, const stopping_settings& s);

// The value below which stopping_rule_met accepts without a previous check
// (prev +infinity: the absolute test, rule::threshold and the floor of
// rule::improvement), or 0 where only a comparison with one can accept. A
// solver that knows its watched value between its checks may stop there on
// that value alone.
double value_only_threshold(const stopping_settings& s);

// Rule test R alone (rule::threshold, rule::improvement, rule::plateau) against prev.
bool rule_test_passes(double v, double prev, int rule, double pct_tol);

// Tolerance reported in convergence_tol: absolute_tol when it alone is set,
// else pct_tol when positive, else tol_abs.
double reported_tolerance(const stopping_settings& s);

}  // namespace tlm
