/*
 * Seeds Python's random module, NumPy's global generator and torch in turn, from the same seed
 * object.
 */
#include "host_generators.hpp"

#include "host.hpp"

namespace moravex::pipeline {

void seed_host_generators(const py::object& seed) {
    py::module_::import("random").attr("seed")(seed);
    numpy().attr("random").attr("seed")(seed);
    torch().attr("manual_seed")(seed);
}

}  // namespace moravex::pipeline
