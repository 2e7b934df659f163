// The constraint rows a_i of the respondents and the sums one Newton step
// needs. a_i = B z_i: z_i holds, per margin, the indicator of the
// respondent's category (categories 1 and up; category 0 is implied) and of
// a valid code, the numeric values and a 1; B turns them into
//   indicator - target share * valid        (category j >= 1 of margin k)
//   (x_ij - m_j) / scale_j                   (numeric column j)
//   1                                        (the total, target n)
// so that sum_i w_i a_i = b (zeros and n) are the calibration equations.
// Each row of B has at most two entries, which keeps a_i sparse in z.
#pragma once

#include <cmath>
#include <vector>

#include "base/problem.h"
#include "solvers/distance/distance_function.h"

namespace tlm {

// The layout of the constraint rows, shared by the respondents' solver and
// greg from cells: categories 1.. of every margin, then the numeric columns,
// then the total (P rows); z holds the category slots, the valid flags, the
// numeric values and a 1 (q entries). Each row of B has at most two entries.
struct constraint_layout {
    int K = 0, J = 0;
    int n_slots = 0;             // categories 1.. of every margin
    int P = 0;                   // dual variables: n_slots + J + 1
    int q = 0;                   // z entries: n_slots + K + J + 1
    std::vector<int> first;      // K: first slot of margin k
    std::vector<int> col1, col2; // P: B's entries in z (col2 -1: none)
    std::vector<double> coef1, coef2;
};

// The layout of the problem's margins and of J numeric columns with their
// target means, each numeric row divided by its scale.
constraint_layout make_constraint_layout(const calib_problem& p, int J, const double* means,
                                         const std::vector<double>& scale);

struct distance_rows : constraint_layout {
    int n = 0;                   // rows: the respondents, or the caller's cells
    double total = 0.0;          // respondents the rows stand for: the weights' total
    // Respondents each row stands for (empty: one each). A cell's respondents
    // share its initial weight equally and keep sharing it: its weight w is
    // count of w / count, whose squares add up to w^2 / count.
    std::vector<double> count;
    std::vector<double> b;       // P: right-hand side
    // The respondents: scaled initial weights (total n) and their boxes on g
    // (one box for all when lo_i/hi_i are empty).
    std::vector<double> d;
    std::vector<double> lo_i, hi_i;
    double lo = 0.0, hi = INFINITY;
    distance_kind kind = DISTANCE_LINEAR;
    // The multiplier of the quadratic term (mu/2) sum w_i^2 added to the
    // distance: row i's distance is D(g) + (mu d_i / 2) g^2.
    double mu = 0.0;
    const calib_problem* p = nullptr;
    int threads = 1;  // threads the passes over the respondents run on

    double row_count_of(int i) const {
        return count.empty() ? 1.0 : count[static_cast<std::size_t>(i)];
    }
    // The ball's coefficient of row i's g^2 (its distance's term is d_i times it / 2).
    double ball(int i) const { return mu * d[static_cast<std::size_t>(i)] / row_count_of(i); }
    double box_lo(int i) const { return lo_i.empty() ? lo : lo_i[static_cast<std::size_t>(i)]; }
    double box_hi(int i) const { return hi_i.empty() ? hi : hi_i[static_cast<std::size_t>(i)]; }
};

// The layout of the problem's rows with the given scaled initial weights.
distance_rows make_distance_rows(const calib_problem& p, distance_kind kind, std::vector<double> d);

// eta = B' lambda (q values).
std::vector<double> row_coefficients(const distance_rows& R, const std::vector<double>& lambda);

// What one pass over the respondents gives at lambda.
struct distance_moments {
    double objective = 0.0;        // dual: sum d_i G(a_i' lambda) - b' lambda
    std::vector<double> gradient;  // P: sum d_i g_i a_i - b
    std::vector<double> hessian;   // P x P: sum d_i g'_i a_i a_i' (when asked)
    double max_error = 0.0;        // share and numeric errors of w = d g
};

// The pass at lambda; the Hessian only when `hessian`.
distance_moments distance_pass(const distance_rows& R, const std::vector<double>& lambda,
                               bool hessian);

// sum over the rows of w_i^2 / count_i: the respondents' sum of squares.
double respondent_squares(const distance_rows& R, const double* w);

// The weights d_i g_i at lambda, into w (n values).
void distance_weights(const distance_rows& R, const std::vector<double>& lambda, double* w);

// The recession function of the dual along r, sum_i d_i sup_{g in box_i}
// (g a_i'r) - b'r, and the size of its terms: a negative value proves that
// no weights in the boxes meet the equations.
double dual_recession(const distance_rows& R, const std::vector<double>& r, double* size);

}  // namespace tlm
