// The module Moravexauto: one call from a series to its future, with
// nested intervals, on the family's network and engine.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "call/forecaster_imports.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "network/engine_network_class.hpp"

namespace py = pybind11;
using namespace moravex::automatic;
using moravex::binding::import_from;

namespace {

void module_body(py::module_& m) {
    moravex::pipeline::import_forecaster_names(m, /*with_dataclass=*/false);
    import_from(m, "typing", {"SupportsIndex"});  // the annotation of horizon
    // The network class the engine stands in for, the very object of
    // Moravex; the future's figure, the very function of Moravexahead.
    import_from(m, "Moravex", {"_CNNRNNForecast"});
    import_from(m, "Moravexahead", {"_save_future_figure"});
    moravex::pipeline::register_network_class(m.attr("_CNNRNNForecast"));

    moravex::pipeline::set_plot_defaults(m);

    define_public_function(m);
}

}  // namespace

MORAVEX_MODULE(Moravexauto, docs::kModule, module_body)
