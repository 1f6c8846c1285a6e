// The names the module Moravexauto defines itself and the pieces of its
// public function, each in its own file.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "binding/system_function.hpp"
#include "future/future_arguments.hpp"

namespace moravex::automatic {

namespace py = pybind11;
using binding::Args;
using binding::define;
using pipeline::checked_horizon;
using pipeline::checked_levels;
using pipeline::Level;

inline constexpr const char* kModuleName = "Moravexauto";

void define_public_function(py::module_& m);  // auto_call.cpp: Moravexauto

// The module object, looked up at call time so that patched names are seen.
inline py::module_ self_module() { return py::module_::import(kModuleName); }

// arguments.cpp ------------------------------------------------------------

// What the caller's options ask for, every value checked.
struct AutoOptions {
    py::dict merged;                    // the caller's options completed with the defaults; a copy
    std::optional<std::size_t> season;  // seasonPeriod; none: found from the data
    std::optional<std::size_t> look_back;
    std::optional<double> strength;     // residualStrength; none: chosen on the rolling origins
    std::size_t members = 0;
    std::size_t refits = 0;
    std::size_t workers = 1;
    long long seed = 0;
    long long epochs = 0;
    long long patience = 0;
    bool figflag = false;
};

// The fewest points of a series.
inline constexpr std::size_t kFewestPoints = 4;

// numpy.asarray(data, float64).reshape(-1); finite, at least kFewestPoints.
std::vector<double> checked_data(const py::object& data);

// None or exactly a dict whose keys are all known and whose values are valid.
AutoOptions checked_options(const py::object& options);

}  // namespace moravex::automatic
