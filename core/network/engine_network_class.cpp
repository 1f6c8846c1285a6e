#include "network/engine_network_class.hpp"

namespace moravex::pipeline {

namespace {
// A strong reference kept for the life of the process, like the module that
// holds the class (never released, so nothing runs at unload).
PyObject* network_class = nullptr;
}  // namespace

void register_network_class(const py::object& cls) {
    Py_XDECREF(network_class);
    network_class = cls.inc_ref().ptr();
}

bool is_engine_network(const py::handle& model) {
    return network_class != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(model.ptr())) == network_class;
}

}  // namespace moravex::pipeline
