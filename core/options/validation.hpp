// The checks of a series and of merged options before any work of a
// forecasting call: the first failed test raises ValueError.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

// Option values are compared as stored, with the host's comparisons, so a
// NumPy scalar, True or a text behave as they would in Python (a text in a
// numeric test raises the host's TypeError). A range test also refuses NaN
// and, where its bounds let one through, an infinity, with its own message.
void validate_inputs(py::handle X, const py::dict& options);

// The series holds no NaN and no infinity.
void require_finite(const py::handle& series);

}  // namespace moravex::pipeline
