// Soft cell capacities of oris_soft. Soft capacities are not built yet: the
// state never becomes active, the projection falls back to the hard clamp and
// the penalty never grows, so oris runs exactly as with hard bounds.
#include <algorithm>

#include "solvers/oris/oris_state.h"

namespace tlm {

void oris_soft_setup(oris_state& s) { s.soft.active = false; }

void oris_soft_level_start(oris_state& s, double eta_factor) {
    if (!s.soft.active) return;
    s.soft.eta_factor = eta_factor;
    s.soft.mu_level = s.soft.mu * eta_factor;
    std::fill(s.soft.dual.begin(), s.soft.dual.end(), 0.0);
    s.soft.streak = 0;
}

double oris_soft_project(oris_state& s, int c, double x) {
    return std::min(s.U[c], std::max(s.L[c], x));
}

void oris_soft_penalty_growth(oris_state&) {}

void oris_soft_zero_duals(oris_state& s) {
    if (s.soft.active) std::fill(s.soft.dual.begin(), s.soft.dual.end(), 0.0);
}

void oris_soft_final_projection(oris_state&) {}

}  // namespace tlm
