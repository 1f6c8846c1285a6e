// The recursive forecast of the multi-step forecaster: each step forecasts
// baseline + scale * network residual from the current window, then pushes
// the forecast into the window as its newest value. The window arithmetic is
// float64; the window goes into the network as float32.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "network/attached_engine.hpp"

namespace moravex::engine {
class PreparedForward;
}

namespace moravex::pipeline {

namespace py = pybind11;

// What a step forecasts from the network's output y for its window w.
enum class StepForecast {
    OverBaseline,  // w[baseline_pos] + scale * y: the multi-step forecaster's residual
    Output,        // y itself: the one-step forecaster's next value
};

// The recursive forecasts of one trained network, in evaluation mode. Runs
// the fused engine's batch-of-one path with the GIL released when it can
// stand in for `model`, else calls the module on `device` with gradient
// tracking off (also when the call's choice is the torch path). The engine is
// attached once, at the first run, so several runs (the residual-scale
// search) share it and its prepared batch-of-one forward: the module's
// weights are read at the attachment only.
class RecursiveForecaster {
public:
    RecursiveForecaster(const py::object& model, const py::object& device, const EngineChoice& choice);
    ~RecursiveForecaster();
    RecursiveForecaster(const RecursiveForecaster&) = delete;
    RecursiveForecaster& operator=(const RecursiveForecaster&) = delete;

    // `steps` forecasts from `start_window` (L float64 values); baseline_pos
    // indexes the window as Python does (-1 is the newest value).
    // With StepForecast::Output, baseline_pos and scale are not read.
    std::vector<double> run(const std::vector<double>& start_window, long long baseline_pos, double scale,
                            std::size_t steps, StepForecast forecast = StepForecast::OverBaseline);

    // The same recursion from many origins at once: start_windows holds
    // `origins` windows of L values row after row; the result holds each
    // origin's `steps` forecasts row after row. Each step is one batch
    // forward over all origins (the engine's batch predict, or one module
    // call), far cheaper than a run per origin.
    std::vector<double> run_origins(const std::vector<double>& start_windows, std::size_t origins,
                                    long long baseline_pos, double scale, std::size_t steps,
                                    StepForecast forecast = StepForecast::OverBaseline);

private:
    struct Rule {
        std::size_t base;  // window index of the baseline value
        double scale;
        StepForecast forecast;
        double apply(double baseline, float output) const {
            return forecast == StepForecast::Output ? static_cast<double>(output)
                                                    : baseline + scale * static_cast<double>(output);
        }
    };

    Rule rule_for(long long baseline_pos, double scale, StepForecast forecast, std::size_t look_back) const;
    bool engine_fits(std::size_t look_back);
    std::vector<double> run_engine(const std::vector<double>& start_window, const Rule& rule, std::size_t steps);
    std::vector<double> run_torch(const std::vector<double>& start_window, const Rule& rule, std::size_t steps);
    std::vector<double> run_origins_engine(const std::vector<double>& start_windows, std::size_t origins,
                                           const Rule& rule, std::size_t steps);
    std::vector<double> run_origins_torch(const std::vector<double>& start_windows, std::size_t origins,
                                          const Rule& rule, std::size_t steps);

    py::object model_;
    py::object device_;
    EngineChoice choice_;
    bool attached_ = false;
    std::unique_ptr<AttachedEngine> engine_;  // nullptr: through torch
    std::unique_ptr<engine::PreparedForward> prepared_;  // built from engine_ as attached
};

// One run of a RecursiveForecaster.
std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device, const EngineChoice& choice);

// The float64 values of a one-dimensional array-like (numpy.asarray(values,
// dtype=float64).reshape(-1)).
std::vector<double> as_doubles(const py::handle& values);

// A new one-dimensional float64 array of `values`.
py::array_t<double> to_array(const std::vector<double>& values);

}  // namespace moravex::pipeline
