// The names the module Moravexroll defines itself, each in its own file; the
// module body binds them in this order, after the names it imports.
#pragma once

#include <pybind11/pybind11.h>

#include "binding/system_function.hpp"

namespace moravex::multi_step {

namespace py = pybind11;
using binding::Args;
using binding::define;
using binding::FunctionSignature;
using binding::Param;

inline constexpr const char* kModuleName = "Moravexroll";

void define_validation(py::module_& m);        // validation.cpp: _validate_inputs_multistep
void define_recursive_figure(py::module_& m);  // recursive_figure.cpp: _save_recursive_test_figure
void define_residual_scale(py::module_& m);    // residual_scale.cpp: _resolve_residual_scale
void define_public_function(py::module_& m);   // pipeline.cpp: Moravexroll

// The module object, looked up at call time so that patched names are seen.
inline py::module_ self_module() { return py::module_::import(kModuleName); }

}  // namespace moravex::multi_step
