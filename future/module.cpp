// The module Moravexahead: forecasts after the end of a series, with
// intervals, from a network and record of Moravex or Moravexroll.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "call/forecaster_imports.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "network/engine_network_class.hpp"

namespace py = pybind11;
using namespace moravex::future;
using moravex::binding::import_from;

namespace {

void module_body(py::module_& m) {
    moravex::pipeline::import_forecaster_names(m, /*with_dataclass=*/false);
    import_from(m, "typing", {"SupportsIndex"});  // the annotation of horizon
    // The network class the engine stands in for, and the scaler's record and
    // inverse, the very objects of Moravex: a record loaded in a new process
    // finds them there.
    import_from(m, "Moravex", {"_CNNRNNForecast", "_NormInfo", "_inverse_norm"});
    moravex::pipeline::register_network_class(m.attr("_CNNRNNForecast"));

    moravex::pipeline::set_plot_defaults(m);

    define_future_figure(m);
    define_public_function(m);
}

}  // namespace

MORAVEX_MODULE(Moravexahead, docs::kModule, module_body)
