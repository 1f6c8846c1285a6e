// Module bodies run as the interpreter runs a Python module's body: the
// module is in sys.modules while its body runs, and a failing body raises
// its own exception (a missing dependency's ImportError, a missing name's
// from-import error) with the module taken out of sys.modules again.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace moravex::binding {

namespace py = pybind11;

using ModuleBody = void (*)(py::module_&);

// The PyInit_ result for a module `name` with documentation `doc`.
PyObject* init_module(py::module_::module_def& def, const char* name, const char* doc, ModuleBody body);

// `from module_name import a, b, ...` into m's namespace, with the host's
// import machinery and its ImportError for a name the module lacks.
void import_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names);

}  // namespace moravex::binding

// The module's init function, for a body `void body(py::module_&)`.
#define MORAVEX_MODULE(name, doc, body)                                         \
    static ::pybind11::module_::module_def moravex_module_def_##name;           \
    PYBIND11_PLUGIN_IMPL(name) {                                                \
        PYBIND11_CHECK_PYTHON_VERSION                                           \
        PYBIND11_ENSURE_INTERNALS_READY                                         \
        return ::moravex::binding::init_module(moravex_module_def_##name, #name, doc, body); \
    }
