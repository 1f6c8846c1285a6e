// The lines that open a forecasting call's console output.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace moravex::pipeline {

namespace py = pybind11;

struct HeaderLines {
    const char* title;           // the line of the forecaster's name
    py::object look_back;
    py::object part_sizes[3];    // training, validation, test
    py::object device;
    py::object normalised;       // the mapflag value: its truth is printed
    bool shuffled;
};

// The title; the window length and network type; the three part sizes and
// the device; the forecaster's own settings line, when it has one; the
// normalisation and shuffling flags.
void print_header(const py::dict& options, const HeaderLines& header,
                  const std::function<void()>& print_settings_line = nullptr);

}  // namespace moravex::pipeline
