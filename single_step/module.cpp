// The module Moravex: one-step CNN-RNN forecasting.
#include <pybind11/pybind11.h>

#include "definitions.hpp"
#include "docs.hpp"

namespace py = pybind11;
using namespace cnnrnn::single_step;

PYBIND11_MODULE(Moravex, m) {
    m.doc() = docs::kModule;
    for (const char* name : {"copy", "os", "random"}) m.add_object(name, py::module_::import(name));
    m.add_object("dataclass", py::module_::import("dataclasses").attr("dataclass"));
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "Iterable", "List", "Optional", "Tuple"}) m.add_object(name, typing.attr(name));
    py::module_ plt = py::module_::import("matplotlib.pyplot");
    m.add_object("plt", plt);
    m.add_object("np", py::module_::import("numpy"));
    m.add_object("torch", py::module_::import("torch"));
    m.add_object("nn", py::module_::import("torch.nn"));
    m.add_object("optim", py::module_::import("torch.optim"));
    m.add_object("MinMaxScaler", py::module_::import("sklearn.preprocessing").attr("MinMaxScaler"));
    py::module_ data = py::module_::import("torch.utils.data");
    m.add_object("DataLoader", data.attr("DataLoader"));
    m.add_object("TensorDataset", data.attr("TensorDataset"));
    m.add_object("Tallimet", py::module_::import("Tallimet").attr("Tallimet"));

    py::object rc = plt.attr("rcParams");
    rc["font.sans-serif"] = py::list(py::make_tuple("SimHei", "Microsoft YaHei", "DejaVu Sans"));
    rc["axes.unicode_minus"] = false;

    // Like a Python module while its body runs, the module is in sys.modules
    // already (the dataclass machinery looks its namespace up there).
    py::object modules = py::module_::import("sys").attr("modules");
    modules[kModuleName] = m;
    try {
        define_norm_info(m);
        define_network_class(m);
        define_seeding(m);
        define_validation(m);
        define_windows(m);
        define_normalisation(m);
        define_figures(m);
        define_public_function(m);
    } catch (...) {
        PyDict_DelItemString(modules.ptr(), kModuleName);
        throw;
    }
}
