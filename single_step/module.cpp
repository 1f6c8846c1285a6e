// The module Moravex: one-step CNN-RNN forecasting.
#include <pybind11/pybind11.h>

#include "binding/module_init.hpp"
#include "definitions.hpp"
#include "docs.hpp"

namespace py = pybind11;
using namespace cnnrnn::single_step;
using cnnrnn::binding::import_from;

namespace {

void module_body(py::module_& m) {
    for (const char* name : {"copy", "os", "random"}) m.add_object(name, py::module_::import(name));
    import_from(m, "dataclasses", {"dataclass"});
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

    py::object rc = plt.attr("rcParams");
    rc["font.sans-serif"] = py::list(py::make_tuple("SimHei", "Microsoft YaHei", "DejaVu Sans"));
    rc["axes.unicode_minus"] = false;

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

CNNRNN_MODULE(Moravex, docs::kModule, module_body)
