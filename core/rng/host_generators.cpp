/*
 * Seeds Python's, NumPy's and torch's global generators with one value, so host draws can be
 * repeated.
 */
#include "rng/host_generators.hpp"

#include "binding/host_values.hpp"

namespace moravex::pipeline {

void seed_host_generators(const py::object& seed) {
    py::module_::import("random").attr("seed")(seed);
    binding::numpy().attr("random").attr("seed")(seed);
    binding::torch().attr("manual_seed")(seed);
}

}  // namespace moravex::pipeline
