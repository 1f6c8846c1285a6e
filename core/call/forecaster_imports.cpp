/*
 * Puts the Python names a forecaster module works with on that module as attributes, then sets
 * matplotlib's defaults through its plt attribute, so the imports must have run before the
 * defaults are set.
 */
#include "call/forecaster_imports.hpp"

#include "binding/module_init.hpp"

namespace moravex::pipeline {

using binding::import_from;

void import_forecaster_names(py::module_& m, bool with_dataclass) {
    for (const char* name : {"copy", "os", "random"}) m.add_object(name, py::module_::import(name));
    // add_object refuses a name the module already has, so this runs once on a fresh module.
    if (with_dataclass) import_from(m, "dataclasses", {"dataclass"});
    import_from(m, "typing", {"Dict", "Iterable", "List", "Optional", "Tuple"});
    m.add_object("plt", py::module_::import("matplotlib.pyplot"));
    m.add_object("np", py::module_::import("numpy"));
    m.add_object("torch", py::module_::import("torch"));
    m.add_object("nn", py::module_::import("torch.nn"));
    m.add_object("optim", py::module_::import("torch.optim"));
    import_from(m, "sklearn.preprocessing", {"MinMaxScaler"});
    import_from(m, "torch.utils.data", {"DataLoader", "TensorDataset"});
    import_from(m, "Tallimet", {"Tallimet"});
}

void set_plot_defaults(const py::module_& m) {
    // rcParams belongs to matplotlib as a whole, so every later figure in the process sees these
    // values.
    py::object rc = m.attr("plt").attr("rcParams");
    rc["font.sans-serif"] = py::list(py::make_tuple("SimHei", "Microsoft YaHei", "DejaVu Sans"));
    rc["axes.unicode_minus"] = false;
}

}  // namespace moravex::pipeline
