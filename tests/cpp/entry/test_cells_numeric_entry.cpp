// calibrate_cells_numeric: greg with numeric totals from cells against
// calibrate_weights_numeric on the respondents the cells are summed from,
// the calibration equations checked on the expanded weights, the final
// check's truth on targets no weights meet, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/tallowmere/tallowmere.h"

using namespace tlm;

namespace {

// Respondents with two margins (the second missing for some) and two
// numeric columns, and their cells with the sums calibrate_cells_numeric
// reads.
struct survey {
    int n = 0;
    // Margin first, then respondent. A code of -1 means missing and occurs in the second margin
    // only; the first always holds 0, 1 or 2.
    std::vector<std::vector<int>> codes;  // 2 x n
    std::vector<double> d;
    std::vector<std::vector<double>> x;   // 2 x n
    std::vector<int> cats{3, 2};
    std::vector<std::vector<double>> targets{{0.3, 0.3, 0.4}, {0.45, 0.55}};
    // Filled by the constructor from the drawn data, because targets fixed in advance could lie
    // too far from the sample for positive weights.
    std::vector<double> means;

    // cells
    int M = 0;
    // Same layout as codes, with cells in place of respondents; a missing code stays -1 here.
    std::vector<std::vector<int>> cell_codes;
    std::vector<std::int64_t> counts;
    std::vector<double> masses;
    std::vector<std::vector<double>> sums;      // J x M
    std::vector<std::vector<double>> products;  // J*J x M
    std::vector<int> cell_of;                   // n

    // Draws the respondents first, then derives the means and the cells from them, so both entry
    // points describe the same data. The seed fixes the random engine's sequence.
    explicit survey(unsigned seed, int size = 800) : n(size) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        codes.assign(2, std::vector<int>(n));
        x.assign(2, std::vector<double>(n));
        d.resize(n);
        for (int i = 0; i < n; ++i) {
            const double r = u(rng);
            // The shares drawn are about 0.33, 0.31 and 0.36 against targets of 0.3, 0.3 and 0.4,
            // so the margin starts off target.
            codes[0][i] = r < 0.33 ? 0 : r < 0.64 ? 1 : 2;
            codes[1][i] = u(rng) < 0.06 ? -1 : (u(rng) < 0.5 ? 0 : 1);
            d[i] = 0.5 + 1.5 * u(rng);
            // Adding the code ties this column to margin 0, so the numeric equation and the
            // margin's equations influence each other.
            x[0][i] = 6.0 * u(rng) * u(rng) + codes[0][i];
            x[1][i] = 5.0 + u(rng) - 0.5;
        }
        double D = 0, s0 = 0, s1 = 0;
        for (int i = 0; i < n; ++i) {
            D += d[i];
            s0 += d[i] * x[0][i];
            s1 += d[i] * x[1][i];
        }
        // The targets sit 2% above and 0.5% below the weighted means of the sample: the initial
        // weights miss them, yet a small adjustment is enough.
        means = {1.02 * s0 / D, 0.995 * s1 / D};
        std::map<std::pair<int, int>, int> index;
        cell_of.resize(n);
        for (int i = 0; i < n; ++i) {
            const auto key = std::make_pair(codes[0][i], codes[1][i]);
            auto it = index.find(key);
            // The size is read before the insertion, so cells are numbered 0, 1, 2 and so on in
            // order of first appearance. A missing code is part of the key and gets cells of its
            // own, which allows at most 3 * 3 = 9 cells.
            if (it == index.end()) it = index.emplace(key, static_cast<int>(index.size())).first;
            cell_of[i] = it->second;
        }
        M = static_cast<int>(index.size());
        cell_codes.assign(2, std::vector<int>(M));
        // The map iterates in key order, not in cell number order, so the codes are written at the
        // stored number c.
        for (const auto& [key, c] : index) {
            cell_codes[0][c] = key.first;
            cell_codes[1][c] = key.second;
        }
        counts.assign(M, 0);
        masses.assign(M, 0.0);
        sums.assign(2, std::vector<double>(M, 0.0));
        products.assign(4, std::vector<double>(M, 0.0));
        for (int i = 0; i < n; ++i) {
            const int c = cell_of[i];
            ++counts[c];
            masses[c] += d[i];
            for (int j = 0; j < 2; ++j) {
                sums[j][c] += d[i] * x[j][i];
                // Row j, column l of a 2 x 2 matrix per cell, stored at j * 2 + l. Entries 1 and 2
                // are the same cross product, and both are filled.
                for (int l = 0; l < 2; ++l) products[j * 2 + l][c] += d[i] * x[j][i] * x[l][i];
            }
        }
    }

