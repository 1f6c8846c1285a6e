// The names the module Moravexahead defines itself and the pieces of its
// public function, each in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "binding/system_function.hpp"
#include "future/future_arguments.hpp"
#include "inference/recursive_forecast.hpp"

namespace moravex::future {

namespace py = pybind11;
using binding::Args;
using binding::define;
using pipeline::checked_horizon;
using pipeline::checked_levels;
using pipeline::Level;

inline constexpr const char* kModuleName = "Moravexahead";

void define_future_figure(py::module_& m);   // future_figure.cpp: _save_future_figure
void define_public_function(py::module_& m);  // ahead.cpp: Moravexahead

// The module object, looked up at call time so that patched names are seen.
inline py::module_ self_module() { return py::module_::import(kModuleName); }

// forecast_record.cpp ------------------------------------------------------

// What a forecaster's record says about how its network forecasts.
struct ForecastRecord {
    pipeline::StepForecast step_forecast;
    long long look_back;
    long long baseline_pos;   // OverBaseline only
    double residual_scale;    // OverBaseline only
    bool floors_at_zero;      // the forecaster clamps forecasts of a non-negative series at 0
    long long test_start;     // 0-based position of the first held-out test point of dataRaw
    py::object norm_info;
    py::object data_raw;      // the record's series, float64
    py::object options;       // the record's options dict (an empty one when it has none)
};

// The record of Moravexroll (residualScale, baselinePos, cutoffRaw, testMode)
// or of Moravex (testIdx, timeIndexTest); anything else is a ValueError.
ForecastRecord read_record(const py::dict& info);

// arguments.cpp ------------------------------------------------------------

// numpy.asarray(data, float64).reshape(-1), refused with a ValueError when
// it holds NaN or inf or has fewer than look_back values.
py::object checked_series(const py::object& data, long long look_back, const char* name);

// conformal.cpp ------------------------------------------------------------

// The half-widths of one level, per step.
struct LevelQuantiles {
    std::vector<double> half_width;            // one per step
    std::size_t source_step;                   // 1-based: the last step with a quantile of its own
    std::vector<std::size_t> borrowing_steps;  // 1-based: the steps that took source_step's
};

// ValueError unless most_errors errors can back the level at one step at least.
void require_calibrated(std::size_t most_errors, const Level& level);

// Split-conformal half-widths from the absolute errors of each step
// (errors[k] the errors of step k + 1): the ceil((n + 1) * level / 100)-th
// smallest of step k's n errors. Steps with too few errors take the
// quantile of the last calibrated step; ValueError when no step is
// calibrated. Errors are sorted in place.
LevelQuantiles conformal_half_widths(std::vector<std::vector<double>>& errors, const Level& level);

// The half-widths of all levels nested: a higher level is never narrower
// than a lower one at any step (quantiles[i] belongs to levels[i]).
void nest_levels(std::vector<LevelQuantiles>& quantiles, const std::vector<Level>& levels);

}  // namespace moravex::future
