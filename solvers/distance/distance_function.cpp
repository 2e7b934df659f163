// The distances' g-functions clipped into their box on g, with their
// derivatives and convex conjugates: linear (chi-square), Kullback-Leibler
// and logit.
#include "solvers/distance/distance_function.h"

#include <cmath>

namespace tlm {
namespace {

g_value linear(double u, double lo, double hi) {
    double g = 1.0 + u, dg = 1.0;
    if (g < lo) {
        g = lo;
        dg = 0.0;
    } else if (g > hi) {
        g = hi;
        dg = 0.0;
    }
    return {g, dg, g * u - 0.5 * (g - 1.0) * (g - 1.0)};
}

// D(g) = g log g - g + 1 (1 at g = 0).
double kl_distance(double g) { return g > 0 ? g * std::log(g) - g + 1.0 : 1.0; }

g_value kl(double u, double lo, double hi) {
    if (lo > 0 && u < std::log(lo)) return {lo, 0.0, lo * u - kl_distance(lo)};
    if (std::isfinite(hi) && u > std::log(hi)) return {hi, 0.0, hi * u - kl_distance(hi)};
    if (u > 700.0) return {INFINITY, INFINITY, INFINITY};
    const double g = std::exp(u);
    return {g, g, g - 1.0};  // g u - (g u - g + 1)
}

// log(1 / (1 + exp(-t))) without overflow.
double log_sigmoid(double t) { return t >= 0 ? -std::log1p(std::exp(-t)) : t - std::log1p(std::exp(t)); }

// R's logit g-function, F(u) = lo + (hi - lo) sigma(A u + beta), centred at
// c = 1 when 1 lies inside the box (F(0) = 1), at the box's middle otherwise.
g_value logit(double u, double lo, double hi) {
    const double c = (lo < 1.0 && 1.0 < hi) ? 1.0 : 0.5 * (lo + hi);
    const double span = hi - lo;
    const double A = span / ((c - lo) * (hi - c));
    const double t = A * u + std::log((c - lo) / (hi - c));
    const double ls = log_sigmoid(t), l1s = log_sigmoid(-t);
    const double s = std::exp(ls), s1 = std::exp(l1s);
    const double g = lo + span * s;
    const double dg = A * span * s * s1;
    // D(g) = (1/A) [(g - lo) log((g - lo)/(c - lo)) + (hi - g) log((hi - g)/(hi - c))]
    double D = 0.0;
    if (s > 0) D += span * s * (std::log(span / (c - lo)) + ls);
    if (s1 > 0) D += span * s1 * (std::log(span / (hi - c)) + l1s);
    D /= A;
    return {g, dg, g * u - D};
}

}  // namespace

g_value g_function(distance_kind kind, double u, double lo, double hi) {
    switch (kind) {
        case DISTANCE_LINEAR: return linear(u, lo, hi);
        case DISTANCE_KL: return kl(u, lo, hi);
        case DISTANCE_LOGIT: return logit(u, lo, hi);
    }
    return {NAN, NAN, NAN};
}

g_value g_function_ball(distance_kind kind, double u, double lo, double hi, double c) {
    if (!(c > 0)) return g_function(kind, u, lo, hi);
    // G(u) = g u - D(g) - c g^2 / 2 = conj(s) + c g^2 / 2, since u - s = c g.
    auto at = [c](const g_value& g) {
        return g_value{g.g, g.dg / (1.0 + c * g.dg), g.conj + 0.5 * c * g.g * g.g};
    };
    // phi(s) = s + c F(s) - u rises with slope at least 1. Its root lies in
    // [u - c hi, u - c lo] (F clipped into [lo, hi]); with no upper bound the
    // lower end is found by stepping down.
    const double floor_g = lo > 0 ? lo : 0.0;
    double b = u - c * floor_g, a;
    g_value gb = g_function(kind, b, lo, hi);
    double fb = b + c * gb.g - u;
    if (!(fb > 0)) return at(gb);  // at the lower bound
    double s;
    if (std::isfinite(hi)) {
        a = u - c * hi;
    } else {
        // Kullback-Leibler without an upper bound: g = W(c e^u) / c; below
        // x = log(c) + u = 1 the root is within 1 of u, above it
        // W(e^x) >= x - log x.
        const double x = std::log(c) + u;
        a = x > 1.0 ? std::log(x - std::log(x)) - std::log(c) : u - 1.0;
        for (double step = 1.0; a + c * g_function(kind, a, lo, hi).g - u > 0; step *= 2.0)
            a -= step;
    }
    g_value ga = g_function(kind, a, lo, hi);
    double fa = a + c * ga.g - u;
    if (!(fa < 0)) return at(ga);  // at the upper bound
    // Kullback-Leibler without an upper bound: the Newton step from a (left
    // of the root of a convex phi, close to it); else the secant.
    s = (kind == DISTANCE_KL && !std::isfinite(hi)) ? a - fa / (1.0 + c * ga.dg)
                                                     : a - fa * (b - a) / (fb - fa);
    g_value g{};
    for (int it = 0; it < 200; ++it) {
        if (!(s > a && s < b)) s = 0.5 * (a + b);
        g = g_function(kind, s, lo, hi);
        const double f = s + c * g.g - u;
        if (f == 0) break;
        if (f < 0) a = s; else b = s;
        const double next = s - f / (1.0 + c * g.dg);
        const double width = b - a;
        if (!(width > 1e-15 * (std::fabs(s) + 1.0)) ||
            std::fabs(next - s) <= 1e-16 * (std::fabs(s) + 1.0)) {
            s = next > a && next < b ? next : s;
            g = g_function(kind, s, lo, hi);
            break;
        }
        s = next;
    }
    return at(g);
}

const char* distance_name(distance_kind kind) {
    switch (kind) {
        case DISTANCE_LINEAR: return "linear";
        case DISTANCE_KL: return "Kullback-Leibler";
        case DISTANCE_LOGIT: return "logit";
    }
    return "unknown";
}

}  // namespace tlm