    // Calibrates from the cell sums alone. The pointer arrays are locals that need to last only
    // for the call, and the survey itself is not changed.
    int cells(const calib_params& p, std::vector<double>* alpha, std::vector<double>* beta,
              calib_result* r) const {
        std::vector<const int*> cp{cell_codes[0].data(), cell_codes[1].data()};
        std::vector<const double*> tp{targets[0].data(), targets[1].data()};
        std::vector<const double*> sp{sums[0].data(), sums[1].data()};
        std::vector<const double*> pp;
        for (const auto& v : products) pp.push_back(v.data());
        cell_numeric_totals num;
        num.J = 2;
        num.sums = sp.data();
        num.products = pp.data();
        num.means = means.data();
        // -7 is a marker: a refused call must leave it in place, which the refusal test checks.
        alpha->assign(M, -7.0);
        beta->assign(2, -7.0);
        return calibrate_cells_numeric(M, 2, cp.data(), counts.data(), masses.data(), cats.data(),
                                       tp.data(), &num, &p, alpha->data(), beta->data(), r);
    }

    // The reference run: same margins, means and initial weights, but with the numeric columns
    // passed per respondent instead of as sums.
    int respondents(const calib_params& p, std::vector<double>* w, calib_result* r) const {
        std::vector<const int*> cp{codes[0].data(), codes[1].data()};
        std::vector<const double*> tp{targets[0].data(), targets[1].data()};
        std::vector<const double*> xp{x[0].data(), x[1].data()};
        numeric_totals num;
        num.J = 2;
        num.columns = xp.data();
        num.means = means.data();
        w->assign(n, 0.0);
        return calibrate_weights_numeric(n, 2, d.data(), w->data(), cp.data(), cats.data(),
                                         tp.data(), &num, &p, r);
    }

    // Turns the cell solution into respondent weights: d times a factor linear in x. Respondents
    // of one cell share alpha and differ through beta and their own x. With d = 2, alpha = 0.9,
    // beta = {0.01, 0.02} and x = {3, 5} the weight is 2 * (0.9 + 0.03 + 0.1) = 2.06.
    std::vector<double> expand(const std::vector<double>& alpha,
                               const std::vector<double>& beta) const {
        std::vector<double> w(n);
        for (int i = 0; i < n; ++i)
            w[i] = d[i] * (alpha[cell_of[i]] + beta[0] * x[0][i] + beta[1] * x[1][i]);
        return w;
    }
};

// No upper bound applies and the lower one is 0, so tests that need tighter bounds set them on the
// returned copy.
calib_params greg_params() {
    calib_params p;
    p.algorithm = ALGO_GREG;
    p.min_weight = 0.0;
    p.max_weight = INF;
    return p;
}

TEST(CellsNumeric, GregWeightsEqualTheRespondentsAndMeetEveryEquation) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const survey s(seed);
        std::vector<double> alpha, beta, w;
        calib_result rc, rr;
        ASSERT_EQ(s.cells(greg_params(), &alpha, &beta, &rc), CALIB_CONVERGED) << rc.message;
        ASSERT_EQ(s.respondents(greg_params(), &w, &rr), CALIB_CONVERGED) << rr.message;
        const std::vector<double> v = s.expand(alpha, beta);
        double W = 0, D = 0, Wr = 0;
        for (int i = 0; i < s.n; ++i) {
            W += v[i];
            D += s.d[i];
            Wr += w[i];
        }
        EXPECT_NEAR(W / D, 1.0, 1e-12);  // the weights total the masses' sum
        for (int i = 0; i < s.n; ++i) {
            // The tolerance below is relative to w[i], so a weight of zero or less would make that
            // comparison meaningless.
            ASSERT_GT(w[i], 0.0) << "row " << i << " d " << s.d[i] << " cells " << v[i] << " " << rr.message;
            // Both sides are divided by their own totals, since the two calls may scale their
            // weights differently.
            EXPECT_NEAR(v[i] / W, w[i] / Wr, 1e-10 * w[i] / Wr) << "seed " << seed << " row " << i;
        }
        // The equations recomputed on the respondents: shares among the valid
        // respondents of each margin and the numeric means.
        for (int k = 0; k < 2; ++k) {
            std::vector<double> t(s.cats[k], 0.0);
            double V = 0;
            // Missing codes stay out of the numerator and of V, and -1 must not index t.
            for (int i = 0; i < s.n; ++i)
                if (s.codes[k][i] >= 0) {
                    t[s.codes[k][i]] += v[i];
                    V += v[i];
                }
            for (int j = 0; j < s.cats[k]; ++j) EXPECT_NEAR(t[j] / V, s.targets[k][j], 1e-12);
        }
        // Unlike the margins, the means run over all respondents, those with a missing code
        // included, hence the division by W and not V.
        for (int j = 0; j < 2; ++j) {
            double sx = 0;
            for (int i = 0; i < s.n; ++i) sx += v[i] * s.x[j][i];
            EXPECT_NEAR(sx / W, s.means[j], 1e-12 * std::fabs(s.means[j]));
        }
        EXPECT_LT(rc.max_error, 1e-12);
    }
}

