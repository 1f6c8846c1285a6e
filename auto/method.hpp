// The whole method of one call, apart from the host: the settings the
// arguments fix, the rolling-origin candidates, the choice, the final fit on
// all the data and the intervals. auto_call.cpp turns it into the returned
// future and record.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fit.hpp"
#include "intervals.hpp"
#include "module_contents.hpp"
#include "rolling_origin.hpp"

namespace moravex::automatic {

struct LevelBand {
    Level level;
    double scaled_quantile;
    std::vector<double> lo, hi;
};

struct LevelFallback {
    Level level;
    std::string reason;
};

struct MethodResult {
    Settings settings;
    std::size_t look_back = 0;
    std::string season_source;  // "options", "data" or "none"
    RollingOrigins rolling;
    std::size_t chosen_from = 0;   // the first block whose origins the choice is made on (those before only calibrate)
    std::vector<Candidate> candidates;
    Choice choice;                 // best first
    double recent_lean = 0.0;      // the choice's one-step errors on the last origins, mean over standard error
    std::string choice_note;    // why the choice is what it is, when not by the scores alone
    Fit final_fit;
    std::vector<double> yhat;
    std::vector<Choice> block_choices;  // per block of origins, the choice its errors are of
    std::vector<std::vector<double>> calibration_errors;  // signed, per step
    double level_power = 0.0;      // errors over their origin's level to this power (error_unit.hpp)
    double unit = 1.0;             // what the scales are multiplied by at the end: the last level to that power
    StepScales scales;
    std::vector<LevelBand> bands;
    std::vector<LevelFallback> fallbacks;
};

MethodResult run_method(const py::module_& m, const std::vector<double>& x, std::size_t steps,
                        const std::vector<Level>& levels, const AutoOptions& options);

// The look-back a call uses: the option, else 24 points (the networks see
// the seasonally adjusted series, so they need no whole season), at most a
// quarter of the series and at least 2.
std::size_t chosen_look_back(const AutoOptions& options, std::size_t n);

}  // namespace moravex::automatic
