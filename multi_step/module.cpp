// The module Moravexroll: multi-step recursive CNN-RNN forecasting on top of
// the building blocks of Moravex.
#include <pybind11/pybind11.h>

#include <cstring>
#include <initializer_list>

#include "binding/errors.hpp"
#include "definitions.hpp"
#include "docs.hpp"

namespace py = pybind11;
using namespace cnnrnn::multi_step;

namespace {

// `from module_name import a, b, ...` into the namespace of m: the host's
// import machinery, then each name in turn with the ImportError the
// interpreter raises for a name the module lacks.
void import_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    PyObject* globals = PyModule_GetDict(m.ptr());
    PyObject* raw = PyImport_ImportModuleLevel(module_name, globals, nullptr, fromlist.ptr(), 0);
    if (raw == nullptr) throw py::error_already_set();
    auto source = py::reinterpret_steal<py::object>(raw);

    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            // A submodule that is imported but not bound as an attribute.
            py::object package = source.attr("__name__");
            py::str full_name(py::str("{}.{}").format(package, name));
            PyObject* modules = PyImport_GetModuleDict();
            value = PyDict_GetItemWithError(modules, full_name.ptr());
            if (value != nullptr) {
                Py_INCREF(value);
            } else {
                if (PyErr_Occurred()) throw py::error_already_set();
                py::str attribute(name);
                PyObject* path = PyModule_GetFilenameObject(source.ptr());
                if (path == nullptr) PyErr_Clear();
                auto location = py::reinterpret_steal<py::object>(path);
                py::object message =
                    location ? py::str("cannot import name {!r} from {!r} ({})").format(attribute, package, location)
                             : py::str("cannot import name {!r} from {!r} (unknown location)").format(attribute, package);
                PyErr_SetImportError(message.ptr(), package.ptr(), location ? location.ptr() : nullptr);
                throw py::error_already_set();
            }
        }
        m.add_object(name, py::reinterpret_steal<py::object>(value));
    }
}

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

// Written out instead of PYBIND11_MODULE so that a failing body raises its
// own exception (a missing Moravex name gives from-import's ImportError), as
// the body of a Python module would, not pybind11's "initialization failed".
static py::module_::module_def moravexroll_def;

PYBIND11_PLUGIN_IMPL(Moravexroll) {
    PYBIND11_CHECK_PYTHON_VERSION
    PYBIND11_ENSURE_INTERNALS_READY
    try {
        auto m = py::module_::create_extension_module(kModuleName, nullptr, &moravexroll_def);
        m.doc() = docs::kModule;
        // Like a Python module while its body runs, the module is in
        // sys.modules already; a failed body takes it out again.
        py::object modules = py::module_::import("sys").attr("modules");
        modules[kModuleName] = m;
        try {
            module_body(m);
        } catch (...) {
            cnnrnn::binding::restore_python_error();
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            if (PyDict_DelItemString(modules.ptr(), kModuleName) < 0) PyErr_Clear();
            PyErr_Restore(type, value, traceback);
            return nullptr;
        }
        return m.release().ptr();
    } catch (...) {
        cnnrnn::binding::restore_python_error();
        return nullptr;
    }
}
