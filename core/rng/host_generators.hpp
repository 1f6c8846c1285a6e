// The generators a forecasting call draws from on the host: the
// interpreter's, NumPy's global one and torch's default CPU one.
#pragma once

#include <pybind11/pybind11.h>

namespace moravex::pipeline {

namespace py = pybind11;

// random.seed(seed), numpy.random.seed(seed), torch.manual_seed(seed), in this order.
void seed_host_generators(const py::object& seed);

}  // namespace moravex::pipeline
