// Option tables of the forecasters and the merge of a caller's options.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

// The 23 defaults of the one-step forecaster, built anew at each call.
py::dict single_step_defaults();

// The 26 defaults of the multi-step forecaster (three more keys after seed).
py::dict multi_step_defaults();

// A shallow copy of the caller's dict (a new dict for None) completed with
// every missing default key, in the defaults' order. The caller's dict is
// never changed.
py::dict merge_options(py::handle caller_options, const py::dict& defaults);

}  // namespace moravex::pipeline
