// Small problems shared by the native tests.
#pragma once

#include <vector>

#include "base/problem.h"
#include "include/tallowmere/tallowmere.h"

namespace tlm_test {

// Owns the arrays of one calibration problem and exposes the pointer tables
// that calibrate_weights takes.
struct problem_data {
    int n = 0;
    std::vector<double> weights;
    std::vector<std::vector<int>> codes;  // K x n
    std::vector<int> cat_counts;
    std::vector<std::vector<double>> targets;  // K x cat_counts[k]

    std::vector<const int*> code_ptrs;
    std::vector<const double*> target_ptrs;

    int K() const { return static_cast<int>(codes.size()); }
    void bind() {
        code_ptrs.clear();
        target_ptrs.clear();
        for (auto& c : codes) code_ptrs.push_back(c.data());
        for (auto& t : targets) target_ptrs.push_back(t.data());
    }
    int calibrate(const tlm::calib_params* params, tlm::calib_result* result) {
        bind();
        return tlm::calibrate_weights(n, K(), weights.data(), code_ptrs.data(), cat_counts.data(),
                                      target_ptrs.data(), params, result);
    }
    tlm::calib_problem problem() {
        bind();
        tlm::calib_problem p;
        p.n = n;
        p.K = K();
        p.weights = weights.data();
        p.group_ids = code_ptrs.data();
        p.cat_counts = cat_counts.data();
        p.targets = target_ptrs.data();
        return p;
    }
};

// The weights brought to total n (in units of the mean weight): what a
// calibration that accepted its input but changed nothing hands back.
std::vector<double> in_mean_units(const std::vector<double>& w);

// True when a and b hold the same doubles bit for bit (two empty ones too).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b);

// n observations, K margins with the given category counts, codes drawn from
// a fixed pseudo-random sequence and uniform-ish targets that need adjustment.
problem_data random_problem(int n, const std::vector<int>& cats, unsigned seed);

}  // namespace tlm_test
