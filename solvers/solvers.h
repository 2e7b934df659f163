// Every solver family's entry point, for the solver registry: each family
// folder declares its one solve function in its own header, listed here.
#pragma once

#include "solvers/chebyshev/chebyshev.h"
#include "solvers/distance/distance.h"
#include "solvers/linear/linear.h"
#include "solvers/newton/newton_kl.h"
#include "solvers/oris/oris.h"
#include "solvers/raking/raking.h"
#include "solvers/scaling/scaling.h"
