// The recursive forecast of the multi-step forecaster: each step forecasts
// baseline + scale * network residual from the current window, then pushes
// the forecast into the window as its newest value. The window arithmetic is
// float64; the window goes into the network as float32.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "engine_bridge.hpp"

namespace cnnrnn::engine {
class WindowPredictor;
}

namespace cnnrnn::pipeline {

namespace py = pybind11;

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
    std::vector<double> run(const std::vector<double>& start_window, long long baseline_pos, double scale,
                            std::size_t steps);

private:
    std::vector<double> run_engine(const std::vector<double>& start_window, std::size_t base, double scale,
                                   std::size_t steps);
    std::vector<double> run_torch(const std::vector<double>& start_window, std::size_t base, double scale,
                                  std::size_t steps);

    py::object model_;
    py::object device_;
    EngineChoice choice_;
    bool attached_ = false;
    std::unique_ptr<EngineModel> engine_;  // nullptr: through torch
    std::unique_ptr<engine::WindowPredictor> predictor_;  // built from engine_ as attached
};

// One run of a RecursiveForecaster.
std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device, const EngineChoice& choice);

// The float64 values of a one-dimensional array-like (numpy.asarray(values,
// dtype=float64).reshape(-1)).
std::vector<double> as_doubles(const py::handle& values);

}  // namespace cnnrnn::pipeline
