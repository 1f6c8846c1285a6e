// The unit the calibration errors are taken in: a power of the level at
// their origin, so that the bands follow the level to the end of the series
// only as far as the series' own changes grow with its level. A linear trend
// with constant noise keeps its errors in the series' units (power 0); a
// series whose moves scale with it (exponential growth, a multiplicative
// season) takes them over the level (power 1).
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace moravex::automatic {

// The least-squares slope of log |x[t] - x[t-1]| on log(level before t)
// over the series, clipped to [0, 1]: 0 for a series that is not positive
// throughout (a level there is no scale), 1 where the changes or the levels
// are too few or too alike to say.
double level_power(const std::vector<double>& x, std::size_t period);

// What an error at a level is divided by: the level to the power (1 for 0).
inline double error_unit(double level, double power) { return power > 0.0 ? std::pow(level, power) : 1.0; }

}  // namespace moravex::automatic
