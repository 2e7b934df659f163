// The g-functions of the distances and their convex conjugates, each on a
// box [lo, hi] of g: the truncated forms are the exact box-constrained
// optimum of the distance.
#pragma once

namespace tlm {

enum distance_kind : int {
    DISTANCE_LINEAR = 0,  // chi-square, D(g) = (g - 1)^2 / 2, F(u) = 1 + u
    DISTANCE_KL = 1,      // Kullback-Leibler, D(g) = g log g - g + 1, F(u) = exp(u)
    DISTANCE_LOGIT = 2,   // logit on (lo, hi), finite bounds
};

// g = F(u) clipped into [lo, hi], its derivative (0 where clipped) and the
// conjugate G(u) = g u - D(g), whose derivative is g.
struct g_value {
    double g;
    double dg;
    double conj;
};

g_value g_function(distance_kind kind, double u, double lo, double hi);

// The same for the distance with a quadratic term, D(g) + (c/2) g^2 (c >= 0;
// c = 0 is g_function): g solves D'(g) + c g = u inside [lo, hi], that is
// g = F(s) with s + c F(s) = u, found by a safeguarded Newton method on s.
g_value g_function_ball(distance_kind kind, double u, double lo, double hi, double c);

// Name of the distance in messages.
const char* distance_name(distance_kind kind);

}  // namespace tlm