TEST(CellsNumeric, TargetsNoWeightsMeetAreNeverConverged) {
    // x is 1 exactly in margin 0's category 1, so its mean is that category's
    // share among all respondents (margin 0 has no missing code): 0.3. A mean
    // of 0.5 contradicts the margin; the least-squares answer misses.
    survey s(5);
    // x[0] has to be replaced before the cross products below are summed from it. The sums the
    // constructor stored for the old column are rebuilt cell by cell.
    for (int i = 0; i < s.n; ++i) s.x[0][i] = s.codes[0][i] == 1 ? 1.0 : 0.0;
    for (int c = 0; c < s.M; ++c) {
        s.sums[0][c] = s.cell_codes[0][c] == 1 ? s.masses[c] : 0.0;
        // x is 0 or 1, so its square equals x and the two sums coincide.
        s.products[0][c] = s.sums[0][c];
        double cross = 0;
        for (int i = 0; i < s.n; ++i)
            if (s.cell_of[i] == c) cross += s.d[i] * s.x[0][i] * s.x[1][i];
        // Both halves of the symmetric matrix are replaced; entry 3, the square of the unchanged
        // column 1, stays valid.
        s.products[1][c] = s.products[2][c] = cross;
    }
    s.means[0] = 0.5;
    std::vector<double> alpha, beta;
    calib_result r;
    const int status = s.cells(greg_params(), &alpha, &beta, &r);
    EXPECT_NE(status, CALIB_CONVERGED);
    EXPECT_EQ(status, r.status);
    EXPECT_GT(r.max_error, 1e-3);
    // Consistent again (0.3, the margin's share): met.
    s.means[0] = 0.3;
    // The x equation now repeats the one for category 1, so the system is linearly dependent but
    // consistent, and the solver must still converge.
    EXPECT_EQ(s.cells(greg_params(), &alpha, &beta, &r), CALIB_CONVERGED) << r.message;
}

TEST(CellsNumeric, BoundsCountedOnTheCellsMeanWeights) {
    const survey s(7);
    calib_params p = greg_params();
    // These bounds are narrow enough to be exceeded, yet convergence is still expected: they are
    // counted here, not enforced.
    p.min_weight = 0.95;
    p.max_weight = 1.05;
    std::vector<double> alpha, beta;
    calib_result r;
    ASSERT_EQ(s.cells(p, &alpha, &beta, &r), CALIB_CONVERGED) << r.message;
    const std::vector<double> v = s.expand(alpha, beta);
    std::vector<double> cell_w(s.M, 0.0);
    double W = 0;
    for (int i = 0; i < s.n; ++i) {
        cell_w[s.cell_of[i]] += v[i];
        W += v[i];
    }
    int outside = 0;
    for (int c = 0; c < s.M; ++c) {
        // The cell's mean weight in units of the overall mean. A cell of 100 respondents with
        // weights totalling 110, where W equals n, gives 1.1 and adds 100 to the count, whatever
        // its single weights are.
        const double mean = cell_w[c] / s.counts[c] / (W / s.n);
        if (mean < 0.95 || mean > 1.05) outside += static_cast<int>(s.counts[c]);
    }
    // Guards the next comparison against passing as 0 equal to 0.
    EXPECT_GT(outside, 0);
    EXPECT_EQ(r.n_bounds_violated, outside);
}

TEST(CellsNumeric, RefusedInputLeavesTheOutputsAndNamesGreg) {
    struct refusal {
        std::string what;
        std::string words;
    };
    const std::vector<refusal> cases{{"raking", "greg only"},
                                     {"auto", "greg only"},
                                     {"enforced bounds", "not enforced"},
                                     {"nan sum", "not finite"},
                                     {"zero column", "zero for every respondent"}};
    for (const auto& c : cases) {
        // Built anew for each case, so one case's damage does not reach the next.
        survey s(11);
        calib_params p = greg_params();
        if (c.what == "raking") p.algorithm = ALGO_RAKING;
        if (c.what == "auto") p.algorithm = ALGO_AUTO;
        if (c.what == "enforced bounds") {
            p.min_weight = 0.5;
            p.max_weight = 2.0;
            p.bounds_mode = 1;
        }
        // One bad cell in one column must be enough for a refusal.
        if (c.what == "nan sum") s.sums[1][0] = NAN;
        if (c.what == "zero column") {
            for (auto& v : s.sums[0]) v = 0.0;
            // Entries 0, 1 and 2 involve column 0; entry 3 belongs to column 1 and keeps its
            // values.
            for (int j : {0, 1, 2}) for (auto& v : s.products[j]) v = 0.0;
        }
        std::vector<double> alpha, beta;
        calib_result r;
        EXPECT_EQ(s.cells(p, &alpha, &beta, &r), CALIB_INVALID) << c.what;
        EXPECT_NE(std::string(r.message).find(c.words), std::string::npos)
            << c.what << ": " << r.message;
        for (double a : alpha) EXPECT_EQ(a, -7.0) << c.what;
        for (double b : beta) EXPECT_EQ(b, -7.0) << c.what;
    }
}

}  // namespace
