// The module Moravexroll: multi-step recursive CNN-RNN forecasting on top of
// the building blocks of Moravex.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "call/forecaster_imports.hpp"
#include "docs.hpp"
#include "module_contents.hpp"
#include "network/engine_network_class.hpp"

namespace py = pybind11;
using namespace moravex::multi_step;
using moravex::binding::import_from;

namespace {

void module_body(py::module_& m) {
    moravex::pipeline::import_forecaster_names(m, /*with_dataclass=*/false);
    // These names become attributes of this module too, where calls look them up, so the import
    // must precede the registration below, which reads _CNNRNNForecast from m.
    import_from(m, "Moravex",
                {"_CNNRNNForecast", "_build_windows", "_fit_norm", "_inverse_norm", "_resolve_device",
                 "_save_forecast_figure", "_save_loss_figure", "_save_metrics_figure", "_set_seed"});
    moravex::pipeline::register_network_class(m.attr("_CNNRNNForecast"));

    moravex::pipeline::set_plot_defaults(m);

    define_validation(m);
    define_recursive_figure(m);
    define_residual_scale(m);
    define_public_function(m);
}

}  // namespace

// The name given here has to match kModuleName, because self_module() imports the module by that
// string at call time.
MORAVEX_MODULE(Moravexroll, docs::kModule, module_body)
