// The choice a series too short for its rolling origins gets: the smoother
// whose one-step forecasts within the fit's own points have the least AICc.
// Refits on a handful of points rank the candidates by how they do on a
// handful of points; the fit on all of them ranks them on what the series is.
#pragma once

#include <vector>

#include "fit.hpp"
#include "smoothing.hpp"

namespace moravex::automatic {

Smoother in_sample_choice(const Fit& fit, const std::vector<double>& x);

}  // namespace moravex::automatic
