/*
 * Reads two optional keys into an EngineChoice; without "_kernelSet" the struct's default kernels
 * stay.
 */
#include "network/engine_choice.hpp"

#include <string>

#include "binding/host_values.hpp"

namespace moravex::pipeline {

EngineChoice engine_choice(const py::dict& options) {
    EngineChoice choice;
    // The lookup returns a borrowed reference, or null for a missing key, so nothing is released
    // here.
    PyObject* kernel_set = PyDict_GetItemString(options.ptr(), "_kernelSet");
    if (kernel_set != nullptr) choice.kernels = &engine::kernels::kernels_named(py::str(kernel_set).cast<std::string>());
    PyObject* flag = PyDict_GetItemString(options.ptr(), "_torchLoop");
    choice.torch_only = flag != nullptr && binding::truth(flag);
    return choice;
}

}  // namespace moravex::pipeline
