// The module Moravexroll: multi-step recursive CNN-RNN forecasting on top of
// the building blocks of Moravex.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "definitions.hpp"
#include "docs.hpp"

namespace py = pybind11;
using namespace cnnrnn::multi_step;
using cnnrnn::binding::import_from;

namespace {

void module_body(py::module_& m) {
    for (const char* name : {"copy", "os", "random"}) m.add_object(name, py::module_::import(name));
    import_from(m, "typing", {"Dict", "Iterable", "List", "Optional", "Tuple"});
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    m.add_object("plt", plt);
    m.add_object("np", py::module_::import("numpy"));
    m.add_object("torch", py::module_::import("torch"));
    m.add_object("nn", py::module_::import("torch.nn"));
    m.add_object("optim", py::module_::import("torch.optim"));
    import_from(m, "sklearn.preprocessing", {"MinMaxScaler"});
    import_from(m, "torch.utils.data", {"DataLoader", "TensorDataset"});
    import_from(m, "Tallimet", {"Tallimet"});
    import_from(m, "Moravex",
                {"_CNNRNNForecast", "_build_windows", "_fit_norm", "_inverse_norm", "_resolve_device",
                 "_save_forecast_figure", "_save_loss_figure", "_save_metrics_figure", "_set_seed"});

    py::object rc = plt.attr("rcParams");
    rc["font.sans-serif"] = py::list(py::make_tuple("SimHei", "Microsoft YaHei", "DejaVu Sans"));
    rc["axes.unicode_minus"] = false;

    define_validation(m);
    define_recursive_figure(m);
    define_residual_scale(m);
    define_public_function(m);
}

}  // namespace

CNNRNN_MODULE(Moravexroll, docs::kModule, module_body)
