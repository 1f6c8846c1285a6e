// The recursive forecast of the multi-step forecaster: each step forecasts
// baseline + scale * network residual from the current window, then pushes
// the forecast into the window as its newest value. The window arithmetic is
// float64; the window goes into the network as float32.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace cnnrnn::pipeline {

namespace py = pybind11;

// `steps` forecasts from `start_window` (L float64 values). baseline_pos
// indexes the window as Python does (-1 is the newest value). Runs the
// fused engine's batch-of-one path when it can stand in for `model`, else
// calls the module on `device` with gradient tracking off (also when a
// ForcedTorchPath scope is open).
std::vector<double> recursive_forecast(const py::object& model, const std::vector<double>& start_window,
                                       long long baseline_pos, double scale, std::size_t steps,
                                       const py::object& device);

// The float64 values of a one-dimensional array-like (numpy.asarray(values,
// dtype=float64).reshape(-1)).
std::vector<double> as_doubles(const py::handle& values);

}  // namespace cnnrnn::pipeline
