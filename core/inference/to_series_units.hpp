// Forecasts brought back from the network's units to the series' own.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

namespace moravex::pipeline {

namespace py = pybind11;

// Values of the training, validation and test parts, in this order.
using PartValues = std::array<py::object, 3>;

// m._inverse_norm(part, norm_info) for each part when options["mapflag"] is
// on; the parts themselves when it is off.
PartValues to_series_units(const py::module_& m, const py::dict& options, const py::object& norm_info,
                           const PartValues& normalised);

// numpy.all(x >= 0): a series that never goes below zero gets no negative
// forecast from a forecaster that floors.
bool never_negative(const py::handle& x);

}  // namespace moravex::pipeline
