/*
 * Maps the three parts back through the Python module's own inverse, or passes the same objects
 * through.
 */
#include "inference/to_series_units.hpp"

#include "binding/host_values.hpp"

namespace moravex::pipeline {

PartValues to_series_units(const py::module_& m, const py::dict& options, const py::object& norm_info,
                           const PartValues& normalised) {
    if (!binding::truth(options["mapflag"])) return normalised;
    py::object inverse = m.attr("_inverse_norm");
    PartValues forecasts;
    for (std::size_t i = 0; i < forecasts.size(); ++i) forecasts[i] = inverse(normalised[i], norm_info);
    return forecasts;
}

// For a numpy array, an empty x gives true and a NaN gives false.
bool never_negative(const py::handle& x) { return binding::truth(binding::numpy().attr("all")(x.attr("__ge__")(0))); }

}  // namespace moravex::pipeline
