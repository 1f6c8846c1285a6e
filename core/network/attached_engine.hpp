// The fused engine working on a torch _CNNRNNForecast module's own weights:
// the module's parameters and batch-norm buffers are read into the engine's
// flat arrays and written back into the module's tensors.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "engine/network.hpp"
#include "engine/parameter_layout.hpp"
#include "network/engine_choice.hpp"

namespace moravex::pipeline {

namespace py = pybind11;

class AttachedEngine {
public:
    // The engine for `model` with windows of `look_back` points, or nullptr
    // when the engine cannot stand in for it: another class, another device
    // or dtype, a changed structure, or a choice of the torch path.
    static std::unique_ptr<AttachedEngine> attach(const py::object& model, long long look_back,
                                               const EngineChoice& choice);

    engine::Network& network() { return network_; }
    const std::vector<engine::TensorSlot>& slots() const { return slots_; }

    void load_from_module();   // module tensors -> engine arrays
    void store_to_module();    // engine arrays -> module tensors

private:
    AttachedEngine(engine::NetworkShape shape, const engine::kernels::KernelSet& kernels, py::list parameters, py::object running_mean, py::object running_var,
                py::object batches_tracked);

    engine::Network network_;
    std::vector<engine::TensorSlot> slots_;
    py::list parameters_;  // torch tensors in parameters() order
    py::object running_mean_;
    py::object running_var_;
    py::object batches_tracked_;
};

// Address of a contiguous CPU tensor's data.
template <typename T>
T* tensor_data(const py::handle& tensor) {
    return reinterpret_cast<T*>(tensor.attr("data_ptr")().cast<std::uintptr_t>());
}

// True for a contiguous float32 CPU tensor.
bool is_plain_cpu_float(const py::handle& tensor);

}  // namespace moravex::pipeline
