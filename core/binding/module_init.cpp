/*
 * Runs a module body with the module already registered in sys.modules, and copies names from
 * other modules into a module's namespace. init_module is the boundary to the interpreter:
 * whatever the body throws becomes a pending Python error and a null return. import_from throws
 * instead, so a failed import made by a body ends at that boundary.
 */
#include "module_init.hpp"

#include "errors.hpp"

namespace moravex::binding {

PyObject* init_module(py::module_::module_def& def, const char* name, const char* doc, ModuleBody body) {
    try {
        auto m = py::module_::create_extension_module(name, nullptr, &def);
        m.doc() = doc;
        py::object modules = py::module_::import("sys").attr("modules");
        // Registered before the body runs, so an import of this name during the body finds this
        // same module object.
        modules[name] = m;
        try {
            body(m);
        } catch (...) {
            restore_python_error();
            // The body's error is set aside during the removal, because a failed deletion sets an
            // error of its own that has to be cleared.
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            if (PyDict_DelItemString(modules.ptr(), name) < 0) PyErr_Clear();
            PyErr_Restore(type, value, traceback);
            return nullptr;
        }
        return m.release().ptr();
    } catch (...) {
        restore_python_error();
        return nullptr;
    }
}

void import_from(py::module_& m, const char* module_name, std::initializer_list<const char*> names) {
    py::tuple fromlist(names.size());
    std::size_t i = 0;
    for (const char* name : names) fromlist[i++] = py::str(name);
    PyObject* globals = PyModule_GetDict(m.ptr());
    // With a non-empty fromlist the import returns the named module itself, not the top package of
    // a dotted name; level 0 makes it absolute.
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
            value = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.ptr());
            if (value == nullptr) {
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
            // The dictionary lookup gave a borrowed reference, while the steal below needs an
            // owned one on both paths.
            Py_INCREF(value);
        }
        m.add_object(name, py::reinterpret_steal<py::object>(value));
    }
}

}  // namespace moravex::binding
