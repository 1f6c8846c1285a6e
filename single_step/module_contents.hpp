// The names of the module Moravex, each defined by its own file; the module
// body binds them in this order.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/system_function.hpp"

namespace moravex::single_step {

namespace py = pybind11;
using binding::Args;
using binding::define;
using binding::FunctionSignature;
using binding::Param;

inline constexpr const char* kModuleName = "Moravex";

void define_norm_info(py::module_& m);          // norm_info.cpp
void define_network_class(py::module_& m);      // network_class.cpp
void define_seeding(py::module_& m);            // seeding.cpp: _set_seed, _resolve_device
void define_validation(py::module_& m);         // validation.cpp
void define_windows(py::module_& m);            // windows.cpp: _build_windows, _split_indices
void define_normalisation(py::module_& m);      // normalisation.cpp: _fit_norm, _inverse_norm
void define_figures(py::module_& m);            // figures.cpp: the three figure functions
void define_public_function(py::module_& m);    // pipeline.cpp: Moravex

// The module object, looked up at call time so that patched names are seen.
inline py::module_ self_module() { return py::module_::import(kModuleName); }

}  // namespace moravex::single_step
