// The module Moravex: one-step CNN-RNN forecasting.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "call/forecaster_imports.hpp"
#include "docs.hpp"
#include "module_contents.hpp"

namespace py = pybind11;
using namespace moravex::single_step;

namespace {

void module_body(py::module_& m) {
    moravex::pipeline::import_forecaster_names(m, /*with_dataclass=*/true);
    moravex::pipeline::set_plot_defaults(m);

    define_norm_info(m);
    define_network_class(m);
    define_seeding(m);
    define_validation(m);
    define_windows(m);
    define_normalisation(m);
    define_figures(m);
    define_public_function(m);
}

}  // namespace

// The name given here must agree with kModuleName: self_module imports the module by that string,
// and the classes built in Python carry it as their __module__, so renaming one alone breaks those
// lookups.
MORAVEX_MODULE(Moravex, docs::kModule, module_body)
