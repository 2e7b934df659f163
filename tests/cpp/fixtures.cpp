// The C++ tests' shared problems: weights in units of their mean, random
// problems with given category counts, and bitwise comparison of weights.
#include "tests/cpp/fixtures.h"

#include <cstring>
#include <random>

namespace tlm_test {

// One common factor n / total keeps the ratios: {1, 3} has total 4 and factor 0.5, giving {0.5,
// 1.5}. The total must not be zero.
std::vector<double> in_mean_units(const std::vector<double>& w) {
    double total = 0.0;
    for (const double v : w) total += v;
    std::vector<double> out(w);
    for (double& v : out) v *= static_cast<double>(w.size()) / total;
    return out;
}

// The sizes are compared first so that memcmp stays inside b. Unlike ==, memcmp tells 0.0 from
// -0.0 and accepts identical NaNs.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

problem_data random_problem(int n, const std::vector<int>& cats, unsigned seed) {
    // One generator serves the weights first and then the margins in turn, so reordering the draws
    // changes the problem a seed gives.
    std::mt19937 rng(seed);
    problem_data d;
    d.n = n;
    d.cat_counts = cats;
    std::uniform_real_distribution<double> u(0.5, 2.0);
    for (int i = 0; i < n; ++i) d.weights.push_back(u(rng));
    for (int C : cats) {
        std::vector<int> c(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            c[static_cast<std::size_t>(i)] = static_cast<int>(rng() % static_cast<unsigned>(C));
        d.codes.push_back(c);
        std::vector<double> t(static_cast<std::size_t>(C));
        double s = 0.0;
        // Two categories give 1 / 2.3 = 0.435 and 1.3 / 2.3 = 0.565.
        for (int j = 0; j < C; ++j) s += (t[static_cast<std::size_t>(j)] = 1.0 + 0.3 * j);
        for (auto& v : t) v /= s;
        d.targets.push_back(t);
    }
    return d;
}

}  // namespace tlm_test
