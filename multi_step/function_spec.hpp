// Shorthand for the module's function definitions.
#pragma once

#include "binding/system_function.hpp"
#include "definitions.hpp"

namespace cnnrnn::multi_step {

using binding::Args;
using binding::FunctionSpec;
using binding::Param;

// A module-level function of Moravexroll.
inline void define(py::module_& m, const char* name, const char* doc, std::vector<Param> params,
                   const char* return_annotation, binding::Body body) {
    binding::define_function(m, FunctionSpec{name, "", kModuleName, doc, std::move(params), return_annotation,
                                             std::move(body)});
}

}  // namespace cnnrnn::multi_step
