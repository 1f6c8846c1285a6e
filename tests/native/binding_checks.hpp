// Pieces of the binding layer exposed to the tests through _moravex_engine.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::checks {

void add_binding_checks(pybind11::module_& module);

}  // namespace moravex::checks
