/*
 * Reads a call's private switches from its options into an EngineChoice. It starts from the
 * struct's defaults, so an absent key leaves its default in force.
 */
#include "network/engine_choice.hpp"

#include <string>

#include "binding/host_values.hpp"

namespace moravex::pipeline {

EngineChoice engine_choice(const py::dict& options) {
    EngineChoice choice;
    PyObject* kernel_set = PyDict_GetItemString(options.ptr(), "_kernelSet");
    if (kernel_set != nullptr) choice.kernels = &engine::kernels::kernels_named(py::str(kernel_set).cast<std::string>());
    PyObject* flag = PyDict_GetItemString(options.ptr(), "_torchLoop");
    choice.torch_only = flag != nullptr && binding::truth(flag);
    PyObject* hooks = PyDict_GetItemString(options.ptr(), "_pollHook");
    if (hooks != nullptr) {
        if (!PyDict_Check(hooks)) throw py::type_error("_pollHook 必须是 dict（阶段名 -> 可调用对象）");
        // The lookup returns a borrowed reference, so the hook takes its own; a missing phase
        // gives a null object, which means no hook.
        choice.training_hook = py::reinterpret_borrow<py::object>(PyDict_GetItemString(hooks, "training"));
        choice.recursion_hook = py::reinterpret_borrow<py::object>(PyDict_GetItemString(hooks, "recursion"));
    }
    return choice;
}

}  // namespace moravex::pipeline
