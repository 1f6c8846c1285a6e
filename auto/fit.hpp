// One fit of the whole method on the points before an end: the season and
// its pattern, the smoothing parameters and the ensemble's networks, each
// learnt from x[0, end) alone; and its forecasts from any origin at or after
// that end, from the points before the origin.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "member.hpp"
#include "season.hpp"
#include "smoothing.hpp"

namespace moravex::automatic {

// What every fit of one call shares.
struct Settings {
    std::size_t given_period = 0;       // 0: found from the data of each fit
    std::size_t max_period = 0;         // the longest period looked for
    std::vector<MemberSpec> members;    // empty: no networks (too short a series)
    py::dict network_options;           // the family's network and training options
    pipeline::EngineChoice choice;
    std::size_t workers = 1;            // threads the members of one fit train on
};

struct Fit {
    std::size_t end = 0;
    std::size_t period = 1;
    SeasonalPattern pattern;
    std::vector<double> adjusted;  // the whole series with the fit's pattern taken out
    SmoothingFit smoothing;
    bool floor_at_zero = false;    // x[0, end) never negative
    std::vector<TrainedMember> members;
};

Fit fit_before(const py::module_& m, const Settings& settings, const std::vector<double>& x, std::size_t end);

// Forecasts of `steps` points from each origin, in the series' units,
// origin after origin: one array per smoother and the members' median.
struct OriginForecasts {
    std::array<std::vector<double>, kSmootherCount> smoothed;  // indexed as kSmoothers
    std::vector<double> network;                  // empty without networks
};

OriginForecasts forecast_from(Fit& fit, const std::vector<std::size_t>& origins, std::size_t steps);

// The smoothers' part of it alone, without the networks.
std::array<std::vector<double>, kSmootherCount> smoothed_forecasts(const Fit& fit, const std::vector<std::size_t>& origins,
                                                                   std::size_t steps);

// statistical + strength * (network - statistical), floored at 0 for a
// series that never went below it.
double blended(double statistical, double network, double strength, bool floor_at_zero);

}  // namespace moravex::automatic
