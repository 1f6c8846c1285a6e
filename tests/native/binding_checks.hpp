// Pieces of the binding layer exposed to the tests through _cnnrnn_engine.
#pragma once

#include <pybind11/pybind11.h>

namespace cnnrnn::checks {

void add_binding_checks(pybind11::module_& module);

}  // namespace cnnrnn::checks
