// The network class the fused engine stands in for. A forecaster module
// hands it to the core when it initialises (Moravex the class it defines,
// Moravexroll the one it imports from Moravex); until then the engine
// stands in for nothing and every network goes through torch.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

void register_network_class(const py::object& cls);

// True when `model` is exactly an instance of the registered class (a
// subclass may change the forward pass, so it goes through torch).
bool is_engine_network(const py::handle& model);

}  // namespace moravex::pipeline
