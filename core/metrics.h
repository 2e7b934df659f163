// Margin shares, the seven metrics and the common stopping-rule predicate.
#pragma once

#include <array>
#include <vector>

#include "core/cell_table.h"
#include "core/tallowmere.h"

namespace tlm {

// Indexed by metric_id.
using metric_record = std::array<double, N_METRICS>;

// Category totals of every margin, laid out margin after margin
// (category j of margin k at offset_k + j, offsets from margin_offsets).
std::vector<int> margin_offsets(int K, const int* cat_counts);
void margin_totals(const calib_problem& problem, const cell_table& table, const double* X,
                   const std::vector<int>& offsets, std::vector<double>& totals);

// The metric record of category totals over total mass W (W > 0).
metric_record metrics_from_totals(const calib_problem& problem, const std::vector<int>& offsets,
                                  const std::vector<double>& totals, double W);

// Largest |total / W - target| over all margins and categories (errRp).
double max_share_error(const calib_problem& problem, const std::vector<int>& offsets,
                       const std::vector<double>& totals, double W);

// Metrics of cell masses X (total W > 0). Entry L1_WEIGHT is left 0.
metric_record cell_metrics(const calib_problem& problem, const cell_table& table, const double* X,
                           double W);

struct stopping_settings {
    double tol_abs = 1e-6;
    double pct_tol = 0.001;
    double absolute_tol = 0.0;
    int rule = IMPROVEMENT;
    int stop_when = ANY;
};

stopping_settings stopping_settings_of(const calib_problem& problem);

// Common stopping decision for the watched value v. prev is the value at the
// previous check (+infinity at first) and is updated in place.
bool stopping_rule_met(double v, double* prev, const stopping_settings& s);

// Rule test R alone (THRESHOLD, IMPROVEMENT, PLATEAU) against prev.
bool rule_test_passes(double v, double prev, int rule, double pct_tol);

// Tolerance reported in convergence_tol: absolute_tol when it alone is set,
// else pct_tol when positive, else tol_abs.
double reported_tolerance(const stopping_settings& s);

}  // namespace tlm
